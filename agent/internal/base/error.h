#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nimbrook::base {

// An error value: a text, an optional cause (kept whole when wrapped), an optional
// std::error_code so callers can test conditions such as "file does not exist", and an
// optional typed payload (a driver's categorised failure, for instance). Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, std::error_code code);

  // "context: <cause text>", keeping the cause for code()/payload() lookups.
  static Error Wrap(const Error& cause, std::string context);
  // From errno: "<context>: <strerror>", with the matching generic error code.
  static Error FromErrno(int errnum, std::string_view context);

  // The full text, causes included.
  const std::string& message() const;
  const Error* cause() const;
  // The first error code found along the chain; empty when none.
  std::error_code code() const;
  bool Is(std::errc condition) const { return code() == std::make_error_condition(condition); }
  bool IsNotExist() const { return Is(std::errc::no_such_file_or_directory); }

  Error& WithCode(std::error_code code);
  template <class T>
  Error& WithPayload(T value);
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* payload() const;

 private:
  struct Node;
  Node& mutableNode();
  std::shared_ptr<Node> node_;
};

struct Error::Node {
  std::string text;
  std::error_code code;
  std::any payload;
  Error cause;
};

template <class T>
Error& Error::WithPayload(T value) {
  mutableNode().payload = std::move(value);
  return *this;
}

template <class T>
const T* Error::payload() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// Error text built with fmt: Errorf("get routers returned HTTP {}: {}", code, body).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps a cause with lower-case context: wrap(err, "reading config {}", path) gives
// "reading config /x: <cause>".
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Shorthand for returning a failure from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace nimbrook::base

template <>
struct fmt::formatter<nimbrook::base::Error> : fmt::formatter<std::string_view> {
  auto format(const nimbrook::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
