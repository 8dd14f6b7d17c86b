#include "internal/base/error.h"

#include <cstring>

#include "internal/base/faults.h"

namespace nimbrook::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->text = std::move(message);
}

Error::Error(std::string message, std::error_code code) : Error(std::move(message)) {
  node_->code = code;
}

Error Error::Wrap(const Error& cause, std::string context) {
  Error e(context.empty() ? cause.message() : context + ": " + cause.message());
  e.node_->cause = cause;
  return e;
}

Error Error::FromErrno(int errnum, std::string_view context) {
  std::string text(context);
  char buf[256];
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  // Lower-case like the rest of the system's messages ("no such file or directory").
  std::string r(reason);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && (r.size() < 2 || !(r[1] >= 'A' && r[1] <= 'Z'))) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  if (!text.empty()) text += ": ";
  text += r;
  return Error(std::move(text), std::error_code(errnum, std::generic_category()));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

const Error* Error::cause() const {
  if (!node_ || !node_->cause.node_) return nullptr;
  return &node_->cause;
}

std::error_code Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->code) return n->code;
  }
  return {};
}

Error& Error::WithCode(std::error_code code) {
  mutableNode().code = code;
  return *this;
}

Error::Node& Error::mutableNode() {
  if (!node_) {
    node_ = std::make_shared<Node>();
  } else if (node_.use_count() > 1) {
    node_ = std::make_shared<Node>(*node_);  // copies share nodes: copy on write
  }
  return *node_;
}

namespace {

// Whether any error code along the chain is one of conds (code() gives only the first).
bool anyCode(const Error& e, std::initializer_list<std::errc> conds) {
  for (const Error* n = &e; n != nullptr; n = n->cause()) {
    // code() of a node reads its own code first.
    const std::error_code c = n->code();
    if (!c) return false;
    for (auto cond : conds) {
      if (c == std::make_error_condition(cond)) return true;
    }
  }
  return false;
}

}  // namespace

bool IsClosedByPeer(const Error& e) {
  if (e.payload<ClosedByPeer>() != nullptr) return true;
  return anyCode(e, {std::errc::connection_reset, std::errc::connection_refused,
                     std::errc::connection_aborted, std::errc::broken_pipe});
}

const Error* NotResolvedCause(const Error& e) {
  const Error* found = nullptr;
  for (const Error* n = &e; n != nullptr && n->payload<NotResolved>() != nullptr; n = n->cause()) {
    found = n;
  }
  return found;
}

bool IsHostFault(const Error& e) {
  return anyCode(e, {std::errc::no_space_on_device, std::errc::read_only_file_system,
                     std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                     std::errc::not_enough_memory, std::errc::no_buffer_space,
                     std::errc::resource_unavailable_try_again});
}

}  // namespace nimbrook::base
