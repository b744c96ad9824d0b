// The writer: round trips through every format, byte order and compression level;
// the header it leaves; byte-exact output; failures reported, never success.
#include <sys/stat.h>

#include <random>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;

struct format {
  std::uint16_t d_version;
  std::uint8_t agg_method;
};
constexpr format all_formats[] = {{1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1}, {8, 2},
                                  {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}, {8, 8}, {8, 9},
                                  {8, 10}, {8, 11}, {8, 12}, {8, 13}, {8, 14}};

// Records of random bytes: every field (and the padding) gets varied values.
std::vector<bytes> random_records(std::size_t size, std::size_t n, unsigned seed_value) {
  std::mt19937 gen(seed_value);
  std::vector<bytes> recs(n, bytes(size));
  for (auto& r : recs)
    for (auto& b : r) b = static_cast<std::uint8_t>(gen());
  return recs;
}

std::uint32_t secs_of(const bytes& r) {
  std::uint32_t v;
  std::memcpy(&v, r.data(), 4);
  return v;
}

TEST(FtioWrite, RoundTripEveryFormatByteOrderAndLevel) {
  for (const format& f : all_formats) {
    ft::ftver v;
    v.d_version = f.d_version;
    v.agg_method = f.agg_method;
    const std::size_t size = ft::ftio_rec_size(&v);
    for (std::uint8_t bo : {ft::FT_HEADER_LITTLE_ENDIAN, ft::FT_HEADER_BIG_ENDIAN}) {
      for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(testing::Message() << f.d_version << "." << int(f.agg_method) << " bo "
                                        << int(bo) << " z" << level);
        const auto recs = random_records(size, 300, f.d_version * 100 + f.agg_method + bo);
        ft::ftio_write_options o;
        o.d_version = f.d_version;
        o.agg_method = f.agg_method;
        o.byte_order = bo;
        o.z_level = level;
        o.cap_hostname = "collector-1";
        const bytes stream = write_stream(o, recs);
        const read_result r = read_bytes(stream);
        ASSERT_EQ(r.init, 0) << r.init_err;
        EXPECT_EQ(r.end, ft::ftio_end::eof);
        EXPECT_EQ(r.recs, recs);
        EXPECT_EQ(r.hdr.byte_order, bo);
        EXPECT_EQ(r.ver.d_version, f.d_version);
        EXPECT_EQ(r.ver.agg_method, f.agg_method);
        EXPECT_EQ(r.ver.agg_version, f.d_version == 8 ? 2 : 0);
        EXPECT_EQ(r.hdr.flags, ft::FT_HEADER_FLAG_DONE | (level ? ft::FT_HEADER_FLAG_COMPRESS : 0));
        EXPECT_EQ(r.hdr.flows_count, recs.size());
        EXPECT_EQ(r.hdr.cap_hostname, "collector-1");
        std::uint32_t lo = secs_of(recs[0]), hi = lo;
        for (const auto& rec : recs) lo = std::min(lo, secs_of(rec)), hi = std::max(hi, secs_of(rec));
        EXPECT_EQ(r.hdr.cap_start, lo);
        EXPECT_EQ(r.hdr.cap_end, hi);
        EXPECT_EQ(r.hdr.header_size % 4, 0u);
        if (level == 0) {
          EXPECT_EQ(stream.size(), r.hdr.header_size + recs.size() * size);
        }
      }
    }
  }
}

