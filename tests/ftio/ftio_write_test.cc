// The writer: round trips through every format, byte order and compression level;
// the header it leaves; byte-exact output; failures reported, never success.
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>
#include <tuple>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;

struct format {
  std::uint16_t d_version;
  std::uint8_t agg_method;
};
constexpr format all_formats[] = {{1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1},  {8, 2},  {8, 3},  {8, 4}, {8, 5},
                                  {8, 6}, {8, 7}, {8, 8}, {8, 9}, {8, 10},   {8, 11}, {8, 12}, {8, 13}, {8, 14}};

// Reads the first four bytes of a host-order record, the value from which the writer derives the
// capture times. memcpy avoids an unaligned read; the record must hold at least four bytes.
std::uint32_t secs_of(const bytes& r) {
  std::uint32_t v;
  std::memcpy(&v, r.data(), 4);
  return v;
}

TEST(FtioWrite, RoundTripEveryFormatByteOrderAndLevel) {
  for (const format& f : all_formats) {
    const std::size_t size = layout_of(f.d_version, f.agg_method).size;
    for (ft::byte_order bo : {ft::byte_order::little, ft::byte_order::big}) {
      for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(testing::Message() << f.d_version << "." << int(f.agg_method) << " bo " << int(bo) << " z"
                                        << level);
        // The seed leaves out the level, so all four levels of one format and byte order write the
        // same records; 8.1 in little-endian order uses 8 * 100 + 1 + 1 = 802.
        const auto recs = random_records(size, 300, f.d_version * 100 + f.agg_method + static_cast<unsigned>(bo));
        ft::write_options o;
        o.d_version = f.d_version;
        o.agg_method = f.agg_method;
        o.byte_order = bo;
        o.z_level = level;
        o.cap_hostname = "collector-1";
        const bytes stream = write_stream(o, recs);
        // Goes through a temporary file and is read with and without the inflating thread, so each
        // combination tests both ways of inflating.
        const read_result r = read_bytes(stream);
        ASSERT_TRUE(r.opened) << r.open_error.message;
        EXPECT_EQ(r.end, ft::end_reason::eof);
        EXPECT_EQ(r.recs, recs);
        EXPECT_EQ(r.hdr.byte_order, bo);
        EXPECT_EQ(r.hdr.d_version, f.d_version);
        EXPECT_EQ(r.hdr.agg_method, f.agg_method);
        EXPECT_EQ(r.hdr.agg_version, f.d_version == 8 ? 2 : 0);
        // Level 0 stores the records raw and must leave the compressed flag unset.
        EXPECT_EQ(r.hdr.flags, ft::header_flag::done | (level ? ft::header_flag::compressed : 0));
        EXPECT_EQ(r.hdr.flows_count, recs.size());
        EXPECT_EQ(r.hdr.cap_hostname, "collector-1");
        // Random records are in no time order, so the first and last record would not do: the
        // header must carry the smallest and the largest time.
        std::uint32_t lo = secs_of(recs[0]), hi = lo;
        for (const auto& rec : recs) lo = std::min(lo, secs_of(rec)), hi = std::max(hi, secs_of(rec));
        EXPECT_EQ(r.hdr.cap_start, lo);
        EXPECT_EQ(r.hdr.cap_end, hi);
        EXPECT_EQ(r.hdr.size % 4, 0u);
        // Only raw output has a predictable length: 300 version 5 records of 64 bytes take 19200
        // bytes after the header.
        if (level == 0) {
          EXPECT_EQ(stream.size(), r.hdr.size + recs.size() * size);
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
    const ft::record_layout& l = layout_of(f.d_version, f.agg_method);
    const auto recs = random_records(l.size, 1, f.d_version + f.agg_method);
    ft::write_options opts;
    opts.d_version = f.d_version;
    opts.agg_method = f.agg_method;
    opts.byte_order = ft::byte_order::big;
    const bytes s = write_stream(opts, recs);
    // Bytes 4 to 7 hold the header length, which is where the first record starts. They are
    // big-endian here, so a little-endian host must swap them: 00 00 00 20 is loaded as 0x20000000
    // and becomes 32.
    std::uint32_t d;
    std::memcpy(&d, s.data() + 4, 4);
    const std::uint8_t* disk = s.data() + __builtin_bswap32(d);
    for (const auto& fd : ft::all_fields()) {
      if (!l.holds(fd.id)) continue;
      const std::uint32_t host = field_value(recs[0], fd, l);
      // Builds the value with the most significant byte first, whatever the host order, so the
      // check does not lean on the library's own swapping: 0a 00 00 01 gives 0x0A000001.
      std::uint32_t stored = 0;
      for (int b = 0; b < fd.width; ++b) stored = (stored << 8) | disk[l.offset(fd.id) + b];
      EXPECT_EQ(stored, host) << fd.name;
    }
  }
}

TEST(FtioWrite, LargeStreamsStraddleTheReadBuffer) {
  // 60- and 72-byte records do not divide the read blocks: some records are split
  // by every block boundary. Big-endian, so the moved records get swapped too.
  for (const format f : {format{1, 0}, format{1005, 0}}) {
    // This makes 3,000,000 bytes of 60-byte records and 3,600,000 bytes of 72-byte ones.
    const auto recs = random_records(layout_of(f.d_version).size, 50000, f.d_version);
    for (int level : {0, 1}) {
      ft::write_options o;
      o.d_version = f.d_version;
      o.byte_order = ft::byte_order::big;
      o.z_level = level;
      const read_result r = read_bytes(write_stream(o, recs));
      EXPECT_EQ(r.end, ft::end_reason::eof);
      // EXPECT_TRUE on the comparison keeps the record contents out of the failure message.
      EXPECT_TRUE(r.recs == recs) << f.d_version << " z" << level;
    }
  }
}

// The record of the worked example: 10.0.0.1 -> 8.8.8.8, UDP 12345 -> 53.
bytes example_record() {
  // Offsets not set below stay zero, and the expected streams count on that.
  bytes r(64, 0);
  // Both helpers store in host order, the form write() takes. Turning the bytes round for a
  // big-endian stream is left to the writer.
  auto p32 = [&](int off, std::uint32_t v) { std::memcpy(&r[off], &v, 4); };
  auto p16 = [&](int off, std::uint16_t v) { std::memcpy(&r[off], &v, 2); };
  p32(0, 1700000000), p32(4, 123456789), p32(8, 3600000), p32(12, 0xC0A80101);
  p32(16, 0x0A000001), p32(20, 0x08080808), p32(24, 0x0A0000FE), p16(28, 1), p16(30, 2);
  p32(32, 10), p32(36, 1500), p32(40, 3599000), p32(44, 3599900), p16(48, 12345), p16(50, 53);
  r[52] = 17, r[58] = 8, r[59] = 24, p16(62, 15169);
  return r;
}

// Takes two digits per byte and skips spaces and newlines between bytes; the second ++s steps over
// the second digit. Digits must come in whole pairs, also at the end of each joined literal, or
// the bytes after it shift.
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
  for (const auto& [bo, want] : {std::pair{ft::byte_order::little, le}, std::pair{ft::byte_order::big, be}}) {
    ft::write_options o;
    o.byte_order = bo;
    // The expected streams carry no capture times, so the option has to be off for the headers to
    // match.
    o.cap_times = false;
    const bytes rec = example_record();
    // Big-endian output needs swapped fields, and the writer must swap a copy of its own: callers
    // may use the record again.
    const bytes before = rec;
    EXPECT_EQ(write_stream(o, {rec}), want) << "byte order " << int(bo);
    EXPECT_EQ(rec, before) << "the caller's record was changed";
  }
}

TEST(FtioWrite, EmptyCompressedStreamIsTheMinimalZlibStream) {
  ft::write_options o;
  o.z_level = 6;
  o.cap_times = false;
  const bytes s = write_stream(o, {});
  // Keeps s.end() - 8 inside the vector. zlib emits a header and a checksum even for no input, so
  // a compressed stream without records is still longer than its header.
  ASSERT_GE(s.size(), 8u);
  EXPECT_EQ(bytes(s.end() - 8, s.end()), from_hex("789c 0300 0000 0001"));
  const read_result r = read_bytes(s);
  EXPECT_EQ(r.end, ft::end_reason::eof);
  EXPECT_EQ(r.hdr.flows_count, 0u);
  EXPECT_EQ(r.hdr.flags, ft::header_flag::done | ft::header_flag::compressed);
}

// Writes to a pipe (held in memory, written at close) and to a file opened for
// appending give the same bytes as a plain file.
TEST(FtioWrite, PipeAndAppendOutputMatchFileOutput) {
  // 5000 records of 64 bytes make 320000 bytes, more than a Linux pipe holds by default, so a
  // reader must be draining it while close() writes.
  const auto recs = random_records(64, 5000, 7);
  for (int level : {0, 6}) {
    ft::write_options o;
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
    {
      // The writer takes over p[1]. It must be closed before the join below, because the draining
      // thread's read returns 0 only once no write end is left.
      ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(p[1]), o);
      ASSERT_TRUE(w.ok()) << w.error().message;
      for (const auto& r : recs) ASSERT_TRUE(w->write(r.data()).ok());
      EXPECT_TRUE(w->close().ok());
    }
    // Also makes got complete: until the join the other thread may still be adding to it.
    drain.join();
    EXPECT_TRUE(got == want) << "pipe, z" << level;

    test_support::temp_dir dir;
    const auto path = dir / "a.ft";
    test_support::write_file(path, "before:");
    // With O_APPEND every write lands at the end of the file, so a header already written could
    // not be filled in afterwards with the final count.
    ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(::open(path.c_str(), O_WRONLY | O_APPEND)), o);
    ASSERT_TRUE(w.ok()) << w.error().message;
    for (const auto& r : recs) ASSERT_TRUE(w->write(r.data()).ok());
    EXPECT_TRUE(w->close().ok());
    // The earlier content must survive untouched in front of the stream.
    bytes appended = {'b', 'e', 'f', 'o', 'r', 'e', ':'};
    appended.insert(appended.end(), want.begin(), want.end());
    EXPECT_TRUE(file_bytes(path) == appended) << "append, z" << level;
  }
}

