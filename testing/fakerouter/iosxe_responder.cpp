#include "iosxe_responder.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>

#include "iosxe_fixtures.h"

namespace nimbrook::fakerouter {

namespace {

constexpr std::string_view kNative = "http://cisco.com/ns/yang/Cisco-IOS-XE-native";

// The local name of the first element inside the rpc element.
std::string operation(std::string_view req) {
  auto rpc = req.find("rpc");
  if (rpc == std::string_view::npos) return "";
  auto gt = req.find('>', rpc);
  if (gt == std::string_view::npos) return "";
  auto lt = req.find('<', gt);
  if (lt == std::string_view::npos) return "";
  auto end = req.find_first_of(" />\t\r\n", lt + 1);
  std::string name(req.substr(lt + 1, end == std::string_view::npos ? end : end - lt - 1));
  if (auto c = name.find(':'); c != std::string::npos) name = name.substr(c + 1);
  return name;
}

bool has(std::string_view req, std::string_view what) {
  return req.find(what) != std::string_view::npos;
}

// The content of the first element with this local name (any prefix, any attributes), up to
// its last closing tag.
std::string content(std::string_view text, std::string_view local) {
  size_t pos = 0;
  for (;;) {
    auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) return "";
    auto end = text.find_first_of(" />\t\r\n", lt + 1);
    if (end == std::string_view::npos) return "";
    std::string_view name = text.substr(lt + 1, end - lt - 1);
    if (auto c = name.find(':'); c != std::string_view::npos) name.remove_prefix(c + 1);
    if (name == local && text[end] != '/') {
      auto gt = text.find('>', end);
      if (gt == std::string_view::npos) return "";
      const std::string closeTail = std::string(local) + ">";
      for (auto close = text.rfind(closeTail); close != std::string_view::npos && close > gt;
           close = text.rfind(closeTail, close - 1)) {
        auto open = text.rfind("</", close);
        if (open == std::string_view::npos || open < gt) break;
        std::string_view between = text.substr(open + 2, close - open - 2);
        if (between.empty() || between.back() == ':')
          return std::string(text.substr(gt + 1, open - gt - 1));
        if (close == 0) break;
      }
      return "";
    }
    pos = lt + 1;
  }
}

std::string dataReply(std::string_view inner) { return fmt::format("<data>{}</data>", inner); }

}  // namespace

IosXeResponder::IosXeResponder(IosXeNetconfOptions opts) : opts_(std::move(opts)) {
  auto def = [&](const std::string& k, std::string_view v) { opts_.Data.try_emplace(k, v); };
  def("running", iosxe_fixtures::kNativeRunning);
  def("bgp-state-data", iosxe_fixtures::kBGPState);
  def("interfaces", iosxe_fixtures::kInterfaces);
  def("version", fmt::format("<native xmlns=\"{}\"><version>17.9</version></native>", kNative));
  def("health", fmt::format("<native xmlns=\"{}\"><version>17.9</version><hostname>xe-lab-1"
                            "</hostname></native>",
                            kNative));
  def("community-list", "");
  def("prefix-list", "");
  def("route-map", "");
}

void IosXeResponder::Install(NetconfOptions& o) {
  {
    std::lock_guard lock(mu_);
    o.Capabilities = {std::string(kBase10), std::string(kBase11),
                      "urn:ietf:params:netconf:capability:writable-running:1.0"};
    if (opts_.Candidate)
      o.Capabilities.emplace_back("urn:ietf:params:netconf:capability:candidate:1.0");
    if (opts_.CiscoIA) {
      o.Capabilities.emplace_back(
          "http://cisco.com/yang/cisco-ia?module=cisco-ia&amp;revision=2023-01-01");
    }
    for (const auto& [m, rev] : opts_.Modules) {
      o.Capabilities.push_back(
          fmt::format("http://cisco.com/ns/yang/{}?module={}&amp;revision={}", m, m, rev));
    }
  }
  o.Session = [this] {
    return std::function<std::optional<NetconfReply>(const std::string&)>(
        [this](const std::string& req) { return handle(req); });
  };
}

