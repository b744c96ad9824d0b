// Intact compressed streams read to their end whatever their length: the place of
// the end marker against the inflater's input reads (256 KiB) and the reader's
// blocks decides whether the inflater still holds the stream's last bits when its
// input buffer runs dry. Each compressed stream is zlib's own compress2() of a
// plain twin's records, as any zlib writer makes it, and must read exactly like
// the twin: from a file, and through a pipe in small, odd-sized writes.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;

void put(bytes& rec, const ft::record_layout& l, ft::field f, std::uint32_t v) {
  const ft::field_info& info = ft::all_fields()[static_cast<std::size_t>(f)];
  if (info.width == 1) {
    rec[l.offset(f)] = static_cast<std::uint8_t>(v);
  } else if (info.width == 2) {
    const auto s = static_cast<std::uint16_t>(v);
    std::memcpy(rec.data() + l.offset(f), &s, 2);
  } else {
    std::memcpy(rec.data() + l.offset(f), &v, 4);
  }
}

// Flows as a billing collector sees them: a few thousand local addresses talking to
// one remote one, random counts, three exporters with four interfaces each. They
// compress to some 16 bytes a record, so a few thousand records move the end by
// kilobytes.
std::vector<bytes> collector_records(std::size_t n) {
  const ft::record_layout& l = layout_of(5);
  std::mt19937 gen(1650);  // any fixed start: the sweep is about lengths, not values
  std::vector<bytes> recs(n, bytes(l.size));
  for (bytes& r : recs) {
    const std::uint32_t local = 0x0A000001u + static_cast<std::uint32_t>(gen() % 3001);
    const bool out = gen() % 2 == 0;
    put(r, l, ft::field::srcaddr, out ? local : 0x08080808u);
    put(r, l, ft::field::dstaddr, out ? 0x08080808u : local);
    put(r, l, ft::field::dpkts, static_cast<std::uint32_t>(gen() % 10000));
    put(r, l, ft::field::doctets, static_cast<std::uint32_t>(gen()));
    put(r, l, ft::field::exaddr, 0xC0000201u + static_cast<std::uint32_t>(gen() % 3));
    put(r, l, ft::field::input, static_cast<std::uint32_t>(gen() % 4));
    put(r, l, ft::field::output, static_cast<std::uint32_t>(gen() % 4));
  }
  return recs;
}

struct twins {
  bytes plain, compressed;
};

// The plain stream of the first n records, and the same stream compressed: the
// writer's header of a compressed stream (the same length as the plain one's, and
// the same at every level) in front of compress2() of the plain stream's records.
twins make_twins(const std::vector<bytes>& all, std::size_t n, int level) {
  const std::vector<bytes> recs(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  twins t;
  t.plain = write_stream({}, recs);
  ft::write_options z;
  z.z_level = 1;  // only its header is kept
  const bytes written = write_stream(z, recs);
  const std::size_t head = t.plain.size() - n * layout_of(5).size;
  uLongf len = compressBound(static_cast<uLong>(n * layout_of(5).size));
  t.compressed.assign(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(head));
  t.compressed.resize(head + len);
  if (compress2(t.compressed.data() + head, &len, t.plain.data() + head, static_cast<uLong>(t.plain.size() - head),
                level) != Z_OK)
    ADD_FAILURE() << "compress2";
  t.compressed.resize(head + len);
  EXPECT_EQ(written[head], 0x78) << "the compressed header is not as long as the plain one";
  return t;
}

class CompressedStreamEnd : public ::testing::TestWithParam<int> {};

// For each level, record counts whose compressed length runs from just below to
// some 10 KiB past each of 256 KiB, 512 KiB and 768 KiB (the inflater's reads),
// in steps that move the end marker across the reader's blocks too.
TEST_P(CompressedStreamEnd, IntactStreamsStraddlingTheBufferSizesReadWhole) {
  const int level = GetParam();
  const std::vector<bytes> all = collector_records(60000);
  const twins probe = make_twins(all, 20000, level);
  const double per_record = static_cast<double>(probe.compressed.size()) / 20000.0;
  int straddled = 0;
  for (std::size_t boundary : {std::size_t{256} << 10, std::size_t{512} << 10, std::size_t{768} << 10}) {
    for (int step = 0; step < 8; ++step) {
      const double target = static_cast<double>(boundary) - 1024.0 + 1400.0 * step;
      const auto n = std::min(all.size(), static_cast<std::size_t>(target / per_record));
      const twins t = make_twins(all, n, level);
      if (t.compressed.size() > boundary) ++straddled;
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << n << " records, " << t.compressed.size()
                                      << " bytes compressed");
      const read_result plain = read_bytes(t.plain);
      ASSERT_EQ(plain.end, ft::end_reason::eof);
      ASSERT_EQ(plain.recs.size(), n);
      const read_result file = read_bytes(t.compressed);
      EXPECT_EQ(file.end, ft::end_reason::eof) << file.end_message;
      expect_same_reading(file, plain);
      // Through a pipe every read ends somewhere else; one piece size per step.
      const std::size_t piece = step % 3 == 0 ? 4093 : step % 3 == 1 ? 65537 : 977;
      const read_result piped = read_through_pipe(t.compressed, piece);
      EXPECT_EQ(piped.end, ft::end_reason::eof) << piped.end_message << " (writes of " << piece << ")";
      expect_same_reading(piped, plain);
    }
  }
  EXPECT_GE(straddled, 12) << "the sweep no longer reaches past the buffer sizes";
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressedStreamEnd, ::testing::Range(1, 10));

}  // namespace
