// Writes starting inputs for run_fuzz into the folder given: subscriber tables
// (well formed, short, with trailing text, malformed) paired with streams (the
// project's writer in several formats, byte orders and levels, flows touching
// 10.0.0.0/8 from both ends and one of 100.64.0.0/10, and the fixture streams of
// tests/fixtures, or of $KAVRO_FIXTURES_DIR). See run_fuzz.cc for the input layout.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ftio/writer.h"

namespace {

namespace fs = std::filesystem;

struct flow {
  std::uint32_t src, dst, octets, pkts;
  std::uint16_t sport, dport;
  std::uint8_t prot;
};

const flow flows[] = {
    {0x0A000005, 0x08080808, 4000, 30, 40000, 53, 17}, {0x01020304, 0x0A000003, 1200, 10, 443, 51000, 6},
    {0x0A000008, 0x09090909, 800, 6, 22, 50022, 6},    {0x0A000005, 0x0A000003, 1000, 10, 40001, 53, 17},
    {0x01010101, 0x02020202, 99999999, 9, 1, 1, 6},    {0x0A00000B, 0x08080808, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 6},
    {0x0AFFFFFF, 0x0A000000, 61, 1, 1, 1, 6},          {0x64400001, 0x08080808, 700000, 20, 1, 1, 6},
};

// Stores v as field f of rec, when the format declares it.
template <typename T>
void put(std::vector<std::uint8_t>& rec, const ft::record_layout& l, ft::field f, T v) {
  if (l.declares(ft::bit(f))) std::memcpy(rec.data() + l.offset(f), &v, sizeof v);
}

// A stream written by the project's writer; empty when the format is refused.
std::string make_stream(std::uint16_t dv, std::uint8_t am, ft::byte_order bo, int z) {
  char name[] = "/tmp/run_fuzz_corpus.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  unlink(name);
  const int keep = dup(fd);
  ft::write_options o;
  o.d_version = dv;
  o.agg_method = am;
  o.byte_order = bo;
  o.z_level = z;
  std::string out;
  if (ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(fd), o)) {
    const ft::record_layout& l = w->layout();
    std::vector<std::uint8_t> rec(l.size);
    for (const flow& f : flows) {
      std::fill(rec.begin(), rec.end(), 0);
      put(rec, l, ft::field::srcaddr, f.src);
      put(rec, l, ft::field::dstaddr, f.dst);
      put(rec, l, ft::field::doctets, f.octets);
      put(rec, l, ft::field::dpkts, f.pkts);
      put(rec, l, ft::field::srcport, f.sport);
      put(rec, l, ft::field::dstport, f.dport);
      put(rec, l, ft::field::prot, f.prot);
      if (!w->write(rec.data())) break;
    }
    if (w->close()) {
      lseek(keep, 0, SEEK_SET);
      char buf[4096];
      for (ssize_t n; (n = read(keep, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(keep);
  return out;
}

void write_input(const fs::path& dir, int& n, unsigned flags, const std::string& table, const std::string& stream) {
  std::string in;
  in.push_back(static_cast<char>(flags));
  in.push_back(static_cast<char>(table.size() & 0xFF));
  in.push_back(static_cast<char>(table.size() >> 8));
  in += table + stream;
  std::ofstream(dir / ("in-" + std::to_string(n++)), std::ios::binary) << in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::vector<std::string> tables = {
      "count: 3\n167772165-7\n167772163-7\n167772168-9\n",
      "count: 5\n167772165-7 167772163-7\n",     // ends before the count
      "count: 1\n167772171-11\n\nleft over\n",   // text after the last entry
      "count: 2\n167772165-7\n167772163 7\n",    // malformed
      "count: 2\n134744072-99\n167772168-1\n",   // a remote address listed
      "count: 2\n1681915905-12\n167772165-7\n",  // 100.64.0.1, local with -n 100.64.0.0/10
  };
  std::vector<std::string> streams;
  for (const auto& [dv, am] : std::vector<std::pair<std::uint16_t, std::uint8_t>>{
           {5, 0}, {1, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1}, {8, 8}, {8, 14}})
    for (ft::byte_order bo : {ft::byte_order::little, ft::byte_order::big})
      for (int z : {0, 6})
        if (std::string s = make_stream(dv, am, bo, z); !s.empty()) streams.push_back(s);
  const char* env = std::getenv("KAVRO_FIXTURES_DIR");
  const fs::path fixtures = env ? fs::path(env) : fs::path(__FILE__).parent_path() / "../tests/fixtures";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fixtures, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".ft" || it->file_size(ec) > 64 * 1024) continue;
    std::ifstream f(it->path(), std::ios::binary);
    streams.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  int n = 0;
  for (std::size_t s = 0; s < streams.size(); ++s)
    write_input(dir, n, static_cast<unsigned>(s % 256), tables[s % tables.size()], streams[s]);  // each option in half
  for (std::size_t t = 0; t < tables.size(); ++t)
    for (const unsigned flags : {3u, 67u, 131u}) write_input(dir, n, flags, tables[t], streams.front());
  std::printf("%d inputs\n", n);
  return 0;
}
