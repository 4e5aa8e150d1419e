// Errors as values: every fallible routine returns Result<T>, holding either a value or an Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// g++ 12 at -O3 takes the flag of an Error moved out of a coroutine's result for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Error {
  std::string text;                    // the whole message, causes included
  std::shared_ptr<const Error> cause;  // the error this one wraps, if any
  bool missing = false;                // what was asked for does not exist (not merely unreadable)

  const std::string& message() const { return text; }
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline Error makeError(std::string text) { return Error{std::move(text), nullptr}; }

// An error that says what was asked for does not exist.
inline Error makeMissingError(std::string text) { return Error{std::move(text), nullptr, true}; }

// Whether `error` or any error it wraps says what was asked for does not exist.
inline bool isMissing(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause.get()) {
    if (e->missing) return true;
  }
  return false;
}

// The one place that joins a context phrase to its cause: "context: cause".
inline Error wrapError(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text.size());
  text.append(context).append(": ").append(cause.text);
  return Error{std::move(text), std::make_shared<const Error>(std::move(cause))};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(new Error(std::move(error))) {}
  Result(const Result& other) : error_(other.error_ ? new Error(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  // Freeing an error is out of line, so that dropping a success (a null check) is inlined wherever a
  // Status is checked, decoding loops included.
  struct FreeError {
    [[gnu::noinline]] void operator()(Error* error) const { delete error; }
  };
  std::unique_ptr<Error, FreeError> error_;
};

using Status = Result<void>;
