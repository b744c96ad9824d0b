// Read speed of the stream library against the bare system calls it sits on:
//   bare read() of a plain v5 stream's bytes   vs  a reader over that stream,
//   bare zlib inflate of a level-6 stream      vs  a reader over that stream.
// Streams are made in-process by the writer and kept in memory files (memfd), so the
// figures are CPU cost, not disk speed. Records: KAVRO_BENCH_RECORDS (default 1000000;
// use 10000000 for the full-size figures). The *_ratio benchmarks time both sides in
// alternation and report ftio/bare as counters (goals: plain >= 0.9, zlib >= 0.95).
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "ftio/reader.h"
#include "ftio/writer.h"

namespace {

struct streams {
  std::uint64_t records = 0;
  int plain_fd = -1, z_fd = -1;
  std::size_t header_plain = 0, header_z = 0;
};

// Varied, flow-like v5 records: a few thousand hosts, common ports, growing times.
void make_stream(int fd, int level, std::uint64_t n) {
  ft::write_options o;
  o.z_level = level;
  ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(dup(fd)), o);
  if (!w) std::abort();
  std::uint8_t rec[64] = {};
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  auto put32 = [&](int off, std::uint32_t v) { std::memcpy(rec + off, &v, 4); };
  auto put16 = [&](int off, std::uint16_t v) { std::memcpy(rec + off, &v, 2); };
  constexpr std::uint16_t ports[] = {80, 443, 53, 25, 22, 123, 8080, 3389};
  for (std::uint64_t i = 0; i < n; ++i) {
    put32(0, 1700000000u + static_cast<std::uint32_t>(i / 2000));
    put32(8, 3600000u + static_cast<std::uint32_t>(i / 2));
    put32(12, 0xC0000201);
    put32(16, 0x0A000000u | (next() >> 20));
    put32(20, 0x08000000u | (next() >> 8));
    put32(32, 1 + (next() >> 26));
    put32(36, 40 + (next() >> 18));
    put16(48, static_cast<std::uint16_t>(1024 + (next() >> 17)));
    put16(50, ports[next() >> 29]);
    rec[52] = (next() >> 31) ? 6 : 17;
    if (!w->write(rec)) std::abort();
  }
  if (!w->close()) std::abort();
}

std::uint64_t records_wanted() {
  const char* e = std::getenv("KAVRO_BENCH_RECORDS");
  return e ? std::strtoull(e, nullptr, 10) : 1000000;
}

const streams& data() {
  static const streams made = [] {
    streams s;
    s.records = records_wanted();
    s.plain_fd = memfd_create("bench_plain", 0);
    s.z_fd = memfd_create("bench_z6", 0);
    make_stream(s.plain_fd, 0, s.records);
    make_stream(s.z_fd, 6, s.records);
    for (auto [fd, hdr] : {std::pair{s.plain_fd, &s.header_plain}, std::pair{s.z_fd, &s.header_z}}) {
      std::uint32_t d;
      if (pread(fd, &d, 4, 4) != 4) std::abort();
      *hdr = d;
    }
    return s;
  }();
  return made;
}

// A descriptor at offset `off` of fd, closed by the caller.
int reopen(int fd, std::size_t off) {
  const int d = dup(fd);
  if (lseek(d, static_cast<off_t>(off), SEEK_SET) < 0) std::abort();
  return d;
}

constexpr std::size_t block = std::size_t{256} << 10;

// Buffers of the bare passes start at a page boundary, as the reader's do: the
// kernel's copy into a buffer at another offset is slower.
struct free_deleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using page_aligned = std::unique_ptr<std::uint8_t, free_deleter>;
page_aligned page_buffer(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
  if (p == nullptr) std::abort();
  return page_aligned(p);
}

std::uint64_t bare_read(int fd, std::uint8_t* buf) {
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, block)) > 0) {
    benchmark::DoNotOptimize(buf);
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

std::uint64_t bare_inflate(int fd, std::uint8_t* in, std::uint8_t* out) {
  z_stream zs{};
  inflateInit(&zs);
  std::uint64_t total = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const ssize_t n = read(fd, in, 256 << 10);
      if (n <= 0) break;
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out;
    zs.avail_out = block;
    r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) std::abort();
    benchmark::DoNotOptimize(out);
    total += block - zs.avail_out;
  }
  inflateEnd(&zs);
  return total;
}

