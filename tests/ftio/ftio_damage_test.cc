// Hand-made damaged and unusual inputs: each must end with a clear reason (or an
// open that fails with an error saying why), never a crash or a hang.
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;

// Byte builder in a chosen byte order.
struct builder {
  // The default is little-endian. The flag steers u16() and u32(), and through u16() every wider
  // value; u8(), raw() and zeros() ignore it.
  bool be = false;
  bytes b;
  // Keeps the low eight bits of v, which lets u16() pass its value on unmasked. Returning the
  // builder itself is what makes the chained calls append in the order they are written.
  builder& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // 0x1234 becomes 12 34 in big-endian order and 34 12 in little-endian order.
  builder& u16(unsigned v) { return be ? u8(v >> 8).u8(v) : u8(v).u8(v >> 8); }
  // The two halves are swapped here and the bytes within each half by u16(), so both must follow
  // the same flag: 0x01020304 gives 01 02 03 04 big-endian and 04 03 02 01 little-endian.
  builder& u32(std::uint32_t v) { return be ? u16(v >> 16).u16(v & 0xFFFF) : u16(v & 0xFFFF).u16(v >> 16); }
  // Appends the bytes as they are, so anything wider than a byte in x must already be in the order
  // the stream needs.
  builder& raw(const bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  builder& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// A stream-version-3 header: magic, D (computed unless given), the items as given.
bytes v3(const std::function<void(builder&)>& items, long d = -1, unsigned bo = 1) {
  // The items go into a builder of their own first, because their total length has to be known
  // before D is written in front of them. A bo other than 2, valid or not, builds little-endian.
  builder t{bo == 2, {}};
  items(t);
  builder h{bo == 2, {}};
  // D counts the 8 fixed bytes as well as the items: a single EX_VER item of 6 bytes gives 14. A d
  // of 0 or more is written unchanged, even if it contradicts the real length, which is how the
  // cases below lie about it.
  h.u8(0xCF).u8(0x10).u8(bo).u8(3).u32(d >= 0 ? static_cast<std::uint32_t>(d)
                                              : static_cast<std::uint32_t>(8 + t.b.size()));
  return h.raw(t.b).b;
}
// An item is a 16-bit type, a 16-bit length and then that many bytes of value; this one takes 6
// bytes in all.
void ex_ver(builder& t, unsigned v) { t.u16(2).u16(2).u16(v); }

// One input that open() must refuse, with the kind and the exact text of the error expected. A
// reworded message in the reader has to be changed here too.
struct open_case {
  const char* what;
  bytes data;
  ft::error_kind kind;
  const char* message;
};

TEST(FtioDamage, BadHeadersFailOpenWithAnErrorValue) {
  // The input really is longer than the 16388 bytes it declares. With fewer bytes, the refusal
  // could come from the input ending early instead of from the 16384 limit.
  bytes huge = v3([](builder& t) { ex_ver(t, 5); }, 16388);
  huge.resize(16388 + 100, 0);
  bytes v1_short(100, 0);
  v1_short[0] = 0xCF, v1_short[1] = 0x10, v1_short[2] = 1, v1_short[3] = 1;
  bytes v1_v7 = v1_short;
  // Filled up to the whole 360-byte fixed header, so the length is no longer the reason to refuse
  // it and the d_version in byte 4 is.
  v1_v7.resize(360, 0);
  v1_v7[4] = 7;
  using k = ft::error_kind;
  const open_case cases[] = {
      {"empty input", {}, k::bad_header, "input ends inside the stream header (0 of its first 4 bytes)"},
      {"three bytes",
       {0xCF, 0x10, 0x01},
       k::bad_header,
       "input ends inside the stream header (3 of its first 4 bytes)"},
      {"stream version 2", {0xCF, 0x10, 0x01, 0x02, 8, 0, 0, 0}, k::unsupported, "stream format must be 1 or 3, not 2"},
      {"byte order 0",
       {0xCF, 0x10, 0x00, 0x03, 8, 0, 0, 0},
       k::bad_header,
       "byte order 0 in the header is neither 1 (little-endian) nor 2 (big-endian)"},
      {"length cut", {0xCF, 0x10, 0x01, 0x03, 8, 0}, k::bad_header, "input ends inside the header length field"},
      {"D below 8", v3([](builder&) {}, 4), k::bad_header, "header length 4 is too short (at least 8)"},
      {"D over 16 KiB", huge, k::bad_header, "header length 16388 exceeds the limit of 16384 bytes"},
      {"D past the input", v3([](builder& t) { ex_ver(t, 5); }, 40), k::bad_header,
       "input ends inside the stream header (14 of 40 bytes)"},
      {"item running past D", v3([](builder& t) {
         // The item starts at offset 14 and its value at 18. D comes out as 8 + 6 + 4 + 6 = 24, so
         // 6 bytes are left where the item claims 200.
         ex_ver(t, 5);
         t.u16(0x0F).u16(200).zeros(6);
       }),
       k::bad_header, "header item type 15 (length 200) runs past the end of the 24-byte header"},
      {"EX_VER of length 4", v3([](builder& t) { t.u16(2).u16(4).u32(5); }), k::bad_header,
       "header item type 2 has length 4, expected 2"},
      {"flags of length 2", v3([](builder& t) {
         ex_ver(t, 5);
         t.u16(8).u16(2).u16(0);
       }),
       k::bad_header, "header item type 8 has length 2, expected 4"},
      {"no EX_VER", v3([](builder&) {}), k::unsupported, "unsupported d_version 0"},
      {"d_version 9", v3([](builder& t) { ex_ver(t, 9); }), k::unsupported, "unsupported d_version 9"},
      {"v8 without agg_version", v3([](builder& t) {
         // Gives an agg_method (type 4) but no agg_version (type 3), so the version is reported as
         // 0.
         ex_ver(t, 8);
         t.u16(4).u16(1).u8(1);
       }),
       k::unsupported, "unsupported agg_version 0 (only 2)"},
      {"v8 agg_method 15", v3([](builder& t) {
         // The agg_version is the accepted 2, which leaves the method, one above the highest
         // allowed, as the reason for the refusal.
         ex_ver(t, 8);
         t.u16(3).u16(1).u8(2).u16(4).u16(1).u8(15);
       }),
       k::unsupported, "unsupported agg_method 15 (1 to 14)"},
      {"stream version 1, 100 bytes", v1_short, k::bad_header,
       "input ends inside the stream header (100 of 360 bytes)"},
      {"stream version 1 with d_version 7", v1_v7, k::unsupported,
       "unsupported d_version 7 for stream version 1 (only 1 and 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_bytes(c.data);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.open_error.kind, c.kind);
    EXPECT_EQ(r.open_error.message, c.message);
  }
}

TEST(FtioDamage, ReadErrorInTheHeaderIsNamed) {
  // Opening a directory for reading succeeds, and the first read() on it fails with EISDIR. The
  // descriptor is therefore valid and the failure falls inside the header read.
  const read_result r = read_fd(::open(KAVRO_SOURCE_DIR, O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(r.open_error.kind, ft::error_kind::io);
  EXPECT_EQ(r.open_error.message, "read(): Is a directory");
}

TEST(FtioDamage, UnusualButValidHeadersAreRead) {
  const bytes rec(64, 0x11);
  const std::pair<const char*, bytes> cases[] = {
      {"no padding, D = 14", v3([](builder& t) { ex_ver(t, 5); })},
      {"three pad bytes", v3([](builder& t) {
         // Three bytes are too few for the 4-byte type and length of another item, so they have to
         // be taken as padding.
         ex_ver(t, 5);
         t.zeros(3);
       })},
      {"null and unknown items", v3([](builder& t) {
         // The value of 3 bytes puts EX_VER at an odd offset, so items must be found by their
         // lengths, with no alignment assumed. Another unknown item follows EX_VER, to be skipped
         // there as well.
         t.u16(0).u16(0).u16(0x42).u16(3).zeros(3);
         ex_ver(t, 5);
         t.u16(0x11).u16(6).zeros(6);
       })},
      {"repeated EX_VER, last wins", v3([](builder& t) {
         ex_ver(t, 7);
         ex_ver(t, 5);
       })},
      {"string without its NUL", v3([](builder& t) {
         ex_ver(t, 5);
         t.u16(0x0F).u16(4).u8('h').u8('o').u8('s').u8('t');
       })},
  };
  for (const auto& [what, hdr] : cases) {
    SCOPED_TRACE(what);
    // One record follows each header. It is read whole only if the reader skipped exactly D bytes,
    // so a wrong header length would show in the record count or in the end reason.
    bytes s = hdr;
    s.insert(s.end(), rec.begin(), rec.end());
    const read_result r = read_bytes(s);
    ASSERT_TRUE(r.opened) << r.open_error.message;
    EXPECT_EQ(r.hdr.d_version, 5);
    EXPECT_EQ(r.hdr.size, hdr.size());
    EXPECT_EQ(r.recs.size(), 1u);
    EXPECT_EQ(r.end, ft::end_reason::eof);
  }
  // Index 4 is the row with the unterminated string; a row added before it shifts the index. The
  // name must stop at the item's length, 4, since no NUL ends it.
  EXPECT_EQ(read_bytes(bytes(cases[4].second.begin(), cases[4].second.end())).hdr.cap_hostname, "host");
}

// A compressed v5 stream from the writer, and its records.
struct z_stream_case {
  std::vector<bytes> recs;
  bytes stream;
  std::size_t d = 0;
};
z_stream_case compressed_v5(std::size_t n) {
  z_stream_case c;
  for (std::size_t i = 0; i < n; ++i) {
    bytes r(64);
    // Bytes wrap modulo 256. As 31 is odd, records less than 256 apart differ in every byte, so a
    // lost, repeated or swapped record shows up in the comparison.
    for (std::size_t j = 0; j < 64; ++j) r[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
    c.recs.push_back(r);
  }
  ft::write_options o;
  o.z_level = 6;
  c.stream = write_stream(o, c.recs);
  // Copies the 4-byte header length into a wider integer. This needs d to start at 0 and a
  // little-endian host, where the low bytes come first.
  std::memcpy(&c.d, c.stream.data() + 4, 4);
  return c;
}

TEST(FtioDamage, CompressedStreamCutOrExtendedSaysSo) {
  const z_stream_case z = compressed_v5(20);
  struct cut {
    const char* what;
    bytes data;
    ft::end_reason end;
    std::size_t records;  // -1: any
  };
  // A zlib stream ends in a 4-byte Adler-32 checksum, so cutting 1 to 4 bytes damages the checksum
  // and leaves the compressed records whole.
  auto minus = [&](std::size_t n) { return bytes(z.stream.begin(), z.stream.end() - n); };
  auto plus = [&](const bytes& extra) {
    bytes b = z.stream;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  bytes bad_sum = z.stream;
  // The last byte belongs to the checksum: all the data still inflates, and the mismatch appears
  // at the very end. How many records are handed out before that is left open, hence the -1 in the
  // table.
  bad_sum.back() ^= 0x01;
  bytes header_only(z.stream.begin(), z.stream.begin() + z.d);

  // Records 0-9 deflated and flushed, then the input stops on that record boundary.
  bytes boundary = header_only;
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    bytes in;
    for (int i = 0; i < 10; ++i) in.insert(in.end(), z.recs[i].begin(), z.recs[i].end());
    bytes out(4096);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_SYNC_FLUSH puts out everything taken in so far, up to a byte boundary, but writes no final
    // block and no checksum. The 640 bytes of input therefore inflate to ten whole records with no
    // sign of an end.
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    boundary.insert(boundary.end(), out.begin(), out.end() - zs.avail_out);
    deflateEnd(&zs);
  }
  // The header still announces compression. The first record begins with the bytes 0 and 7, which
  // are not a valid zlib header, so inflating fails before any record comes out.
  bytes not_zlib = header_only;
  for (const auto& r : z.recs) not_zlib.insert(not_zlib.end(), r.begin(), r.end());

  const cut cases[] = {
      {"intact", z.stream, ft::end_reason::eof, 20},
      {"1 byte of the checksum missing", minus(1), ft::end_reason::truncated_compressed, 20},
      {"3 bytes of the checksum missing", minus(3), ft::end_reason::truncated_compressed, 20},
      {"whole checksum missing", minus(4), ft::end_reason::truncated_compressed, 20},
      {"cut on a record boundary", boundary, ft::end_reason::truncated_compressed, 10},
      {"no compressed data at all", header_only, ft::end_reason::truncated_compressed, 0},
      {"wrong checksum", bad_sum, ft::end_reason::corrupt_compressed, std::size_t(-1)},
      {"records stored plain", not_zlib, ft::end_reason::corrupt_compressed, 0},
      {"one byte after the end", plus({0}), ft::end_reason::trailing_data, 20},
      {"two streams joined", plus(bytes(z.stream.begin() + z.d, z.stream.end())), ft::end_reason::trailing_data, 20},
  };
  ft::read_options here;
  here.inflate_ahead = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is read three ways: directly, through a pipe in pieces of 5 bytes, and through the
    // pipe again without inflating ahead. The end reason must not depend on how the input arrives
    // or on where it is inflated.
    for (const read_result& r :
         {read_bytes(c.data), read_through_pipe(c.data, 5), read_through_pipe(c.data, 5, here)}) {
      ASSERT_TRUE(r.opened) << r.open_error.message;
      EXPECT_EQ(r.end, c.end) << r.end_message;
      if (c.records != std::size_t(-1)) {
        ASSERT_EQ(r.recs.size(), c.records);
        for (std::size_t i = 0; i < r.recs.size(); ++i) EXPECT_EQ(r.recs[i], z.recs[i]);
      }
    }
  }
}

TEST(FtioDamage, FinishedHeaderFlowCountIsChecked) {
  const bytes rec(64, 0x22);
  auto stream = [&](std::uint32_t flags, std::uint32_t count, int records) {
    bytes s = v3([&](builder& t) {
      ex_ver(t, 5);
      // Flags (type 8) and flow count (type 0x0A), then two pad bytes, too few to be taken for an
      // item. The header is 8 + 6 + 8 + 8 + 2 = 32 bytes long.
      t.u16(8).u16(4).u32(flags).u16(0x0A).u16(4).u32(count).zeros(2);
    });
    for (int i = 0; i < records; ++i) s.insert(s.end(), rec.begin(), rec.end());
    return s;
  };
  const std::tuple<const char*, bytes, ft::end_reason> cases[] = {
      {"DONE, count 5, 3 records", stream(1, 5, 3), ft::end_reason::count_mismatch},
      {"DONE, count 2, 3 records", stream(1, 2, 3), ft::end_reason::count_mismatch},
      {"DONE, count 3, 3 records", stream(1, 3, 3), ft::end_reason::eof},
      {"not DONE, count 5, 3 records", stream(8, 5, 3), ft::end_reason::eof},
  };
  for (const auto& [what, data, end] : cases) {
    SCOPED_TRACE(what);
    const read_result r = read_bytes(data);
    ASSERT_TRUE(r.opened) << r.open_error.message;
    EXPECT_EQ(r.recs.size(), 3u);
    EXPECT_EQ(r.end, end);
  }
  // The same check on a compressed stream: the writer's count, patched.
  z_stream_case z = compressed_v5(7);
  // Walks the items from the end of the fixed 8 bytes, each step being 4 bytes plus the item's
  // length: an item of length 2 at offset 8 puts the next at 14. The bound keeps the type, the
  // length and a 4-byte value inside the header.
  for (std::size_t p = 8; p + 8 <= z.d;) {
    std::uint16_t t, l;
    std::memcpy(&t, &z.stream[p], 2);
    std::memcpy(&l, &z.stream[p + 2], 2);
    // Changes the low byte of the little-endian count from 7 to 6. The records are untouched, so
    // all seven are still read and the mismatch is found at the end.
    if (t == 0x0A) z.stream[p + 4] = 6;
    p += 4 + l;
  }
  const read_result r = read_bytes(z.stream);
  EXPECT_EQ(r.recs.size(), 7u);
  EXPECT_EQ(r.end, ft::end_reason::count_mismatch);
}

// The old fixed header and 60-byte records, converted to the v1 or v5 layout.
TEST(FtioDamage, StreamVersion1IsConverted) {
  for (bool be : {false, true}) {
    // Both values are accepted: 5 gives the v5 layout, and 0xFFFF is read as d_version 1.
    for (unsigned dv : {5u, 0xFFFFu}) {
      SCOPED_TRACE(testing::Message() << (be ? "big" : "little") << " d_version " << dv);
      builder s{be, {}};
      s.u8(0xCF).u8(0x10).u8(be ? 2 : 1).u8(1).u16(dv).u16(0);
      // Seven words after the first 8 bytes reach offset 36; the 68-byte host name and 256 more
      // bytes complete the fixed 360. The fifth word is the flow count, 2.
      s.u32(1600000000).u32(1600000100).u32(0).u32(0).u32(2).u32(0).u32(0);
      const std::string host = "old-host";
      s.raw(bytes(host.begin(), host.end())).zeros(68 - host.size());
      s.zeros(256);
      // Each record adds up to exactly 60 bytes, and i varies some fields so that the two differ.
      // A field added or dropped here would shift whatever follows it.
      for (std::uint32_t i = 0; i < 2; ++i) {
        s.u32(1600000000 + i)
            .u32(250 + i)  // unix_secs, unix_msecs
            .u32(0x0A000001 + i)
            .u32(0x08080808)  // srcaddr, dstaddr
            .u32(0xC0000201)
            .u16(3)
            .u16(4)  // nexthop, input, output
            .u32(10 + i)
            .u32(1500 + i)  // dPkts, dOctets
            .u32(1000)
            .u32(2000)  // First, Last
            .u16(12345)
            .u16(53)
            .u16(0xABCD)  // ports, pad
            .u8(17)
            .u8(0x10)
            .u8(0x1B)
            .u8(1)
            .u8(2)
            .u8(3)  // prot tos flags retx...
            .u16(64500)
            .u16(65000)
            .u8(8)
            .u8(24)
            .u16(99);  // as, masks, drops
      }
      // Leaves 53 of the second record's 60 bytes: one record is converted, and the end is
      // truncated_record although the header counts 2 flows.
      const bytes data(s.b.begin(), s.b.end() - 7);  // the second record cut short
      const read_result r = read_bytes(data);
      ASSERT_TRUE(r.opened) << r.open_error.message;
      EXPECT_EQ(r.hdr.s_version, 1);
      const bool v5 = dv == 5;
      EXPECT_EQ(r.hdr.d_version, v5 ? 5 : 1);
      EXPECT_EQ(r.layout.d_version, v5 ? 5 : 1);
      EXPECT_TRUE(r.hdr.flags & ft::header_flag::translated);
      EXPECT_EQ(r.hdr.cap_hostname, host);
      EXPECT_EQ(r.hdr.flows_count, 2u);
      EXPECT_EQ(r.hdr.size, 360u);
      ASSERT_EQ(r.recs.size(), 1u);
      EXPECT_EQ(r.end, ft::end_reason::truncated_record);
      ASSERT_EQ(r.recs[0].size(), v5 ? 64u : 60u);
      // Values of the first record, where i is 0. The 250 milliseconds become 250 * 1,000,000 =
      // 250000000 nanoseconds, and fields without a source in the old record, such as exaddr, are
      // expected as 0.
      const std::pair<const char*, std::uint32_t> want[] = {{"unix_secs", 1600000000},
                                                            {"unix_nsecs", 250000000},
                                                            {"sysuptime", 0},
                                                            {"exaddr", 0},
                                                            {"srcaddr", 0x0A000001},
                                                            {"dstaddr", 0x08080808},
                                                            {"nexthop", 0xC0000201},
                                                            {"input", 3},
                                                            {"output", 4},
                                                            {"dpkts", 10},
                                                            {"doctets", 1500},
                                                            {"first", 1000},
                                                            {"last", 2000},
                                                            {"srcport", 12345},
                                                            {"dstport", 53},
                                                            {"prot", 17},
                                                            {"tos", 0x10},
                                                            {"tcp_flags", 0x1B},
                                                            {"engine_type", 0},
                                                            {"engine_id", 0},
                                                            {"src_mask", 8},
                                                            {"dst_mask", 24},
                                                            {"src_as", 64500},
                                                            {"dst_as", 65000}};
      for (auto [name, value] : want) {
        const ft::field_info* f = ft::find_field(name);
        // One table serves both layouts, so a field that the converted layout does not declare is
        // passed over.
        if (!r.layout.declares(ft::bit(f->id))) continue;
        EXPECT_EQ(field_value(r.recs[0], *f, r.layout), value) << name;
      }
    }
  }
}

}  // namespace
