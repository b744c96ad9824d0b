// Records of the stream library's formats, for the tests that link the library:
// written into a stream file by the library's own writer, and read back field by
// field. Records are in host byte order, laid out as their format has them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "ftio/fields.h"
#include "ftio/writer.h"

namespace test_support {

// Writes `records` with the writer into the file `path`, made new or emptied. On
// failure the test fails and the result is false.
inline bool write_stream_file(const std::filesystem::path& path, const ft::write_options& opts,
                              const std::vector<std::vector<std::uint8_t>>& records) {
  ft::result<ft::writer> w =
      ft::writer::open(kavro::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), opts);
  if (!w) {
    ADD_FAILURE() << path << ": " << w.error().message;
    return false;
  }
  for (const auto& r : records) {
    if (const ft::result<void> put = w->write(r.data()); !put) {
      ADD_FAILURE() << path << ": " << put.error().message;
      return false;
    }
  }
  const ft::result<void> closed = w->close();
  if (!closed) ADD_FAILURE() << path << ": " << closed.error().message;
  return closed.ok();
}

// The value of field `f` in `rec`, a record of layout `l` that holds the field.
inline std::uint32_t field_value(std::span<const std::uint8_t> rec, const ft::field_info& f,
                                 const ft::record_layout& l) {
  const std::uint8_t* p = rec.data() + l.offset(f.id);
  if (f.width == 1) return *p;
  if (f.width == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace test_support
