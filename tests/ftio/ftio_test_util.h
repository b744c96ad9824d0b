// Helpers for the stream library tests: read a whole stream (a file, both with and
// without the inflating thread; bytes through a pipe in small pieces; a file in
// parts), write records to bytes, find record layouts. Files, the fixture corpus,
// the stream file writer and reading fields come from tests/support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftio/reader.h"
#include "ftio/writer.h"
#include "need.h"
#include "run_cmd.h"
#include "stream_records.h"

namespace ftio_test {

using test_support::field_value;
using test_support::fixture;
using bytes = std::vector<std::uint8_t>;

struct read_result {
  bool opened = false;
  ft::error open_error{ft::error_kind::io, {}};
  ft::header hdr{};
  ft::record_layout layout{};
  std::vector<bytes> recs;  // host order, layout.size bytes each
  ft::end_reason end = ft::end_reason::reading;
  std::string end_message;
};

// Reads every record of an opened reader, in batches of many sizes in turn.
inline void read_all(ft::reader& rd, read_result& r) {
  r.opened = true;
  r.hdr = rd.header();
  r.layout = rd.layout();
  for (std::size_t step = 0;; ++step) {
    const std::size_t max = step % 70 + 1;
    const ft::batch b = rd.next_batch(max);
    EXPECT_LE(b.count, max);
    if (b.count == 0) break;
    EXPECT_EQ(b.stride, r.layout.size);
    for (std::size_t i = 0; i < b.count; ++i) r.recs.emplace_back(b[i], b[i] + r.layout.size);
  }
  r.end = rd.end();
  r.end_message = rd.end_message();
  EXPECT_NE(r.end, ft::end_reason::reading);
  EXPECT_EQ(rd.records_read(), r.recs.size());
  EXPECT_EQ(rd.next_batch(70).count, 0u) << "the end must stay the end";
  EXPECT_EQ(rd.next_batch(1).count, 0u) << "the end must stay the end";
  EXPECT_EQ(rd.end(), r.end);
}

// Reads everything from fd, which the reader takes over.
inline read_result read_fd(int fd, const ft::read_options& opts = {}) {
  read_result r;
  ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(fd), opts);
  if (!rd) {
    r.open_error = rd.error();
    return r;
  }
  read_all(*rd, r);
  return r;
}

inline void expect_same_reading(const read_result& a, const read_result& b) {
  EXPECT_EQ(a.opened, b.opened);
  EXPECT_EQ(a.open_error.message, b.open_error.message);
  EXPECT_EQ(a.end, b.end);
  EXPECT_TRUE(a.recs == b.recs) << a.recs.size() << " records against " << b.recs.size();
}

// Reads a file twice, with and without the inflating thread, and expects the same
// reading from both.
inline read_result read_path(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << p;
  read_result r = read_fd(fd);
  const int fd2 = ::open(p.c_str(), O_RDONLY);
  ft::read_options here;
  here.inflate_ahead = false;
  expect_same_reading(read_fd(fd2, here), r);
  return r;
}

// Feeds data through a pipe, `piece` bytes per write, and reads it.
inline read_result read_through_pipe(const bytes& data, std::size_t piece, const ft::read_options& opts = {}) {
  signal(SIGPIPE, SIG_IGN);  // the reader may stop early
  int p[2];
  if (pipe(p) != 0) ADD_FAILURE() << "pipe";
  std::thread feeder([&] {
    for (std::size_t off = 0; off < data.size(); off += piece) {
      const std::size_t n = std::min(piece, data.size() - off);
      if (::write(p[1], data.data() + off, n) != static_cast<ssize_t>(n)) break;
    }
    ::close(p[1]);
  });
  read_result r = read_fd(p[0], opts);
  feeder.join();
  return r;
}

inline void put_file(const std::filesystem::path& p, const bytes& data) {
  test_support::write_file(p, std::string(data.begin(), data.end()));
}

// Reads data from a regular temporary file (with and without the inflating thread).
inline read_result read_bytes(const bytes& data) {
  test_support::temp_dir dir;
  put_file(dir / "s.ft", data);
  return read_path(dir / "s.ft");
}

// Reads a file in parts: records [splits[i], splits[i+1]) for each i, the last
// part to the end of the file. Each part reads through a descriptor of its own.
inline std::vector<read_result> read_parts(const std::filesystem::path& p, const std::vector<std::uint64_t>& splits) {
  std::vector<read_result> parts;
  ft::result<ft::reader> whole = ft::reader::open(kavro::unique_fd(::open(p.c_str(), O_RDONLY)));
  if (!whole) {
    ADD_FAILURE() << whole.error().message;
    return parts;
  }
  EXPECT_TRUE(whole->splittable());
  for (std::size_t i = 0; i < splits.size(); ++i) {
    std::optional<std::uint64_t> n;
    if (i + 1 < splits.size()) n = splits[i + 1] - splits[i];
    ft::result<ft::reader> part = whole->part(kavro::unique_fd(::open(p.c_str(), O_RDONLY)), splits[i], n);
    read_result r;
    if (!part) {
      r.open_error = part.error();
      ADD_FAILURE() << part.error().message;
    } else {
      read_all(*part, r);
    }
    parts.push_back(std::move(r));
  }
  return parts;
}

inline std::vector<bytes> joined(const std::vector<read_result>& parts) {
  std::vector<bytes> all;
  for (const auto& r : parts) all.insert(all.end(), r.recs.begin(), r.recs.end());
  return all;
}

// Writes records with the writer (into a regular file) and returns the stream bytes.
inline bytes write_stream(const ft::write_options& opts, const std::vector<bytes>& recs) {
  test_support::temp_dir dir;
  const auto path = dir / "w.ft";
  if (!test_support::write_stream_file(path, opts, recs)) return {};
  const std::string s = test_support::read_file(path);
  return bytes(s.begin(), s.end());
}

inline const ft::record_layout& layout_of(std::uint16_t d_version, std::uint8_t agg_method = 0) {
  const ft::record_layout* l = ft::find_layout(d_version, agg_method);
  if (l == nullptr) std::abort();
  return *l;
}

inline bytes file_bytes(const std::filesystem::path& p) {
  const std::string s = test_support::read_file(p);
  return bytes(s.begin(), s.end());
}

// Records of random bytes: every field (and the padding) gets varied values.
inline std::vector<bytes> random_records(std::size_t size, std::size_t n, unsigned series) {
  std::mt19937 gen(series);
  std::vector<bytes> recs(n, bytes(size));
  for (auto& r : recs)
    for (auto& b : r) b = static_cast<std::uint8_t>(gen());
  return recs;
}

}  // namespace ftio_test
