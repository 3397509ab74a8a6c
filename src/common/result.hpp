#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace common {

/// What a caller may do about an error, beyond reading its message.
enum class ErrorKind {
  kOther,
  /// The server could not be reached or the connection to it was lost: the same call may succeed
  /// later. A refusal to work at all (a closed pool, a malformed address) is not this kind.
  kUnavailable,
  /// The caller's deadline passed before the call finished (a context's deadline, a reply that
  /// did not come in time). Whatever the call did may or may not have taken effect.
  kDeadlineExceeded,
  /// The call was given up, unsent, because its client is shutting down (it stopped, or the
  /// deadline it was given for the shutdown passed first). Nothing of it took effect.
  kCancelled,
};

/// An error: the message of whatever failed, carried unchanged, and its kind. An error that
/// reports a peer's HTTP answer also carries the answer's status and the error code its body
/// named, so that a caller decides on those rather than on the message.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  /// A refusal by an HTTP peer: the answer's `status`, and `code`, the error code its body
  /// named (Discord's JSON "code"), 0 when it named none. Its kind is kOther.
  static Error Http(std::string message, int status, int code = 0) {
    Error e(std::move(message));
    e.http_status_ = status;
    e.code_ = code;
    return e;
  }

  /// An error a database server answered with, and its SQLSTATE (five characters, such as
  /// "57014" for a statement the server cancelled), so that a caller decides on the code rather
  /// than on the message.
  static Error Sql(std::string message, std::string sqlstate, ErrorKind kind = ErrorKind::kOther) {
    Error e(std::move(message), kind);
    e.sqlstate_ = std::move(sqlstate);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  /// The status of the HTTP answer this error reports; 0 when it reports none.
  int http_status() const { return http_status_; }
  /// The error code the answer's body named; 0 when it named none or there was no answer.
  int code() const { return code_; }
  /// The SQLSTATE of the database error this reports; empty when it reports none.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int http_status_ = 0;
  int code_ = 0;
  std::string sqlstate_;
};

/// A value of type T, or an Error. Move-friendly; no exceptions cross it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(runtime/explicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

/// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT(runtime/explicit)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace common
