// bench_gen: deterministic inputs for the benchmark, as text for kavro_text2flow
// (flow lists) or as subscriber tables for kavro_flow -i.
//
//   bench_gen flows N ADDRS [SERIES]
//                             N flows over ADDRS local addresses, Zipf-like
//                             popularity (weight 1/rank), random remote ends,
//                             half inbound; SERIES gives other flows over the
//                             same addresses
//   bench_gen sweep N [FIRST] one flow for each of the N addresses from FIRST
//                             (dotted; default 10.0.0.0), in ascending order
//   bench_gen heavy N         one flow for each of the N most popular addresses
//                             of `flows`, in order of rank, each over the cache
//                             threshold: N archive rows and N cache rows
//   bench_gen slot N ADDRS K  N flows over the ADDRS addresses of `flows` (series
//                             K), as the collector's five-minute file K (0-287)
//                             of 2023-11-14 UTC holds them: exported through
//                             the slot, each ending up to a minute before its
//                             export (never before the day), with the time
//                             fields the flows' end is worked out from; the
//                             exporter's uptime wraps past 2^32 ms at 06:00
//   bench_gen table N ADDRS [PER]
//                             "count: N" and N entries: the ADDRS addresses of
//                             `flows` first, then other local addresses; PER
//                             addresses (default 2) to each subscriber
//
// The same arguments always give the same bytes (fixed xorshift generator).
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t local_net = 0x0A000000;
constexpr std::uint32_t local_size = 1u << 24;

