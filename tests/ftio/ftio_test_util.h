// Helpers for the stream library tests: read a whole stream (file, bytes through a
// pipe in small pieces), write records to bytes, read record fields by name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftio/ftio.h"
#include "run_cmd.h"

namespace ftio_test {

using bytes = std::vector<std::uint8_t>;

struct read_result {
  int init = -1;
  std::string init_err;  // what ftio_init printed
  ft::ftver ver{};
  ft::ftio_header hdr{};
  std::vector<bytes> recs;  // host order, ftio_rec_size bytes each
  ft::ftio_end end = ft::ftio_end::reading;
};

// Reads everything from fd; closes it.
inline read_result read_fd(int fd) {
  read_result r;
  ft::ftio io;
  testing::internal::CaptureStderr();
  r.init = ft::ftio_init(&io, fd, ft::FT_IO_FLAG_READ);
  r.init_err = testing::internal::GetCapturedStderr();
  if (r.init < 0) {
    ::close(fd);
    return r;
  }
  ft::ftio_get_ver(&io, &r.ver);
  r.hdr = *ft::ftio_get_header(&io);
  const std::size_t size = ft::ftio_rec_size(&r.ver);
  // Single records and batches of many sizes in turn, so that every stream read
  // here checks that both hand out the same records.
  const void* batch[70];
  for (std::size_t step = 0;; ++step) {
    std::size_t n = 0;
    if (step % 3 == 0) {
      batch[0] = ft::ftio_read(&io);
      n = batch[0] != nullptr ? 1 : 0;
    } else {
      n = ft::ftio_read_batch(&io, batch, step % 70 + 1);
      EXPECT_LE(n, step % 70 + 1);
    }
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(batch[i]);
      r.recs.emplace_back(p, p + size);
    }
  }
  r.end = ft::ftio_end_reason(&io);
  EXPECT_EQ(ft::ftio_get_rec_total(&io), r.recs.size());
  EXPECT_EQ(ft::ftio_read(&io), nullptr) << "the end must stay the end";
  EXPECT_EQ(ft::ftio_read_batch(&io, batch, 70), 0u) << "the end must stay the end";
  EXPECT_EQ(ft::ftio_close(&io), 0);
  return r;
}

inline read_result read_path(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << p;
  return read_fd(fd);
}

// Feeds data through a pipe, `piece` bytes per write, and reads it.
inline read_result read_through_pipe(const bytes& data, std::size_t piece) {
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
  read_result r = read_fd(p[0]);
  feeder.join();
  return r;
}

// Reads data from a regular temporary file.
inline read_result read_bytes(const bytes& data) {
  test_support::temp_dir dir;
  test_support::write_file(dir / "s.ft", std::string(data.begin(), data.end()));
  return read_path(dir / "s.ft");
}

// Writes records with the writer (into a regular file) and returns the stream bytes.
inline bytes write_stream(const ft::ftio_write_options& opts, const std::vector<bytes>& recs) {
  test_support::temp_dir dir;
  const auto path = dir / "w.ft";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ft::ftio io;
  EXPECT_EQ(ft::ftio_init_write(&io, fd, opts), 0);
  for (const auto& r : recs) EXPECT_EQ(ft::ftio_write(&io, r.data()), 0);
  EXPECT_EQ(ft::ftio_close(&io), 0);
  const std::string s = test_support::read_file(path);
  return bytes(s.begin(), s.end());
}

inline std::uint32_t field_value(const bytes& rec, const ft::ft_field_desc& f,
                                 const ft::fts3rec_offsets& o) {
  const std::uint8_t* p = rec.data() + o.*(f.member);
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

inline const ft::ft_field_desc* field_named(const std::string& name) {
  for (const auto& f : ft::ft_fields())
    if (name == f.name) return &f;
  return nullptr;
}

inline std::filesystem::path fixture(const std::string& rel) {
  return std::filesystem::path(KAVRO_FIXTURES_DIR) / rel;
}

inline bytes file_bytes(const std::filesystem::path& p) {
  const std::string s = test_support::read_file(p);
  return bytes(s.begin(), s.end());
}

#define FTIO_NEED_FIXTURES()                                                   \
  if (!test_support::fixtures_present())                                       \
  GTEST_SKIP() << "fixture corpus not found at " KAVRO_FIXTURES_DIR

}  // namespace ftio_test
