// The NETCONF transports: dial with one retry, requests, the edit-config sequence, save.

#include <cstdlib>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/nc_requests.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxe {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first result element's text, with or without attributes on its tag.
std::string resultText(std::string_view reply) {
  auto all = netconf::extractAllTagValues(reply, "result");
  return all.empty() ? std::string() : trimmed(all.front());
}

base::Status landed(base::Status st) {
  base::Error e = st.error();
  e.WithPayload(MayHaveLanded{});
  return base::Fail(std::move(e));
}

}  // namespace

bool SentWithoutAnswer(const base::Error& e) {
  if (e.payload<netconf::RPCErrorReply>() != nullptr) return false;
  const base::Error* cause = e.cause();
  if (cause == nullptr) return false;  // the router's own words: an rpc-error, a failed result
  const std::string& m = cause->message();
  return m != "no netconf session" && !m.starts_with("netconf session unusable") &&
         m != "send rpc: session closed" && m != "send rpc: connection closed";
}

base::Clock& Driver::clock() const {
  return opts_.Clock != nullptr ? *opts_.Clock : base::SystemClock();
}

base::Status Driver::connectNetconf(const base::Context& ctx) {
  const int port = target_.Port == 0 || target_.Port == 22 ? 830 : static_cast<int>(target_.Port);
  netconf::DialOptions o;
  o.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
  auto s = gate().Dial(ctx, target_.Host, target_.RouterID, [&] {
    return netconf::DialPassword(ctx, target_.Host, port, auth_.Username, auth_.Password,
                                 auth_.SSHKnownHosts, opts_.T.Dial, o);
  });
  if (!s) return base::Fail(base::wrap(s.error(), "netconf connect to {}:{}", target_.Host, port));
  ncSession_ = std::move(*s);
  return {};
}

base::Result<std::string> Driver::ncRPC(std::string_view body) {
  if (!ncSession_) return base::Fail(base::Error("no netconf session"));
  return ncSession_->RPC(ncdoc::RPC(body));
}

base::Status Driver::ncCheckRPC(std::string_view body, std::string_view label) {
  auto r = ncRPC(body);
  if (!r) return base::Fail(base::wrap(r.error(), "NETCONF {} failed", label));
  if (r->find("<rpc-error>") != std::string::npos) {
    std::string msg = trimmed(netconf::ExtractXMLValue(*r, "error-message"));
    return base::Failf("NETCONF {}: {}", label, msg.empty() ? "error in response" : msg);
  }
  return {};
}

base::Status Driver::ciscoIARPC(std::string_view body, std::string_view label) {
  auto r = ncRPC(body);
  if (!r) return base::Fail(base::wrap(r.error(), "NETCONF {} failed", label));
  if (r->find("<rpc-error>") != std::string::npos) {
    std::string msg = trimmed(netconf::ExtractXMLValue(*r, "error-message"));
    return base::Failf("NETCONF {}: {}", label, msg.empty() ? "error in response" : msg);
  }
  const std::string result = resultText(*r);
  const std::string lower = base::ToLowerASCII(result);
  if (lower.find("fail") != std::string::npos || lower.find("error") != std::string::npos) {
    return base::Failf("NETCONF {}: device reported {}", label, base::Quote(result));
  }
  return {};
}

base::Status Driver::ncEditConfig(std::string_view payload, std::string_view label) {
  if (!ncSession_) return base::Fail(base::Error("no netconf session"));
  const bool candidate = ncSession_->HasCapability(":candidate");
  const std::string ds = candidate ? "candidate" : "running";
  if (auto st = ncCheckRPC(ncdoc::Lock(ds), "lock " + ds); !st) return st;
  struct Unlock {
    Driver* d;
    std::string ds;
    ~Unlock() { (void)d->ncRPC(ncdoc::Unlock(ds)); }
  } unlock{this, ds};
  if (auto st = ncCheckRPC(ncdoc::EditConfig(ds, payload), label); !st) {
    if (candidate) {
      (void)ncRPC(ncdoc::DiscardChanges());
    } else if (SentWithoutAnswer(st.error())) {
      return landed(std::move(st));
    }
    return st;
  }
  if (candidate) {
    if (auto st = ncCheckRPC(ncdoc::Commit(), "commit"); !st) {
      // Unanswered is not refused: the router may have committed, and a late answer must not be
      // read as the discard's. The caller restores on a new session.
      if (SentWithoutAnswer(st.error())) return landed(std::move(st));
      (void)ncRPC(ncdoc::DiscardChanges());
      return st;
    }
  }
  return {};
}

