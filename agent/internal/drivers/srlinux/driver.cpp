#include <simdjson.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/srlinux.h"

namespace nimbrook::srlinux {

namespace {

using drivers::DriverResult;
using JSON = nlohmann::json;

std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

base::Error driverError(std::string category, std::string message) {
  return drivers::DriverError{.Category = std::move(category), .Message = std::move(message)}
      .ToError();
}

int64_t msSince(base::MonoTime start, const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
}

// Where each member value of the "updates" object stands in text (already known to be valid).
base::Result<std::map<std::string, std::string_view>> updateSpans(std::string_view text) {
  namespace od = simdjson::ondemand;
  simdjson::padded_string padded(text);
  od::parser parser;
  std::map<std::string, std::string_view> out;
  auto toOrig = [&](std::string_view inPadded) {
    return text.substr(size_t(inPadded.data() - padded.data()), inPadded.size());
  };
  od::document doc;
  if (parser.iterate(padded).get(doc)) return base::Failf("artifact spans unreadable");
  od::object top;
  if (doc.get_object().get(top)) return base::Failf("artifact spans unreadable");
  for (auto field : top) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return base::Failf("artifact spans unreadable");
    od::value v = field.value();
    if (key != "updates") continue;
    out.clear();
    od::json_type t;
    if (v.type().get(t)) return base::Failf("artifact spans unreadable");
    if (t != od::json_type::object) continue;  // null: no updates
    od::object ups;
    if (v.get_object().get(ups)) return base::Failf("artifact spans unreadable");
    for (auto u : ups) {
      std::string_view path;
      if (u.unescaped_key().get(path)) return base::Failf("artifact spans unreadable");
      std::string p(path);
      od::value uv = u.value();
      od::json_type ut;
      if (uv.type().get(ut)) return base::Failf("artifact spans unreadable");
      std::string_view raw;
      if (ut == od::json_type::object) {
        od::object o;
        if (uv.get_object().get(o) || o.raw_json().get(raw))
          return base::Failf("artifact spans unreadable");
      } else if (ut == od::json_type::array) {
        od::array a;
        if (uv.get_array().get(a) || a.raw_json().get(raw))
          return base::Failf("artifact spans unreadable");
      } else {
        raw = trimRight(uv.raw_json_token());
      }
      out[p] = toOrig(raw);
    }
  }
  return out;
}

}  // namespace

base::Result<srlArtifact> decodeArtifact(std::string_view text) {
  if (!base::JSONDepthWithin(text, kMaxJSONDepth)) return base::Failf("JSON nests too deep");
  JSON doc = JSON::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Failf("invalid JSON");
  srlArtifact a;
  if (doc.is_null()) return a;
  if (!doc.is_object()) return base::Failf("want a JSON object");
  auto up = doc.find("updates");
  bool hasUpdates = false;
  if (up != doc.end() && !up->is_null()) {
    if (!up->is_object()) return base::Failf("member \"updates\": want object");
    hasUpdates = !up->empty();
  }
  auto del = doc.find("deletes");
  if (del != doc.end() && !del->is_null()) {
    if (!del->is_array()) return base::Failf("member \"deletes\": want list of text");
    for (const auto& d : *del) {
      if (d.is_null()) {
        a.deletes.emplace_back();
      } else if (d.is_string()) {
        a.deletes.push_back(d.get<std::string>());
      } else {
        return base::Failf("member \"deletes\": want list of text");
      }
    }
  }
  if (hasUpdates) {
    auto spans = updateSpans(text);
    if (!spans) return base::Fail(spans.error());
    for (auto& [p, s] : *spans) a.updates.push_back({p, s});
  }
  return a;
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

base::Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                             const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = kDefaultGNMIPort;
  auth_ = auth;
  auto trust = httpc::RouterTrust::Load(auth.RouterCAFile);
  if (!trust) {
    return base::Fail(base::wrap(trust.error(), "gnmi dial {}:{}", target_.Host, target_.Port));
  }
  auto c = gnmiClient::dialGNMI(target_.Host, target_.Port, auth.Username, auth.Password, *trust);
  if (!c) return base::Fail(c.error());
  // A router that cannot be reached fails here, as on every other platform, and is paced per
  // host like every other dial.
  drivers::DialGate& gate = gate_ != nullptr ? *gate_ : drivers::DefaultDialGate();
  auto ready = gate.Dial(ctx, target_.Host, target_.RouterID, [&]() -> base::Status {
    // The name first, as on every other transport: gRPC's own resolver would leave the channel
    // connecting until the bound, and say nothing of the name.
    std::string host = target_.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    auto addrs = base::ResolveTCP(ctx, host, std::to_string(target_.Port), base::SystemClock(),
                                  base::SystemClock().Monotonic() + dialTimeout_);
    if (!addrs) return base::Fail(addrs.error());
    return (*c)->waitReady(ctx, dialTimeout_);
  });
  if (!ready) {
    return base::Fail(base::wrap(ready.error(), "gnmi dial {}:{}", target_.Host, target_.Port));
  }
  gc_ = std::move(*c);
  return base::Ok();
}