std::optional<NetconfReply> IosXeResponder::handle(const std::string& req) {
  const std::string op = operation(req);
  std::string name;
  std::string body = "<ok/>";
  std::lock_guard lock(mu_);
  const std::string ds = has(req, "candidate") ? "candidate" : "running";
  // What the request does to the configuration, unless a script answers it with a refusal.
  std::function<void()> effect;
  if (op == "lock" || op == "unlock") {
    name = op + " " + ds;
  } else if (op == "edit-config") {
    name = op;
    edits_.push_back(content(req, "config"));
    effect = [this, ds, edit = edits_.back()] {
      (ds == "candidate" ? candidate_ : running_).push_back(edit);
    };
  } else if (op == "commit") {
    name = op;
    effect = [this] {
      running_.insert(running_.end(), candidate_.begin(), candidate_.end());
      candidate_.clear();
    };
  } else if (op == "discard-changes") {
    name = op;
    effect = [this] { candidate_.clear(); };
  } else if (op == "save-config") {
    effect = [this] { startup_ = running_; };
    const bool ia = has(req, "cisco-ia");
    name = ia ? "save-config cisco-ia" : "save-config rpc";
    if (ia) {
      body = fmt::format("<result xmlns=\"http://cisco.com/yang/cisco-ia\">{}</result>",
                         opts_.SaveResult);
    }
  } else if (op == "cli") {
    name = op;
    execs_.push_back(content(req, "exec"));
    body = fmt::format("<result xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-rpc\">{}</result>",
                       opts_.CLIResult);
    if (execs_.back().starts_with("configure replace")) {
      effect = [this] {
        running_ = startup_;
        candidate_.clear();
      };
    }
  } else if (op == "get" || op == "get-config") {
    std::string read;
    if (op == "get") {
      read = has(req, "bgp-state-data") ? "bgp-state-data"
             : has(req, "interfaces")   ? "interfaces"
                                        : "version";
    } else {
      read = has(req, "community-list") ? "community-list"
             : has(req, "prefix-list")  ? "prefix-list"
             : has(req, "route-map")    ? "route-map"
             : has(req, "hostname")     ? "health"
                                        : "running";
    }
    name = op + " " + read;
    body = dataReply(opts_.Data[read]);
  } else {
    return std::nullopt;  // close-session and the unknown: the table's answer
  }
  ops_.push_back(name);
  // The work is done unless the answer refuses it; a withheld, late or dropped answer is the
  // router's silence, not its refusal. A replace is done only when it says so.
  auto perform = [&](const std::string& answer) {
    if (!effect) return;
    std::string lower = answer;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool done = op == "cli" ? answer.find("Rollback Done") != std::string::npos
                                  : lower.find("rpc-error") == std::string::npos &&
                                        lower.find("fail") == std::string::npos;
    if (done) effect();
  };
  if (auto it = scripts_.find(name); it != scripts_.end()) {
    auto& list = it->second;
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (s->second == 0) continue;
      if (s->second > 0) --s->second;
      perform(s->first.Body);
      return s->first;
    }
  }
  perform(body);
  NetconfReply r;
  r.Body = std::move(body);
  return r;
}

std::vector<std::string> IosXeResponder::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}
void IosXeResponder::ClearOps() {
  std::lock_guard lock(mu_);
  ops_.clear();
}
std::vector<std::string> IosXeResponder::Edits() const {
  std::lock_guard lock(mu_);
  return edits_;
}
std::vector<std::string> IosXeResponder::Execs() const {
  std::lock_guard lock(mu_);
  return execs_;
}
std::vector<std::string> IosXeResponder::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}
std::vector<std::string> IosXeResponder::Startup() const {
  std::lock_guard lock(mu_);
  return startup_;
}

void IosXeResponder::Script(const std::string& op, NetconfReply reply, int times) {
  std::lock_guard lock(mu_);
  scripts_[op].emplace_back(std::move(reply), times);
}

std::string IosXeResponder::ErrorBody(const std::string& message, const std::string& severity) {
  return fmt::format(
      "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
      "<error-severity>{}</error-severity><error-message>{}</error-message></rpc-error>",
      severity, message);
}

}  // namespace nimbrook::fakerouter
