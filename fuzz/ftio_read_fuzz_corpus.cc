// Writes small streams in every record format, both byte orders, plain and
// compressed, plus a stream-version-1 one, into the folder given: starting inputs
// for ftio_read_fuzz.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ftio/writer.h"

// Nested loops take each format through both byte orders and two compression levels, with a fresh
// writer and file for each combination. The last stream is laid out by hand as raw bytes, without
// the writer. The first failure ends the run with status 1 and leaves the files already made in
// place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Pairs of d_version and agg_method; 19 pairs by 2 byte orders by 2 levels give 76 streams.
  const std::pair<std::uint16_t, std::uint8_t> formats[] = {
      {1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1},  {8, 2},  {8, 3},  {8, 4}, {8, 5},
      {8, 6}, {8, 7}, {8, 8}, {8, 9}, {8, 10},   {8, 11}, {8, 12}, {8, 13}, {8, 14}};
  int made = 0;
  for (auto [dv, am] : formats) {
    for (ft::byte_order bo : {ft::byte_order::little, ft::byte_order::big}) {
      for (int z : {0, 6}) {
        // The name carries all four loop values, as in w-8.3-...-z6.ft, so no combination
        // overwrites another.
        const std::string path = std::string(argv[1]) + "/w-" + std::to_string(dv) + "." + std::to_string(am) + "-bo" +
                                 std::to_string(static_cast<unsigned>(bo)) + "-z" + std::to_string(z) + ".ft";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return 1;
        ft::write_options o;
        o.d_version = dv;
        o.agg_method = am;
        o.byte_order = bo;
        o.z_level = z;
        o.comments = "corpus";
        // The writer takes over the descriptor, so no path below closes fd itself.
        ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(fd), o);
        if (!w) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), w.error().message.c_str());
          return 1;
        }
        // Record size depends on the format, so the buffer is sized from the opened writer's
        // layout.
        std::vector<std::uint8_t> rec(w->layout().size);
        for (int i = 0; i < 3; ++i) {
          // Bytes wrap modulo 256; the three records start at 0, 37 and 74, so they differ.
          for (std::size_t j = 0; j < rec.size(); ++j) rec[j] = static_cast<std::uint8_t>(i * 37 + j);
          if (!w->write(rec.data())) return 1;
        }
        if (const ft::result<void> c = w->close(); !c) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), c.error().message.c_str());
          return 1;
        }
        // Counted only once close has succeeded.
        ++made;
      }
    }
  }
  // Stream version 1: the fixed 360-byte header and two old 60-byte records.
  std::vector<std::uint8_t> v1(360 + 120, 0);
  v1[0] = 0xCF, v1[1] = 0x10, v1[2] = 1, v1[3] = 1, v1[4] = 5;  // magic, little-endian, v1
  std::memcpy(&v1[36], "old-host", 8);
  // Record bytes follow their file offset modulo 256: the first record starts with 104, the second
  // with 164.
  for (std::size_t j = 360; j < v1.size(); ++j) v1[j] = static_cast<std::uint8_t>(j);
  const int fd = open((std::string(argv[1]) + "/v1-stream.ft").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A short write counts as failure too.
  if (fd < 0 || write(fd, v1.data(), v1.size()) != static_cast<ssize_t>(v1.size())) return 1;
  close(fd);
  std::printf("%d streams written\n", made + 1);
  return 0;
}