TEST(FtioWrite, BigEndianOutputStoresEachFieldAtItsWidth) {
  // A swap missing on both sides would still round-trip; this looks at the bytes.
  // (flow-tools leaves 1005 exaddr and 8.12 dst_as unswapped and swaps the 1005 tags
  // as 16-bit; we store all of them correctly.)
  for (const format& f : all_formats) {
    SCOPED_TRACE(testing::Message() << f.d_version << "." << int(f.agg_method));
    ft::ftver v;
    v.d_version = f.d_version;
    v.agg_method = f.agg_method;
    ft::fts3rec_offsets o;
    ASSERT_EQ(ft::fts3rec_compute_offsets(&o, &v), 0);
    const auto recs = random_records(ft::ftio_rec_size(&v), 1, f.d_version + f.agg_method);
    ft::ftio_write_options opts;
    opts.d_version = f.d_version;
    opts.agg_method = f.agg_method;
    opts.byte_order = ft::FT_HEADER_BIG_ENDIAN;
    const bytes s = write_stream(opts, recs);
    std::uint32_t d;
    std::memcpy(&d, s.data() + 4, 4);
    const std::uint8_t* disk = s.data() + __builtin_bswap32(d);
    for (const auto& fd : ft::ft_fields()) {
      if (!(o.xfields & fd.xfield)) continue;
      const std::uint32_t host = field_value(recs[0], fd, o);
      std::uint32_t stored = 0;
      for (int b = 0; b < fd.width; ++b) stored = (stored << 8) | disk[o.*(fd.member) + b];
      EXPECT_EQ(stored, host) << fd.name;
    }
  }
}

TEST(FtioWrite, LargeStreamsStraddleTheReadBuffer) {
  // 60- and 72-byte records do not divide the 1 MiB read buffer: some records are
  // split by every block boundary. Big-endian, so the moved records get swapped too.
  for (const format f : {format{1, 0}, format{1005, 0}}) {
    ft::ftver v;
    v.d_version = f.d_version;
    const auto recs = random_records(ft::ftio_rec_size(&v), 50000, f.d_version);
    for (int level : {0, 1}) {
      ft::ftio_write_options o;
      o.d_version = f.d_version;
      o.byte_order = ft::FT_HEADER_BIG_ENDIAN;
      o.z_level = level;
      const read_result r = read_bytes(write_stream(o, recs));
      EXPECT_EQ(r.end, ft::ftio_end::eof);
      EXPECT_TRUE(r.recs == recs) << f.d_version << " z" << level;
    }
  }
}

// The record of the worked example: 10.0.0.1 -> 8.8.8.8, UDP 12345 -> 53.
bytes example_record() {
  bytes r(64, 0);
  auto p32 = [&](int off, std::uint32_t v) { std::memcpy(&r[off], &v, 4); };
  auto p16 = [&](int off, std::uint16_t v) { std::memcpy(&r[off], &v, 2); };
  p32(0, 1700000000), p32(4, 123456789), p32(8, 3600000), p32(12, 0xC0A80101);
  p32(16, 0x0A000001), p32(20, 0x08080808), p32(24, 0x0A0000FE), p16(28, 1), p16(30, 2);
  p32(32, 10), p32(36, 1500), p32(40, 3599000), p32(44, 3599900), p16(48, 12345), p16(50, 53);
  r[52] = 17, r[58] = 8, r[59] = 24, p16(62, 15169);
  return r;
}

bytes from_hex(const char* s) {
  bytes b;
  for (; *s; ++s) {
    if (*s == ' ' || *s == '\n') continue;
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    ++s;
  }
  return b;
}

TEST(FtioWrite, WorkedExampleByteForByte) {
  const bytes le = from_hex(
      "cf10 0103 2000 0000 0200 0200 0500 0800 0400 0100 0000 0a00 0400 0100 0000 0000"
      "00f1 5365 15cd 5b07 80ee 3600 0101 a8c0 0100 000a 0808 0808 fe00 000a 0100 0200"
      "0a00 0000 dc05 0000 98ea 3600 1cee 3600 3930 3500 1100 0000 0000 0818 0000 413b");
  const bytes be = from_hex(
      "cf10 0203 0000 0020 0002 0002 0005 0008 0004 0000 0001 000a 0004 0000 0001 0000"
      "6553 f100 075b cd15 0036 ee80 c0a8 0101 0a00 0001 0808 0808 0a00 00fe 0001 0002"
      "0000 000a 0000 05dc 0036 ea98 0036 ee1c 3039 0035 1100 0000 0000 0818 0000 3b41");
  for (const auto& [bo, want] : {std::pair{ft::FT_HEADER_LITTLE_ENDIAN, le},
                                 std::pair{ft::FT_HEADER_BIG_ENDIAN, be}}) {
    ft::ftio_write_options o;
    o.byte_order = bo;
    o.cap_times = false;
    const bytes rec = example_record();
    const bytes before = rec;
    EXPECT_EQ(write_stream(o, {rec}), want) << "byte order " << int(bo);
    EXPECT_EQ(rec, before) << "the caller's record was changed";
  }
}

