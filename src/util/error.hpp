// Errors travel as values: an Error is one lower-case message without a final period, optionally
// wrapping the error that caused it, so that callers can still recognise the cause (Is).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace harborvault {

class Error {
 public:
  // A new error with its own identity: Is() matches it only against itself and its wrappers.
  explicit Error(std::string message);

  const std::string& message() const { return data->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return data->cause ? &*data->cause : nullptr; }
  // The OS error code this error carries (directly or through its causes), or an empty code.
  std::error_code code() const;
  // True when target is this error or one it wraps (compared by identity, not by text).
  bool Is(const Error& target) const;
  // True when this error or one it wraps carries the given condition (e.g. errc::no_such_file_or_directory).
  bool Is(std::errc condition) const;

 private:
  friend Error Wrap(std::string_view context, Error cause);
  friend Error Wrap(std::string_view context, std::error_code ec);
  friend Error WrapKeepText(std::string message, Error cause);
  friend Error FromErrorCode(std::error_code ec);
  friend Error PathError(std::string_view op, std::string_view path, std::error_code ec);
  struct Data {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Data> d) : data(std::move(d)) {}
  std::shared_ptr<const Data> data;
};

// "context: cause" wrapping cause.
Error Wrap(std::string_view context, Error cause);
// "context: <system text>" carrying the OS code.
Error Wrap(std::string_view context, std::error_code ec);
// An error with the given full message that still wraps cause (for formats such as "panic: %w"
// where the message is built by the caller).
Error WrapKeepText(std::string message, Error cause);
// An error whose message is the system's text for ec (first letter lower-cased), carrying ec.
Error FromErrorCode(std::error_code ec);
// The OS failure of one operation on one path, e.g. "open /sandbox/a.txt: no such file or
// directory", carrying ec. This is the "%w" cause of most file-operation errors.
Error PathError(std::string_view op, std::string_view path, std::error_code ec);
// The same from an errno value.
Error PathError(std::string_view op, std::string_view path, int err);

// A T or an Error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v); }
  const T& value() const& { return std::get<0>(v); }
  T&& value() && { return std::get<0>(std::move(v)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v); }

 private:
  std::variant<T, Error> v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return !err; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err; }

 private:
  std::shared_ptr<Error> err;
};

using Status = Result<void>;

}  // namespace harborvault
