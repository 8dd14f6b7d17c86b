#include "testing/fakeeapi/fake_eapi.h"

#include <openssl/evp.h>

#include <algorithm>

namespace nimbrook::fakeeapi {
namespace {

namespace hs = httpsserver;

// "Basic <base64 user:password>" decoded; false when the header is not of that form.
bool decodeBasic(std::string_view header, std::string& user, std::string& pass) {
  if (!header.starts_with("Basic ")) return false;
  std::string_view b64 = header.substr(6);
  if (b64.size() % 4 != 0) return false;
  std::string out(b64.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  size_t colon = out.find(':');
  if (colon == std::string::npos) return false;
  user = out.substr(0, colon);
  pass = out.substr(colon + 1);
  return true;
}

hs::Response reply(const JSON& body) {
  return hs::Response::JSON(200, body.dump(-1, ' ', false, JSON::error_handler_t::replace));
}

JSON rpcError(const JSON& id, int64_t code, std::string message, JSON data) {
  JSON err = JSON::object();
  err["code"] = code;
  err["message"] = std::move(message);
  if (!data.is_null()) err["data"] = std::move(data);
  return JSON{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
}

std::string firstWord(std::string_view s) {
  size_t sp = s.find(' ');
  return std::string(s.substr(0, sp));
}

}  // namespace

base::Result<std::unique_ptr<FakeEAPI>> FakeEAPI::Start(Options opts) {
  std::unique_ptr<FakeEAPI> f(new FakeEAPI());
  f->username_ = opts.username;
  f->password_ = opts.password;
  f->on_call_ = std::move(opts.on_call);
  FakeEAPI* self = f.get();
  auto s = hs::Server::Start(std::move(opts.server),
                             [self](const hs::Request& r) { return self->handle(r); });
  if (!s) return base::Fail(s.error());
  f->server_ = std::move(*s);
  return f;
}

FakeEAPI::~FakeEAPI() {
  if (server_) server_->Stop();
}

std::string FakeEAPI::URL(std::string_view host) const { return server_->URL(host); }
uint16_t FakeEAPI::port() const { return server_->port(); }

void FakeEAPI::SetAnswer(const std::string& cmd, JSON answer) {
  std::lock_guard lk(mu_);
  json_[cmd] = std::move(answer);
}

void FakeEAPI::SetTextAnswer(const std::string& cmd, std::string output) {
  std::lock_guard lk(mu_);
  text_[cmd] = std::move(output);
}

void FakeEAPI::SetError(const std::string& cmd, int64_t code, std::string message, JSON data_tail) {
  std::lock_guard lk(mu_);
  errors_[cmd] = ErrorRule{code, std::move(message), std::move(data_tail)};
}

void FakeEAPI::RejectLinesContaining(std::string needle) {
  std::lock_guard lk(mu_);
  reject_.push_back(std::move(needle));
}

void FakeEAPI::LoseAnswerTo(std::string cmd) {
  std::lock_guard lk(mu_);
  lose_.push_back(std::move(cmd));
}

void FakeEAPI::SetConfig(std::vector<std::string> lines) {
  std::lock_guard lk(mu_);
  startup_ = lines;
  running_ = std::move(lines);
}

std::vector<std::string> FakeEAPI::RunningConfig() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::vector<std::string> FakeEAPI::StartupConfig() const {
  std::lock_guard lk(mu_);
  return startup_;
}

std::optional<std::vector<std::string>> FakeEAPI::PendingSession(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void FakeEAPI::QueueHTTP(int status, std::string body) {
  std::lock_guard lk(mu_);
  http_.emplace_back(status, std::move(body));
}

void FakeEAPI::CutNextBody(size_t n) { server_->AddFault({.path = "/command-api", .cut_body = n}); }

std::vector<Call> FakeEAPI::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeEAPI::Commands() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.authorized) out.insert(out.end(), c.cmds.begin(), c.cmds.end());
  }
  return out;
}

void FakeEAPI::Clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

base::Status FakeEAPI::LoadTable(const JSON& t) {
  if (!t.is_object()) return base::Failf("answer table: not an object");
  if (auto j = t.find("json"); j != t.end() && j->is_object()) {
    for (auto& [k, v] : j->items()) SetAnswer(k, v);
  }
  if (auto j = t.find("text"); j != t.end() && j->is_object()) {
    for (auto& [k, v] : j->items()) {
      if (v.is_string()) SetTextAnswer(k, v.get<std::string>());
    }
  }
  if (auto j = t.find("errors"); j != t.end() && j->is_object()) {
    for (auto& [k, v] : j->items()) {
      SetError(k, v.value("code", int64_t(1002)), v.value("message", std::string("failed")),
               v.contains("data") ? v["data"] : JSON::array());
    }
  }
  if (auto j = t.find("reject"); j != t.end() && j->is_array()) {
    for (auto& v : *j) {
      if (v.is_string()) RejectLinesContaining(v.get<std::string>());
    }
  }
  return base::Ok();
}

hs::Response FakeEAPI::handle(const hs::Request& r) {
  if (r.path != "/command-api") return hs::Response::Text(404, "Not Found");
  if (r.method != "POST") return hs::Response::Text(405, "Method Not Allowed");
  Call call;
  call.raw_body = r.body;
  call.authorized = decodeBasic(r.header("Authorization"), call.username, call.password) &&
                    call.username == username_ && call.password == password_;
  JSON req = JSON::parse(r.body, nullptr, false);
  if (!req.is_discarded() && req.is_object()) {
    call.id = req.value("id", JSON());
    const JSON* params = req.contains("params") ? &req["params"] : nullptr;
    if (params != nullptr && params->is_object()) {
      call.format = params->value("format", std::string("json"));
      if (auto c = params->find("cmds"); c != params->end() && c->is_array()) {
        for (const auto& cmd : *c) {
          if (cmd.is_string()) call.cmds.push_back(cmd.get<std::string>());
        }
      }
    }
  }

  std::lock_guard lk(mu_);
  auto answer = [&](int status, hs::Response res) {
    call.status = status;
    calls_.push_back(call);
    if (on_call_) on_call_(call);
    res.status = status;
    return res;
  };
  if (!call.authorized) return answer(401, hs::Response::Text(401, "Unauthorized"));
  if (!http_.empty()) {
    auto [status, body] = http_.front();
    http_.erase(http_.begin());
    return answer(status, hs::Response::Text(status, body));
  }
  if (req.is_discarded() || !req.is_object()) {
    return answer(200, reply(rpcError(nullptr, -32700, "Parse error", nullptr)));
  }
  if (req.value("method", std::string()) != "runCmds") {
    return answer(200, reply(rpcError(call.id, -32601, "Method not found", nullptr)));
  }
  bool lost = false;
  for (auto it = lose_.begin(); it != lose_.end(); ++it) {
    if (std::find(call.cmds.begin(), call.cmds.end(), *it) != call.cmds.end()) {
      lose_.erase(it);
      lost = true;
      break;
    }
  }
  // What the call did stays done; only its answer goes missing.
  auto finish = [&](JSON body) {
    if (lost) {
      return answer(504, hs::Response::Text(504,
                                            "<html><body><h1>504 Gateway Time-out</h1>"
                                            "</body></html>\n"));
    }
    return answer(200, reply(body));
  };
  const bool text = call.format == "text";
  const JSON empty = text ? JSON{{"output", ""}} : JSON::object();
  JSON results = JSON::array();
  std::string session;  // the session this call is in; empty outside one
  const size_t n = call.cmds.size();
  for (size_t k = 0; k < n; ++k) {
    const std::string& cmd = call.cmds[k];
    auto failWith = [&](int64_t code, std::string message, JSON tail) {
      JSON data = results;
      for (auto& e : tail) data.push_back(e);
      return finish(rpcError(call.id, code, std::move(message), std::move(data)));
    };
    if (auto e = errors_.find(cmd); e != errors_.end()) {
      return failWith(e->second.code, e->second.message, e->second.data_tail);
    }
    bool known = true;
    if (cmd.starts_with("configure session ")) {
      session = cmd.substr(std::string_view("configure session ").size());
      sessions_[session];
    } else if (cmd.starts_with("no configure session ")) {
      sessions_.erase(cmd.substr(std::string_view("no configure session ").size()));
    } else if (cmd == "write memory") {
      startup_ = running_;
    } else if (session.empty() && cmd == "configure replace flash:startup-config") {
      running_ = startup_;
    } else if (!session.empty() && cmd == "commit") {
      auto& lines = sessions_[session];
      running_.insert(running_.end(), lines.begin(), lines.end());
      sessions_.erase(session);
      session.clear();
    } else if (!session.empty() && cmd == "abort") {
      sessions_.erase(session);
      session.clear();
    } else if (cmd == "enable") {
      // changes nothing the fake keeps
    } else if (!session.empty()) {
      bool refused = std::any_of(reject_.begin(), reject_.end(), [&](const std::string& needle) {
        return cmd.find(needle) != std::string::npos;
      });
      if (refused) {
        return failWith(
            1002, fmt::format("CLI command {} of {} '{}' failed: invalid command", k + 1, n, cmd),
            JSON::array({JSON{{"errors", JSON::array({"% Invalid input: " + cmd})}}}));
      }
      sessions_[session].push_back(cmd);
    } else {
      known = false;
    }
    if (text) {
      if (auto a = text_.find(cmd); a != text_.end()) {
        results.push_back(JSON{{"output", a->second}});
        continue;
      }
    } else if (auto a = json_.find(cmd); a != json_.end()) {
      results.push_back(a->second);
      continue;
    }
    if (known) {
      results.push_back(empty);
      continue;
    }
    return failWith(
        1002, fmt::format("CLI command {} of {} '{}' failed: invalid command", k + 1, n, cmd),
        JSON::array({JSON{{"errors", JSON::array({fmt::format("Invalid input (at token 0: '{}')",
                                                              firstWord(cmd))})}}}));
  }
  JSON ok = JSON::object();
  ok["jsonrpc"] = "2.0";
  ok["id"] = call.id;
  ok["result"] = std::move(results);
  return finish(std::move(ok));
}

}  // namespace nimbrook::fakeeapi