TEST(FtioWrite, EmptyCompressedStreamIsTheMinimalZlibStream) {
  ft::ftio_write_options o;
  o.z_level = 6;
  o.cap_times = false;
  const bytes s = write_stream(o, {});
  ASSERT_GE(s.size(), 8u);
  EXPECT_EQ(bytes(s.end() - 8, s.end()), from_hex("789c 0300 0000 0001"));
  const read_result r = read_bytes(s);
  EXPECT_EQ(r.end, ft::ftio_end::eof);
  EXPECT_EQ(r.hdr.flows_count, 0u);
  EXPECT_EQ(r.hdr.flags, ft::FT_HEADER_FLAG_DONE | ft::FT_HEADER_FLAG_COMPRESS);
}

// Writes to a pipe (held in memory, written at close) and to a file opened for
// appending give the same bytes as a plain file.
TEST(FtioWrite, PipeAndAppendOutputMatchFileOutput) {
  const auto recs = random_records(64, 5000, 7);
  for (int level : {0, 6}) {
    ft::ftio_write_options o;
    o.z_level = level;
    o.comments = "test run";
    const bytes want = write_stream(o, recs);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    bytes got;
    std::thread drain([&] {
      std::uint8_t buf[4096];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
      ::close(p[0]);
    });
    ft::ftio io;
    ASSERT_EQ(ft::ftio_init_write(&io, p[1], o), 0);
    for (const auto& r : recs) ASSERT_EQ(ft::ftio_write(&io, r.data()), 0);
    EXPECT_EQ(ft::ftio_close(&io), 0);
    drain.join();
    EXPECT_TRUE(got == want) << "pipe, z" << level;

    test_support::temp_dir dir;
    const auto path = dir / "a.ft";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(ft::ftio_init_write(&io, fd, o), 0);
    for (const auto& r : recs) ASSERT_EQ(ft::ftio_write(&io, r.data()), 0);
    EXPECT_EQ(ft::ftio_close(&io), 0);
    EXPECT_TRUE(file_bytes(path) == want) << "append, z" << level;
  }
}

TEST(FtioWrite, FailedWritesAreReported) {
  signal(SIGPIPE, SIG_IGN);
  const auto recs = random_records(64, 20000, 3);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ::close(p[0]);  // nobody reads: EPIPE
  const std::pair<const char*, int> outputs[] = {{"/dev/full", ::open("/dev/full", O_WRONLY)},
                                                 {"closed pipe", p[1]}};
  for (const auto& [what, fd] : outputs) {
    for (int level : {0, 6}) {
      SCOPED_TRACE(testing::Message() << what << " z" << level);
      ASSERT_GE(fd, 0);
      ft::ftio_write_options o;
      o.z_level = level;
      ft::ftio io;
      const int dup_fd = ::dup(fd);
      ASSERT_EQ(ft::ftio_init_write(&io, dup_fd, o), 0);
      for (const auto& r : recs) ft::ftio_write(&io, r.data());
      testing::internal::CaptureStderr();
      EXPECT_EQ(ft::ftio_close(&io), -1);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("kavro_flow: "), std::string::npos) << err;
    }
    ::close(fd);
  }
  // Bad options fail before anything is written.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ft::ftio io;
  ft::ftio_write_options bad;
  bad.d_version = 8;
  bad.agg_method = 15;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ft::ftio_init_write(&io, null_fd, bad), -1);
  bad.d_version = 5;
  bad.z_level = 10;
  EXPECT_EQ(ft::ftio_init_write(&io, null_fd, bad), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("compression level"), std::string::npos);
  ::close(null_fd);
}

}  // namespace
