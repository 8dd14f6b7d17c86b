#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/records.h"
#include "internal/drivers/state.h"

namespace nimbrook::drivers {

// Where the router is. Callers copy it from the registry entry.
struct Target {
  std::string RouterID;
  std::string Host;  // management address: IPv4 or IPv6 literal, or a host name
  int64_t Port = 0;
  std::string Platform;
  std::string Transport;  // the core's hint, e.g. "netconf", "netconf-native" or empty
};

// How to log in. SSH drivers verify the host key against SSHKnownHosts.
struct AuthProfile {
  std::string Username;
  std::string Password;
  std::string SSHKeyFile;
  std::string SSHKnownHosts;
  bool SSHTrustOnFirstUse =
      false;  // an unknown host key is added to SSHKnownHosts, never a changed one
  std::string APIToken;
  std::string PassphraseFile;
  // PEM bundle trusted for router TLS besides the host's roots (httpc::RouterTrust); a
  // listed leaf certificate is a pin. Empty means the host's roots alone.
  std::string RouterCAFile;
};

// What an operation is limited to; empty means the whole router.
struct ManagedScope {
  std::vector<std::string> BGPNeighborIPs;
  std::vector<std::string> PrefixListNames;
  std::vector<std::string> PolicyNames;
};

struct ApplyOptions {
  bool DryRun = false;
  int64_t CommitConfirmTimeoutSecs = 0;
  bool RollbackOnFailure = false;
  bool IgnoreWarnings = false;
  // Hears where the restore point is (a file, a checkpoint's or commit's name, or that the
  // agent holds it in memory) once it is taken and before the first change reaches the
  // router, so that a job cut short can still say where it is. Unset: nobody asks.
  std::function<void(const std::string& where)> RestorePointTaken;
};

// Tells opts' listener where the restore point is; a no-op when nobody listens.
inline void ReportRestorePoint(const ApplyOptions& opts, const std::string& where) {
  if (opts.RestorePointTaken) opts.RestorePointTaken(where);
}

// Status words of DriverResult.
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusSkipped[] = "skipped";
// A step did not finish (a rollback that put the configuration back but could not save it,
// or one that left objects behind); Warnings and Errors say which. Whether that is a success
// is Success's to say, not this word's.
inline constexpr char kStatusPartial[] = "partial";
inline constexpr char kStatusValidationError[] = "validation_error";

// The outcome of ApplyConfig, Commit, Rollback, ValidatePostDeploy and ResetSession.
struct DriverResult {
  // For a Rollback: the router runs, and would boot into, the configuration from before the
  // deploy, as the router's own answer shows. A rollback that put it back in the running
  // configuration while the startup configuration still holds it (never overwritten) is a
  // success even when its save failed ("partial"); one that left the deploy's objects on the
  // router, or may have left them in the startup configuration, is not.
  bool Success = false;
  std::string Status;
  bool NeedsConfirm = false;  // after ApplyConfig: staged, waits for Commit or Rollback
  std::vector<std::string> Logs;
  std::vector<std::string> ChangedObjects;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  int64_t DurationMs = 0;
  // After a failed ApplyConfig, and from a Rollback: how the restore ended and, when the
  // operator may need it, where the backup is, in a few of the agent's own words ("restore
  // failed: ...; restore manually from PATH"); empty when nothing needed restoring. Errors
  // then carry what failed besides, and RouterOutput what the router said. A failed step's
  // error puts it right after its leading phrase (FailureText), and the job log gives it a
  // line of its own.
  std::string Restore;
  bool Restored = false;  // Restore says the router runs what it ran before the step
  // What the router printed about the failure (refused lines, what a read-back found): a
  // failed step's error puts it last, and only it is cut to fit a cap.
  std::string RouterOutput;
  // A restore point the driver holds and could not put back in full (the router could not be
  // reached, or refused part of it): one line per object, as it can be pasted into the
  // router's terminal, secrets masked. The caller keeps it whole where the operator finds it.
  std::vector<std::string> RestorePoint;
};

struct CapabilityResult {
  bool Supported = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
};

struct HealthResult {
  bool Healthy = false;
  std::map<std::string, std::string> RouterFacts;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
};

struct DiffResult {
  bool HasDiff = false;
  std::string Summary;
  std::string TextDiff;
  std::vector<std::string> ChangedKeys;
  // No object was there to compare on either side: no evidence the router still matches.
  bool NothingCompared = false;
  // For the job's result: what of the compared artifact a revert leaves on the router.
  std::vector<std::string> Warnings;
};

// A categorised driver failure. It travels as the payload of a base::Error whose text is
// Text(); find it again with err.payload<DriverError>().
struct DriverError {
  std::string Category;
  std::string Message;
  std::string Detail;
  bool Retryable = false;

