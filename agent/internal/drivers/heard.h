#pragma once

#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/drivers/state.h"

namespace nimbrook::drivers {

// What a collection's reads got from the router: any answer at all (a refusal is one), and the
// first read lost on the way without one (a cut connection, a time-out, the operation's end).
// A collection that logged in and then heard nothing has no state to report: Finish fails with
// the first loss, so the router is never reported collected with nothing observed. Used by the
// one task that runs the collection.
class Heard {
 public:
  void Answer() { answered_ = true; }
  void Lost(const base::Error& e) {
    if (!lost_) lost_ = e;
  }
  // Answer or Lost by the outcome of a read; answeredFailure: whether a failure was the
  // router's own answer.
  template <class T, class IsAnswer>
  const base::Result<T>& Note(const base::Result<T>& r, IsAnswer answeredFailure) {
    if (r || answeredFailure(r.error())) {
      Answer();
    } else {
      Lost(r.error());
    }
    return r;
  }

  // The state, or "no domain read: <the first loss>" when not one of the four domains was read,
  // nothing was answered and a read was lost.
  base::Result<DeviceState> Finish(DeviceState st) const {
    bool nothingRead = st.DomainErrors.has_value();
    for (const char* d :
         {kDomainBGPNeighbors, kDomainPrefixLists, kDomainPolicyNames, kDomainInterfaces}) {
      nothingRead = nothingRead && st.DomainErrors->contains(d);
    }
    if (nothingRead && !answered_ && lost_) return base::Fail(base::wrap(*lost_, "no domain read"));
    return st;
  }

 private:
  bool answered_ = false;
  std::optional<base::Error> lost_;
};

}  // namespace nimbrook::drivers
