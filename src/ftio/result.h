// Errors as values: every call of the stream library that can fail returns a
// result holding either its value or an error (a kind and a one-line message).
// The library never prints and never ends the process; callers report.
#pragma once

#include <string>

#include "base/result.h"

namespace ft {

enum class error_kind {
  bad_header,    // not a flow-tools stream, or a header that cannot be read as one
  unsupported,   // a stream or record format this library does not read or write
  io,            // a read, write, seek or close failed
  bad_argument,  // the caller asked for something impossible (writer options, a part)
  out_of_memory,
};

struct error {
  error_kind kind = error_kind::io;
  std::string message;  // one line, no trailing newline, no program name
};

template <typename T>
using result = kavro::basic_result<T, error>;

}  // namespace ft