  // Category ": " Message, then " (" Detail ")" only when Detail is not empty.
  std::string Text() const;
  base::Error ToError() const;
  operator base::Error() const { return ToError(); }  // NOLINT: a DriverError is an error
};

// The failure of an operation a platform does not offer: Category "unsupported", Message
// operation + " is not implemented for platform " + platform (the driver's short word).
DriverError ErrUnsupported(std::string_view operation, std::string_view platform);
// A query about a peer the router does not report. The operation is offered; the peer is not
// there, so the text says that and nothing else: Category "unsupported" (what the core sorts
// by), Message operation + " (peer not present)" + ": " why when a why is given.
DriverError ErrPeerNotPresent(std::string_view operation, std::string_view why = {});

// The kinds of BGP session reset a job may ask for. A reset is never harder than asked, so a
// driver refuses a mode it does not know before it sends anything.
enum class ResetMode { kHard, kSoft };

// "hard" or "soft" in any letter case; anything else (empty included) is an "unsupported"
// DriverError naming the mode and the modes the platform takes. The job worker sends "hard"
// when the job named none.
base::Result<ResetMode> ParseResetMode(std::string_view mode, std::string_view platform);

// The work an operation did before it failed (its log lines, warnings, changed objects),
// attached to the failure's error so the error's text and its DriverError stay as they are.
// The job worker copies its logs and warnings into the job's result.
struct PartialResult {
  DriverResult Result;
};

// err, same text, carrying what was done before it failed.
base::Error WithPartial(const base::Error& err, DriverResult partial);
// The result an operation returned, or the partial one its error carries; nullptr when neither.
const DriverResult* OutcomeOf(const base::Result<DriverResult>& r);

// What a discovery read before a read it cannot do without failed: sections read are set,
// sections not read are null. Attached to PullConfig's error, whose text says what failed. It
// never reaches the core as the router's configuration: the job worker sends the error, and
// names in the job log only its warnings and how many records each section read held (its
// RawConfig goes nowhere).
struct PartialDiscovery {
  DiscoveredConfig Config;
};
base::Error WithPartialDiscovery(const base::Error& err, DiscoveredConfig partial);
// The partial discovery a PullConfig error carries; nullptr when none.
const DiscoveredConfig* PartialDiscoveryOf(const base::Error& err);

// The one interface through which every router platform is reached. An instance serves one
// task for one collection or one job: Connect, the job's operations, Disconnect (only after a
// successful Connect); it is never reused. Every operation takes the caller's context, whose
// end (time-out or shut-down) must end a blocked operation.
class Driver {
 public:
  virtual ~Driver() = default;

  virtual base::Result<DriverResult> ApplyConfig(const base::Context& ctx,
                                                 const client::Artifact& artifact,
                                                 const ApplyOptions& opts) = 0;
  virtual base::Result<DeviceState> CollectState(const base::Context& ctx,
                                                 const ManagedScope& scope) = 0;
  virtual base::Result<DriverResult> Commit(const base::Context& ctx) = 0;
  virtual base::Status Connect(const base::Context& ctx, const Target& target,
                               const AuthProfile& auth) = 0;
  virtual base::Result<DiffResult> DiffAgainstArtifact(const base::Context& ctx,
                                                       const client::Artifact& artifact,
                                                       const ManagedScope& scope) = 0;
  virtual base::Status Disconnect(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> GetAdvertisedPrefixes(const base::Context& ctx,
                                                                       const std::string& peer) = 0;
  virtual base::Result<BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx,
                                                            const std::string& peer) = 0;
  virtual base::Result<std::vector<std::string>> GetReceivedPrefixes(const base::Context& ctx,
                                                                     const std::string& peer) = 0;
  virtual base::Result<std::string> GetRunningConfig(const base::Context& ctx,
                                                     const ManagedScope& scope) = 0;
  virtual base::Result<HealthResult> HealthCheck(const base::Context& ctx) = 0;
  virtual base::Result<DiscoveredConfig> PullConfig(const base::Context& ctx) = 0;
  virtual base::Result<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                                  const std::string& mode) = 0;
  virtual base::Result<DriverResult> Rollback(const base::Context& ctx) = 0;
  virtual base::Result<CapabilityResult> ValidateCapabilities(const base::Context& ctx,
                                                              const client::Artifact& artifact) = 0;
  virtual base::Result<DriverResult> ValidatePostDeploy(const base::Context& ctx,
                                                        const client::Artifact& artifact) = 0;
};

}  // namespace nimbrook::drivers
