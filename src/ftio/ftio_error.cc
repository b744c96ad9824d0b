// Error routines and the texts of the end reasons.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ftio/ftio.h"

namespace ft {

namespace {

// One line "kavro_flow: <message>", written with a single fputs so that lines from
// different processes sharing stderr do not interleave.
void vwarn(const char* fmt, va_list ap) {
  char msg[1024];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  char line[1100];
  std::snprintf(line, sizeof line, "kavro_flow: %s\n", msg);
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

void fterr_warnx(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}

void fterr_errx(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
  std::exit(code);
}

const char* ftio_end_message(ftio_end reason) {
  switch (reason) {
    case ftio_end::reading:
      return "stream still being read";
    case ftio_end::eof:
      return "end of stream";
    case ftio_end::truncated_record:
      return "stream ends inside a record (input cut short)";
    case ftio_end::zlib_corrupt:
      return "compressed stream is corrupt (inflate failed or checksum mismatch)";
    case ftio_end::zlib_truncated:
      return "compressed stream ends before its end marker and checksum (input cut short)";
    case ftio_end::trailing_data:
      return "unexpected bytes after the end of the compressed stream";
    case ftio_end::read_error:
      return "read error on the input";
    case ftio_end::count_mismatch:
      return "number of records differs from the flow count in the finished header";
  }
  return "unknown end of stream";
}

}  // namespace ft