base::Status Driver::Disconnect(const base::Context&) {
  if (!gc_) return base::Ok();
  auto st = gc_->Close();
  gc_.reset();
  return st;
}

base::Result<std::string> Driver::get(const base::Context& ctx, std::string_view path,
                                      std::string_view dataType) {
  if (!gc_) return base::Failf("gnmi get {}: not connected", base::Quote(path));
  return gc_->getJSON(ctx, path, dataType);
}

base::Result<std::string> Driver::DebugGetJSON(const base::Context& ctx, std::string_view path,
                                               std::string_view dataType) {
  return get(ctx, path, dataType);
}

base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(
    const base::Context&, const client::Artifact& artifact) {
  return drivers::PlatformCapability(artifact, kPlatform);
}

base::Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  drivers::HealthResult h;
  auto reply = get(ctx, "/system/information", "state");
  if (!reply) {
    h.Errors.push_back(reply.error().message());
    return h;
  }
  h.RouterFacts["platform"] = kPlatform;
  h.RouterFacts["host"] = target_.Host;
  if (!reply->empty()) {
    JSON doc = JSON::parse(stripModulePrefixes(*reply), nullptr, false);
    if (doc.is_object()) {
      auto it = doc.find("version");
      if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        h.RouterFacts["version"] = it->get<std::string>();
      }
    }
  }
  h.Healthy = true;
  return h;
}

base::Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                                   const drivers::ManagedScope&) {
  return get(ctx, "/", "config");
}

base::Result<DriverResult> Driver::ApplyConfig(const base::Context& ctx,
                                               const client::Artifact& artifact,
                                               const drivers::ApplyOptions& opts) {
  auto start = clock_->Monotonic();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  auto art = decodeArtifact(artifact.ConfigText);
  if (!art) {
    return base::Fail(
        driverError("parse_error", fmt::format("parse srlinux artifact: {}", art.error())));
  }
  if (art->empty()) {
    r.Logs.push_back("empty artifact, nothing to apply");
  } else if (opts.DryRun) {
    r.Status = drivers::kStatusSkipped;
    r.Logs.push_back(fmt::format("dry-run: {} update(s), {} delete(s) not applied",
                                 art->updates.size(), art->deletes.size()));
  } else {
    if (!gc_) return base::Fail(driverError("load_error", "gnmi set: not connected"));
    drivers::ReportRestorePoint(
        opts, "none kept on this platform (the router takes a gNMI Set whole or not at all)");
    auto st = gc_->setJSON(ctx, art->updates, art->deletes);
    if (!st && st.error().payload<SetAnswerLost>() != nullptr) {
      // Not a refusal: the router may run the whole artifact, and this platform keeps no
      // restore point to put back.
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Logs.emplace_back("the Set's answer was lost: the change may have landed");
      r.Restore = fmt::format(
          "not restored (no restore point is kept on this platform): the change may be live: "
          "read the {} update and {} delete path(s) back on the router and undo them there if "
          "they landed",
          art->updates.size(), art->deletes.size());
      return base::Fail(drivers::WithPartial(
          driverError("load_error",
                      fmt::format("{}; no answer came, so the router may have applied the Set "
                                  "(whole, as it applies every Set): the change may be live, and "
                                  "nothing was restored (no restore point is kept on this "
                                  "platform): read the {} update and {} delete path(s) back on "
                                  "the router and undo them there if they landed",
                                  st.error().message(), art->updates.size(), art->deletes.size())),
          std::move(r)));
    }
    if (!st) {
      // A refused Set applies nothing: the router takes one whole or not at all.
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Restored = true;
      r.Restore =
          "nothing was applied: the router takes a Set whole or not at all, and did not take "
          "this one";
      return base::Fail(
          drivers::WithPartial(driverError("load_error", st.error().message()), std::move(r)));
    }
    r.Logs.push_back(fmt::format("gnmi Set applied ({} update path(s), {} delete path(s))",
                                 art->updates.size(), art->deletes.size()));
  }
  r.DurationMs = msSince(start, *clock_);
  return r;
}