base::Status Driver::ncSaveConfig() {
  if (ncSession_ && ncSession_->HasCapability("cisco-ia")) {
    return ciscoIARPC(ncdoc::SaveConfigIA(), "save-config");
  }
  return ncCheckRPC(ncdoc::SaveConfigRPC(), "save-config");
}

base::Status Driver::ncApply(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return ncEditConfig(ncdoc::CLIBlock(xmlEscape(joined)), "edit-config");
}

std::string Driver::buildLegacyDeleteOps(std::vector<std::string>& warnings) {
  std::string out;
  // A read that fails leaves stale objects in place; say so rather than pass in silence.
  auto read = [&](const std::string& body, std::string_view what) -> std::optional<std::string> {
    auto r = ncRPC(body);
    if (!r) {
      warnings.push_back(fmt::format(
          "legacy clean-up: could not read {}; stale managed objects were not removed: {}", what,
          r.error().message()));
      return std::nullopt;
    }
    return std::move(*r);
  };
  if (auto r = read(ncdoc::LegacyCommunityLists(), "community lists")) {
    for (std::string_view kind : {"standard", "expanded"}) {
      for (const auto& b : netconf::SplitXMLBlocks(*r, kind)) {
        std::string name = trimmed(netconf::ExtractXMLValue(b, "name"));
        if (!isManagedLegacyIOSXEName(name)) continue;
        out += fmt::format(
            "<ip><community-list xmlns=\"{}\"><{} operation=\"delete\"><name>{}</name></{}>"
            "</community-list></ip>",
            kNSBGP, kind, xmlEscape(name), kind);
      }
    }
  }
  if (auto r = read(ncdoc::LegacyPrefixLists(), "prefix lists")) {
    for (const auto& b : netconf::SplitXMLBlocks(*r, "prefixes")) {
      std::string name = trimmed(netconf::ExtractXMLValue(b, "name"));
      if (!isManagedLegacyIOSXEName(name)) continue;
      out += fmt::format(
          "<ip><prefix-list><prefixes operation=\"delete\"><name>{}</name></prefixes>"
          "</prefix-list></ip>",
          xmlEscape(name));
    }
  }
  if (auto r = read(ncdoc::LegacyRouteMaps(), "route maps")) {
    std::set<std::string> seen;
    for (const auto& b : netconf::SplitXMLBlocks(*r, "route-map-without-order-seq")) {
      std::string name = trimmed(netconf::ExtractXMLValue(b, "name"));
      if (!isManagedLegacyIOSXEName(name) || !seen.insert(name).second) continue;
      out += fmt::format(
          "<route-map xmlns=\"{}\"><route-map-without-order-seq operation=\"delete\"><name>{}"
          "</name></route-map-without-order-seq></route-map>",
          kNSRouteMap, xmlEscape(name));
    }
  }
  return out;
}

base::Status Driver::ncApplyNative(std::string_view doc, std::vector<std::string>& warnings) {
  std::string text(doc);
  if (std::string ops = buildLegacyDeleteOps(warnings); !ops.empty()) {
    const std::string tag = nativeOpenTag();
    if (auto at = text.find(tag); at != std::string::npos) text.insert(at + tag.size(), ops);
  }
  const char* escape = std::getenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE");
  if (escape != nullptr && std::string_view(escape) == "1") {
    auto [rest, lines] = extractCommunityListCLI(text);
    if (std::string block = wrapCLIBlock(lines); !block.empty()) {
      text = std::move(rest) + block;
    }
  }
  return ncEditConfig(text, "edit-config (native YANG)");
}

}  // namespace nimbrook::iosxe