TEST(FtioWrite, FailedWritesAreReported) {
  // By default SIGPIPE would end the whole test process; ignored, the write fails with EPIPE and
  // the writer can report it.
  signal(SIGPIPE, SIG_IGN);
  const auto recs = random_records(64, 20000, 3);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ::close(p[0]);  // nobody reads: EPIPE
  const std::tuple<const char*, int, const char*> outputs[] = {
      {"/dev/full", ::open("/dev/full", O_WRONLY), "write(): No space left on device"},
      {"closed pipe", p[1], "write(): Broken pipe"}};
  for (const auto& [what, fd, message] : outputs) {
    for (int level : {0, 6}) {
      SCOPED_TRACE(testing::Message() << what << " z" << level);
      ASSERT_GE(fd, 0);
      ft::write_options o;
      o.z_level = level;
      // Each writer takes over and closes its descriptor, so it gets a duplicate; the original has
      // to last for both levels and is closed after them.
      ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(::dup(fd)), o);
      ASSERT_TRUE(w.ok()) << w.error().message;
      // Neither output is a regular file, so the records are held in memory and the failure can
      // show only in close().
      for (const auto& r : recs) EXPECT_TRUE(w->write(r.data()).ok()) << "held until close";
      const ft::result<void> closed = w->close();
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().kind, ft::error_kind::io);
      EXPECT_EQ(closed.error().message, message);
      // A second close() must not turn the earlier failure into success.
      EXPECT_FALSE(w->close().ok()) << "closed twice";
    }
    ::close(fd);
  }
}