base::Result<DriverResult> Driver::Commit(const base::Context&) {
  return DriverResult{.Success = true,
                      .Status = drivers::kStatusSuccess,
                      .Logs = {"gnmi Set is atomic; nothing to commit separately"}};
}

base::Result<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx,
                                                      const client::Artifact& artifact) {
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  auto art = decodeArtifact(artifact.ConfigText);
  if (!art) {
    r.Logs.push_back("no parseable artifact to validate");
    return r;
  }
  auto fail = [&](std::string err) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(std::move(err));
    return r;
  };
  for (const auto& u : art->updates) {
    auto reply = get(ctx, u.path, "config");
    if (!reply) {
      return fail(fmt::format("post-deploy read of {} failed: {}", u.path, reply.error()));
    }
    if (!reply->empty() && *reply != "{}") continue;
    // An empty read of a bare list entry: look for the entry in its parent list.
    bool present = false;
    if (auto p = parseGNMIPath(u.path); p && !p->elems.empty() && !p->elems.back().keys.empty()) {
      const KeyMap& keys = p->elems.back().keys;
      if (keyOnlyBody(u.json, keys)) {
        auto [parent, last] = splitParent(u.path);
        std::string list = last.substr(0, last.find('['));
        auto parentReply = get(ctx, parent, "config");
        present = parentReply && entryPresent(*parentReply, list, keys);
      }
    }
    if (!present) return fail(fmt::format("config did not land: {} is empty after deploy", u.path));
  }
  r.Logs.push_back(
      fmt::format("post-deploy verified {} config path(s) present", art->updates.size()));
  // A removed path is gone unless an update of the same artifact sets it, or below it, again.
  size_t gone = 0;
  for (const auto& d : art->deletes) {
    if (d.empty()) continue;  // the whole tree: nothing to read back by path
    const bool setAgain = std::any_of(art->updates.begin(), art->updates.end(), [&](const auto& u) {
      return u.path == d || (u.path.starts_with(d) && u.path[d.size()] == '/');
    });
    if (setAgain) continue;
    auto reply = get(ctx, d, "config");
    if (!reply) {
      const auto* answered = reply.error().payload<GetAnswered>();
      if (answered != nullptr && answered->NotFound) {
        ++gone;
        continue;
      }
      return fail(fmt::format("post-deploy read of {} failed: {}", d, reply.error()));
    }
    if (!reply->empty() && *reply != "{}") {
      return fail(drivers::StillOnDevice(d));
    }
    ++gone;
  }
  if (gone > 0) r.Logs.push_back(fmt::format("post-deploy verified {} removed path(s) gone", gone));
  return r;
}

base::Result<DriverResult> Driver::Rollback(const base::Context&) {
  DriverResult r{.Status = drivers::kStatusFailed};
  r.Restore =
      "nothing rolled back: this platform keeps no restore point, and the router runs the "
      "deployed configuration";
  return base::Fail(
      drivers::WithPartial(drivers::ErrUnsupported("Rollback", kPlatform).ToError(), std::move(r)));
}
base::Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context&,
                                                              const client::Artifact&,
                                                              const drivers::ManagedScope&) {
  return base::Fail(drivers::ErrUnsupported("DiffAgainstArtifact", kPlatform).ToError());
}
base::Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context&,
                                                                   const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetReceivedPrefixes", kPlatform).ToError());
}
base::Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context&,
                                                                     const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetAdvertisedPrefixes", kPlatform).ToError());
}
base::Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context&,
                                                                   const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetNeighborDetail", kPlatform).ToError());
}
base::Result<DriverResult> Driver::ResetSession(const base::Context&, const std::string&,
                                                const std::string&) {
  return base::Fail(drivers::ErrUnsupported("ResetSession", kPlatform).ToError());
}

}  // namespace nimbrook::srlinux