// A pass of the reader over the stream at fd, in batches of up to `max` records,
// touching a byte of each record.
std::uint64_t ftio_pass(int fd, std::size_t max) {
  ft::result<ft::reader> r = ft::reader::open(kavro::unique_fd(fd));
  if (!r) std::abort();
  std::uint64_t n = 0;
  while (const ft::batch b = r->next_batch(max)) {
    for (std::size_t i = 0; i < b.count; ++i) benchmark::DoNotOptimize(*b[i]);
    n += b.count;
  }
  if (r->end() != ft::end_reason::eof) std::abort();
  return n;
}

// One record per call, and the batches of 64 the filter's record loop takes.
std::uint64_t ftio_pass_single(int fd) { return ftio_pass(fd, 1); }
std::uint64_t ftio_pass_batch(int fd) { return ftio_pass(fd, 64); }

void BM_bare_read_plain(benchmark::State& state) {
  const streams& s = data();
  auto buf = page_buffer(block);
  for (auto _ : state) {
    const int fd = reopen(s.plain_fd, s.header_plain);
    if (bare_read(fd, buf.get()) != s.records * 64) std::abort();
    close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.records));
}

void BM_ftio_plain(benchmark::State& state) {
  const streams& s = data();
  for (auto _ : state)
    if (ftio_pass_single(reopen(s.plain_fd, 0)) != s.records) std::abort();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.records));
}

void BM_bare_inflate_z6(benchmark::State& state) {
  const streams& s = data();
  auto in = page_buffer(256 << 10);
  auto out = page_buffer(block);
  for (auto _ : state) {
    const int fd = reopen(s.z_fd, s.header_z);
    if (bare_inflate(fd, in.get(), out.get()) != s.records * 64) std::abort();
    close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.records));
}

void BM_ftio_z6(benchmark::State& state) {
  const streams& s = data();
  for (auto _ : state)
    if (ftio_pass_single(reopen(s.z_fd, 0)) != s.records) std::abort();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.records));
}

// Both sides in alternation; the best pass of each gives the ratio.
template <typename Bare, typename Ftio>
void ratio(benchmark::State& state, Bare bare, Ftio ftio) {
  using clock = std::chrono::steady_clock;
  double best_bare = 1e99, best_ftio = 1e99;
  for (auto _ : state) {
    auto t0 = clock::now();
    bare();
    auto t1 = clock::now();
    ftio();
    auto t2 = clock::now();
    best_bare = std::min(best_bare, std::chrono::duration<double>(t1 - t0).count());
    best_ftio = std::min(best_ftio, std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(data().records);
  state.counters["bare_rec_per_s"] = n / best_bare;
  state.counters["ftio_rec_per_s"] = n / best_ftio;
  state.counters["ftio_over_bare"] = best_bare / best_ftio;
}

// The plain stream: a bare read against a pass of the reader (one record per call,
// or batches).
void plain_ratio(benchmark::State& state, std::uint64_t (*pass)(int)) {
  const streams& s = data();
  auto buf = page_buffer(block);
  ratio(
      state,
      [&] {
        const int fd = reopen(s.plain_fd, s.header_plain);
        bare_read(fd, buf.get());
        close(fd);
      },
      [&] { pass(reopen(s.plain_fd, 0)); });
}

void BM_plain_ratio(benchmark::State& state) { plain_ratio(state, ftio_pass_single); }
void BM_plain_batch_ratio(benchmark::State& state) { plain_ratio(state, ftio_pass_batch); }

void BM_z6_ratio(benchmark::State& state) {
  const streams& s = data();
  auto in = page_buffer(256 << 10);
  auto out = page_buffer(block);
  ratio(
      state,
      [&] {
        const int fd = reopen(s.z_fd, s.header_z);
        bare_inflate(fd, in.get(), out.get());
        close(fd);
      },
      [&] { ftio_pass_single(reopen(s.z_fd, 0)); });
}

BENCHMARK(BM_bare_read_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ftio_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_inflate_z6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ftio_z6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_ratio)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_plain_batch_ratio)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_z6_ratio)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