// A regular file that stops taking bytes (the file size limit): the first failed
// write is kept, every later call returns it, and close() too.
TEST(FtioWrite, AFailedWriteLatches) {
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // leaves the write to fail with EFBIG, "File too large".
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  test_support::temp_dir dir;
  const auto recs = random_records(64, 20000, 5);
  for (int level : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "z" << level);
    ft::write_options o;
    o.z_level = level;
    const auto path = dir / "limited.ft";
    ft::result<ft::writer> w =
        ft::writer::open(kavro::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), o);
    ASSERT_TRUE(w.ok()) << w.error().message;
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again without privileges. The
    // records come to 1,280,000 bytes, and random bytes hardly compress, so level 1 passes 100000
    // as well.
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // recs.size() stands for "no failure yet", as no index reaches it.
    std::size_t first_failure = recs.size();
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const ft::result<void> r = w->write(recs[i].data());
      if (!r.ok() && first_failure == recs.size()) {
        first_failure = i;
        EXPECT_EQ(r.error().message, "write(): File too large");
      }
      if (i > first_failure) {
        ASSERT_FALSE(r.ok()) << "write " << i << " succeeded after a failure";
        EXPECT_EQ(r.error().message, "write(): File too large");
      }
    }
    // Closed while the limit still holds, so close() cannot succeed by writing the rest. The limit
    // is put back before the checks that follow, as a failed ASSERT would return with it still in
    // force for later tests.
    const ft::result<void> closed = w->close();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    // The failure has to surface in some write() call, not just in close().
    EXPECT_LT(first_failure, recs.size());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "write(): File too large");
  }
}