struct rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  explicit rng(std::uint64_t series = 0) : s(0x9E3779B97F4A7C15ULL ^ (series * 0xD1B54A32D192ED03ULL)) {
    if (s == 0) s = 1;
  }
  std::uint64_t next() {  // xorshift64*
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Local address of popularity rank r: an odd multiplier is a bijection modulo 2^24,
// so distinct ranks get distinct addresses spread over the whole /8.
std::uint32_t local_of_rank(std::uint32_t r) { return local_net | (((r + 1) * 0x9E3779B1u) & (local_size - 1)); }

class writer {
 public:
  writer() : buf_(std::size_t{1} << 20) {}
  ~writer() { flush(); }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  void put(std::string_view s) {
    if (buf_.size() - len_ < s.size()) flush();
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void num(std::uint64_t v, char after) {
    if (buf_.size() - len_ < 24) flush();
    char* p = std::to_chars(buf_.data() + len_, buf_.data() + buf_.size(), v).ptr;
    *p++ = after;
    len_ = static_cast<std::size_t>(p - buf_.data());
  }
  bool ok() const { return ok_; }
  void flush() {
    const char* p = buf_.data();
    while (len_ > 0 && ok_) {
      const ssize_t w = ::write(STDOUT_FILENO, p, len_);
      if (w <= 0) {
        ok_ = false;
        break;
      }
      p += w;
      len_ -= static_cast<std::size_t>(w);
    }
    len_ = 0;
  }

 private:
  std::vector<char> buf_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

std::uint32_t remote(rng& g) {
  std::uint32_t a = static_cast<std::uint32_t>(g.next() >> 32);
  // Never in 10/8, 100.64/10 or 203.0.113/24: the local networks of every scenario.
  if ((a & 0xFF000000u) == local_net || (a & 0xFFC00000u) == 0x64400000u || (a & 0xFFFFFF00u) == 0xCB007100u)
    a ^= 0x40000000u;
  return a;
}

// A flow's addresses, counts, ports and protocol, each followed by a comma.
void flow_fields(writer& out, rng& g, std::uint32_t local) {
  const std::uint32_t far = remote(g);
  const bool inbound = (g.next() >> 63) != 0;
  // Octets: mostly small flows, a few large ones.
  const std::uint64_t r = g.next();
  const std::uint32_t octets = 40 + static_cast<std::uint32_t>((r >> 40) % ((r & 7) == 0 ? 20000000u : 20000u));
  const std::uint32_t packets = octets / 700 + 1;
  out.num(inbound ? far : local, ',');
  out.num(inbound ? local : far, ',');
  out.num(octets, ',');
  out.num(packets, ',');
  out.num(inbound ? 1024 + g.below(64000) : 80 + g.below(2), ',');
  out.num(inbound ? 80 + g.below(2) : 1024 + g.below(64000), ',');
  out.num((g.next() & 3) == 0 ? 17 : 6, ',');
}

void flow_line(writer& out, rng& g, std::uint32_t local, std::uint32_t i) {
  flow_fields(out, g, local);
  out.num(1700000000u + i / 10000, '\n');
}

constexpr std::string_view flow_header = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs\n";

// Local addresses drawn with weights 1/(rank+1), by a binary search of the
// cumulative weights.
class popular_addresses {
 public:
  explicit popular_addresses(std::uint32_t addrs) : cdf_(addrs) {
    for (std::uint32_t k = 0; k < addrs; ++k) cdf_[k] = (sum_ += 1.0 / (k + 1.0));
  }
  std::uint32_t draw(rng& g) const {
    const double u = g.unit() * sum_;
    const auto rank = static_cast<std::uint32_t>(std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return local_of_rank(std::min(rank, static_cast<std::uint32_t>(cdf_.size()) - 1));
  }

 private:
  std::vector<double> cdf_;
  double sum_ = 0;
};

int gen_flows(std::uint32_t n, std::uint32_t addrs, std::uint32_t series) {
  const popular_addresses popular(addrs);
  rng g(series);
  writer out;
  out.put(flow_header);
  for (std::uint32_t i = 0; i < n; ++i) flow_line(out, g, popular.draw(g), i);
  out.flush();
  return out.ok() ? 0 : 1;
}

int gen_slot(std::uint32_t n, std::uint32_t addrs, std::uint32_t slot) {
  constexpr std::uint32_t day = 1699920000;       // 2023-11-14 00:00 UTC
  constexpr std::uint32_t boot = 0u - 21600000u;  // the uptime at the day's start: it wraps at 06:00
  const popular_addresses popular(addrs);
  rng g(slot);
  writer out;
  out.put("srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs,unix_nsecs,sysuptime,last\n");
  for (std::uint32_t i = 0; i < n; ++i) {
    flow_fields(out, g, popular.draw(g));
    const std::uint32_t since_day = 300 * slot + static_cast<std::uint32_t>(std::uint64_t{300} * i / n);
    const std::uint32_t uptime = boot + since_day * 1000;  // modulo 2^32
    const std::uint32_t before = g.below(std::min<std::uint32_t>(60000, since_day * 1000 + 1));
    out.num(day + since_day, ',');
    out.num(g.below(1000000000), ',');
    out.num(uptime, ',');
    out.num(uptime - before, '\n');
  }
  out.flush();
  return out.ok() ? 0 : 1;
}

int gen_sweep(std::uint32_t n, std::uint32_t first) {
  rng g;
  writer out;
  out.put(flow_header);
  for (std::uint32_t i = 0; i < n; ++i) flow_line(out, g, first + i, i);
  out.flush();
  return out.ok() ? 0 : 1;
}

int gen_heavy(std::uint32_t n) {
  rng g;
  writer out;
  out.put(flow_header);
  for (std::uint32_t k = 0; k < n; ++k) {
    out.num(local_of_rank(k), ',');
    out.num(remote(g), ',');
    out.num(524288 + (g.next() >> 34), ',');  // up to 2^30 more: over the threshold
    out.num(1000 + g.below(1000000), ',');
    out.put("1024,80,6,");
    out.num(1700000000u + k / 10000, '\n');
  }
  out.flush();
  return out.ok() ? 0 : 1;
}

int gen_table(std::uint32_t n, std::uint32_t addrs, std::uint32_t per) {
  writer out;
  out.put("count: ");
  out.num(n, '\n');
  // Ranks 0..n-1 map to distinct addresses; the first `addrs` are those of the flows.
  for (std::uint32_t k = 0; k < n; ++k) {
    out.num(local_of_rank(k), '-');
    out.num(100000 + k / per + (k < addrs ? 0 : 1000000), '\n');
  }
  out.flush();
  return out.ok() ? 0 : 1;
}

bool parse_dotted(const char* s, std::uint32_t& v) {
  unsigned a, b, c, d;
  char end;
  if (std::sscanf(s, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  v = a << 24 | b << 16 | c << 8 | d;
  return true;
}

bool parse(const char* s, std::uint32_t& v) {
  const char* end = s + std::strlen(s);
  const auto [p, ec] = std::from_chars(s, end, v);
  return ec == std::errc{} && p == end;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t a = 0, b = 0, c = 0;
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "flows" && (argc == 4 || (argc == 5 && parse(argv[4], c))) && parse(argv[2], a) && parse(argv[3], b) &&
      b > 0 && b <= local_size)
    return gen_flows(a, b, c);
  c = local_net;
  if (cmd == "sweep" && (argc == 3 || (argc == 4 && parse_dotted(argv[3], c))) && parse(argv[2], a) &&
      a <= local_size && std::uint64_t{c} + a <= (std::uint64_t{1} << 32))
    return gen_sweep(a, c);
  if (cmd == "heavy" && argc == 3 && parse(argv[2], a) && a <= local_size) return gen_heavy(a);
  if (cmd == "slot" && argc == 5 && parse(argv[2], a) && parse(argv[3], b) && b > 0 && b <= local_size &&
      parse(argv[4], c) && c < 288)
    return gen_slot(a, b, c);
  std::uint32_t per = 2;
  if (cmd == "table" && (argc == 4 || (argc == 5 && parse(argv[4], per) && per > 0)) && parse(argv[2], a) &&
      parse(argv[3], b) && a <= local_size)
    return gen_table(a, b, per);
  std::fputs(
      "usage: bench_gen flows N ADDRS [SERIES] | sweep N [FIRST] | heavy N | slot N ADDRS K | table N ADDRS [PER]\n",
      stderr);
  return 2;
}
