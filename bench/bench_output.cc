// bench_output: the output side alone. Counts N addresses (ascending, as the sweep
// gives them; or in a scattered order with -r), then times linking the tree and
// the SQL writer (archive and cache, as kavro_flow -l -c) into FILE.
//
//   bench_output [-r] N FILE    prints "link SECONDS" and "write SECONDS BYTES"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/count/address_counter.h"
#include "core/count/address_tree.h"
#include "core/count/local_networks.h"
#include "core/sql/out_buffer.h"
#include "core/sql/script.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  const bool scattered = argc > a && std::strcmp(argv[a], "-r") == 0;
  if (scattered) ++a;
  if (argc != a + 2) {
    std::fputs("usage: bench_output [-r] N FILE\n", stderr);
    return 2;
  }
  const unsigned long n = std::strtoul(argv[a], nullptr, 10);
  if (n == 0 || n > (1ul << 24)) return 2;
  const int fd = ::open(argv[a + 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[a + 1]);
    return 1;
  }
  const kavro::local_networks nets;
  kavro::address_counter counter(nets);
  for (std::uint32_t i = 0; i < n; ++i) {
    // An odd multiplier permutes the 2^24 offsets: distinct, scattered addresses.
    const std::uint32_t off = scattered ? (i * 0x9E3779B1u) & 0xFFFFFFu : i;
    // Octets as bench_gen draws them for one flow: one address in eight is over
    // the cache threshold and gets an upsert too.
    const std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ULL;
    const std::uint64_t octets = 40 + (h >> 40) % ((h >> 61) == 0 ? 20000000u : 20000u);
    counter.merge({0x0A000000u | off, 0, octets, octets / 700 + 1});
    counter.nodes().back().abon_id = 100000 + i / 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  const kavro::address_tree tree(counter.nodes(), counter.index());
  const double link = since(t0);
  t0 = std::chrono::steady_clock::now();
  kavro::out_buffer out(fd);
  const bool ok =
      kavro::write_sql(out, counter.nodes(), {}, tree, {true, true}, "flowstat_01012024", 1700000000) && out.flush();
  const double write = since(t0);
  const off_t bytes = ::lseek(fd, 0, SEEK_CUR);
  ::close(fd);
  std::printf("link %.4f\nwrite %.4f %lld\n", link, write, static_cast<long long>(bytes));
  return ok ? 0 : 1;
}