TEST(FtioWrite, BadOptionsAreRefusedAndTheDescriptorClosed) {
  using k = ft::error_kind;
  struct bad_case {
    ft::write_options opts;
    k kind;
    const char* message;
  };
  // Each case starts from default options and spoils one thing, so the message can come from that
  // alone.
  std::vector<bad_case> cases(5);
  cases[0].opts.d_version = 8, cases[0].opts.agg_method = 15;
  cases[0].kind = k::unsupported, cases[0].message = "unsupported agg_method 15 (1 to 14)";
  cases[1].opts.d_version = 9;
  cases[1].kind = k::unsupported, cases[1].message = "unsupported d_version 9";
  cases[2].opts.z_level = 10;
  cases[2].kind = k::bad_argument, cases[2].message = "compression level must be 0 to 9, not 10";
  cases[3].opts.byte_order = static_cast<ft::byte_order>(3);
  cases[3].kind = k::bad_argument, cases[3].message = "byte order must be 1 (little) or 2 (big), not 3";
  // The comments alone are as long as the largest header, which leaves no room for the fixed
  // fields.
  cases[4].opts.comments = std::string(ft::max_header_size, 'c');
  cases[4].kind = k::bad_argument;
  cases[4].message = "host name and comments do not fit in a 16384-byte header";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    const ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(fd), c.opts);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, c.kind);
    EXPECT_EQ(w.error().message, c.message);
    // F_GETFD fails on a closed descriptor. The plain number is still usable for asking, since
    // unique_fd took over only the ownership.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was left open";
  }
}

// A writer that goes away unclosed finishes its stream; one moved from leaves it
// to the one moved to.
TEST(FtioWrite, DestructorFinishesTheStream) {
  const auto recs = random_records(64, 10, 9);
  test_support::temp_dir dir;
  const auto path = dir / "d.ft";
  {
    ft::result<ft::writer> w =
        ft::writer::open(kavro::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), {});
    ASSERT_TRUE(w.ok());
    // At the end of the block moved is destroyed first and finishes the file; w, now moved from,
    // goes after it and must add nothing.
    ft::writer moved = std::move(w).value();
    for (const auto& r : recs) ASSERT_TRUE(moved.write(r.data()).ok());
    // Default options give version 5, whose records have the 64 bytes used here.
    EXPECT_EQ(moved.layout().d_version, 5);
  }
  // Only after the block is the stream complete, because nothing calls close() and the destructor
  // does the finishing.
  const read_result r = read_path(path);
  EXPECT_EQ(r.end, ft::end_reason::eof);
  // Shows that the destructor also fills in the record count, and does not merely write out
  // pending records.
  EXPECT_TRUE(r.hdr.counted());
  EXPECT_EQ(r.recs, recs);
}

}  // namespace
