// Errors as values: every call of the stream library that can fail returns a
// result holding either its value or an error (a kind and a one-line message).
// The library never prints and never ends the process; callers report.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ft {

enum class error_kind {
  bad_header,    // not a flow-tools stream, or a header that cannot be read as one
  unsupported,   // a stream or record format this library does not read or write
  io,            // a read, write, seek or close failed
  bad_argument,  // the caller asked for something impossible (writer options, a part)
  out_of_memory,
};

struct error {
  error_kind kind;
  std::string message;  // one line, no trailing newline, no program name
};

template <typename T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::move(value)) {}
  result(ft::error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const ft::error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ft::error> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(ft::error e) : e_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const ft::error& error() const { return e_; }

 private:
  ft::error e_{error_kind::io, {}};
  bool failed_ = false;
};

}  // namespace ft
