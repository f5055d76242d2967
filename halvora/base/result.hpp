// The outcome of an operation that can fail: a value, or an error that says
// why in words a log line can carry. `Status` is the outcome of one that
// returns nothing. Both are [[nodiscard]]: a caller that means to ignore a
// failure says so with `(void)` and a comment giving the reason.
//
// There is no "ok without a value": `Result<T>` holds exactly one of the
// two. Reading the value of a failed result (or the error of a good one) is
// a programming error and throws std::logic_error rather than reading junk.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvora {

struct Error {
  std::string message;
  // The operating system's code when the failure came from it; empty
  // otherwise. Callers branch on it (a full disk, a missing file), never on
  // the message.
  std::error_code code;

  // An error from the operating system, worded "<what>: <system message>".
  static Error from_code(std::error_code ec, std::string_view what = {}) {
    std::string text = what.empty() ? ec.message() : std::string(what) + ": " + ec.message();
    return Error{std::move(text), ec};
  }
};

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "a Result of an Error is ambiguous");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(checked(true)); }
  T& value() & { return std::get<0>(checked_mut(true)); }
  T&& value() && { return std::move(std::get<0>(checked_mut(true))); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(checked(false)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

 private:
  const std::variant<T, Error>& checked(bool want_value) const {
    if (ok() != want_value) {
      throw std::logic_error(want_value ? "Result: value of a failed result"
                                        : "Result: error of a good result");
    }
    return state_;
  }
  std::variant<T, Error>& checked_mut(bool want_value) {
    (void)checked(want_value);
    return state_;
  }

  std::variant<T, Error> state_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(Error{std::move(message), {}}); }
  static Status from_code(std::error_code ec, std::string_view what = {}) {
    if (!ec) return Status();
    return Status(Error::from_code(ec, what));
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    if (!failed_) throw std::logic_error("Status: error of a success");
    return error_;
  }
  // The failure's message, empty on success (for log lines).
  const std::string& message() const { return error_.message; }
  std::error_code code() const { return error_.code; }

 private:
  Error error_;
  bool failed_ = false;
};

// The message of a caught failure, for a log line: what() of a standard
// exception, a fixed text for anything else thrown.
inline std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace halvora
