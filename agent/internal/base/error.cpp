#include "internal/base/error.h"

#include <cstring>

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

}  // namespace nimbrook::base
