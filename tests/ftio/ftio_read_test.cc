// Reading real flow-tools streams: every fixture stream, field by field against
// flow-export's CSV dump of it; the damaged fixtures; reading through a pipe.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;
namespace fs = std::filesystem;

std::uint32_t parse_value(const std::string& s) {
  if (s.find('.') == std::string::npos) return static_cast<std::uint32_t>(std::stoul(s));
  std::uint32_t v = 0;
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, '.')) v = (v << 8) | static_cast<std::uint32_t>(std::stoul(part));
  return v;
}

// Cuts at every comma, with no quoting rules. An empty cell in the middle is kept ("1,,2" gives
// three cells), but getline yields nothing after a final comma, so "1,2," gives two.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) out.push_back(cell);
  return out;
}

// Compares the records with the CSV next to the stream; `limit` rows at most.
void expect_records_match_csv(const read_result& r, const fs::path& csv_path) {
  std::ifstream csv(csv_path);
  std::string line;
  // A missing or empty CSV stops here. The ASSERT macros leave only this helper, so the calling
  // test goes on with its next stream.
  ASSERT_TRUE(std::getline(csv, line)) << csv_path;
  // rfind from position 0 can match only at the start of the line; the two characters checked are
  // the ones substr(2) drops below.
  ASSERT_EQ(line.rfind("#:", 0), 0u);
  const std::vector<std::string> names = split(line.substr(2));
  const ft::record_layout& l = r.layout;
  const bool v6 = l.d_version == 6;
  // In 8.6, 8.7 and 8.8 the CSV headings of marked_tos and extra_pkts are exchanged; other layouts
  // keep theirs.
  const bool marked_swapped = l.d_version == 8 && l.agg_method >= 6 && l.agg_method <= 8;

  // Column -> field, undoing flow-export's two mislabellings.
  std::vector<const ft::field_info*> cols;
  // In version 6 the heading nexthop stands twice. std::exchange returns the old value, so the
  // first one sees false and stays nexthop, and the second sees true and becomes peer_nexthop.
  bool seen_nexthop = false;
  // A copy is renamed, so names keeps the CSV's own headings for failure messages. The else-if
  // chain renames each heading once at most; separate ifs would turn marked_tos into extra_pkts
  // and back again.
  for (std::string n : names) {
    if (n == "srcaddr_u32")
      n = "srcaddr";
    else if (n == "dstaddr_u32")
      n = "dstaddr";
    else if (v6 && n == "nexthop" && std::exchange(seen_nexthop, true))
      n = "peer_nexthop";
    else if (marked_swapped && n == "marked_tos")
      n = "extra_pkts";
    else if (marked_swapped && n == "extra_pkts")
      n = "marked_tos";
    const ft::field_info* f = ft::find_field(n);
    ASSERT_NE(f, nullptr) << "column " << n;
    // Asks for declared fields, which is stricter than held ones: an input column in an 8.10 CSV
    // would fail here although the record has room for it.
    EXPECT_TRUE(l.declares(ft::bit(f->id))) << "column " << n << " not in the format";
    cols.push_back(f);
  }
  std::size_t row = 0;
  while (std::getline(csv, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Must stop before recs[row] is read past its end.
    ASSERT_LT(row, r.recs.size()) << "more CSV rows than records";
    const std::vector<std::string> cells = split(line);
    ASSERT_EQ(cells.size(), cols.size()) << "row " << row;
    for (std::size_t j = 0; j < cols.size(); ++j)
      EXPECT_EQ(field_value(r.recs[row], *cols[j], l), parse_value(cells[j])) << "row " << row << " field " << names[j];
    ++row;
  }
  // The check in the loop catches surplus CSV rows, this one surplus records: 500 records against
  // 499 rows leaves row at 499.
  EXPECT_EQ(row, r.recs.size()) << "records without a CSV row";
}

TEST(FtioRead, EveryFixtureStreamMatchesItsCsvAndEndsCleanly) {
  KAVRO_NEED_FIXTURES();
  int streams = 0;
  for (const char* dir : {"crafted", "gen", "empty", "bigendian"}) {
    for (const auto& e : fs::directory_iterator(fixture(dir))) {
      const fs::path p = e.path();
      // extension() sees only the last suffix, so a name ending in .z0.ft is taken and one ending
      // in .records.csv is passed over.
      if (p.extension() != ".ft") continue;
      SCOPED_TRACE(p.string());
      const read_result r = read_path(p);
      ASSERT_TRUE(r.opened) << r.open_error.message;
      EXPECT_EQ(r.end, ft::end_reason::eof) << r.end_message;
      // The s390x streams' CSVs (not the *.x86-reader.csv ones) hold the true values.
      fs::path csv = p;
      // Only the last suffix is replaced: basic-v5.z0.ft leads to basic-v5.z0.records.csv.
      csv.replace_extension(".records.csv");
      expect_records_match_csv(r, csv);
      ++streams;
    }
  }
  // Without a lower bound the test would pass on directories that hold no .ft files.
  EXPECT_GT(streams, 40);
}

TEST(FtioRead, FinishedHeaderIsDecoded) {
  KAVRO_NEED_FIXTURES();
  const read_result r = read_path(fixture("crafted/basic-v5.complete.z6.ft"));
  ASSERT_TRUE(r.opened);
  // Masked to two bits, so other flags in the header do not matter here.
  EXPECT_EQ(r.hdr.flags & (ft::header_flag::done | ft::header_flag::compressed),
            ft::header_flag::done | ft::header_flag::compressed);
  EXPECT_TRUE(r.hdr.compressed());
  EXPECT_TRUE(r.hdr.counted());
  EXPECT_EQ(r.hdr.flows_count, 20u);
  EXPECT_EQ(r.hdr.cap_hostname, "flow-import");
  EXPECT_EQ(r.hdr.comments, "flow-import");
  EXPECT_EQ(r.hdr.size, 96u);
  EXPECT_EQ(r.hdr.s_version, 3);
  EXPECT_EQ(r.hdr.byte_order, ft::byte_order::little);
  EXPECT_EQ(r.recs.size(), 20u);
}

// One damaged file and what reading it must give. If opens is false, only open_msg is compared; if
// compare_csv is false, records is not compared and the count is merely bounded.
struct broken_case {
  const char* file;
  bool opens;
  ft::end_reason end;
  std::size_t records;  // intact records delivered
  bool compare_csv;     // the CSV holds exactly the intact records
  const char* open_msg;
};

TEST(FtioRead, DamagedFixturesStopWithTheirReason) {
  KAVRO_NEED_FIXTURES();
  const broken_case cases[] = {
      {"cut-midrecord-v5.z0.ft", true, ft::end_reason::truncated_record, 500, true, ""},
      {"cut-midzlib-v5.z6.ft", true, ft::end_reason::truncated_compressed, 491, true, ""},
      {"flipped-zlib-v5.z6.ft", true, ft::end_reason::corrupt_compressed, 0, false, ""},
      {"trailing-garbage-v5.z6.ft", true, ft::end_reason::trailing_data, 20, true, ""},
      {"badmagic-v5.z0.ft", false, ft::end_reason::reading, 0, false, "bad magic number (not a flow-tools stream)"},
      {"cut-inheader-top-v5.z0.ft", false, ft::end_reason::reading, 0, false,
       "input ends inside the header length field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = fixture(std::string("broken/") + c.file);
    // Through a pipe too: a trailing-data stream on standard input must not hang.
    for (const read_result& r : {read_path(p), read_through_pipe(file_bytes(p), 4096)}) {
      if (!c.opens) {
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.open_error.kind, ft::error_kind::bad_header);
        EXPECT_EQ(r.open_error.message, c.open_msg);
        // Goes on to the other way of reading the same file, not to the next case.
        continue;
      }
      ASSERT_TRUE(r.opened) << r.open_error.message;
      EXPECT_EQ(r.end, c.end) << r.end_message;
      EXPECT_EQ(r.end_message, ft::describe(c.end));
      if (c.compare_csv) {
        // Pins the count by itself, as the CSV comparison alone would accept a stream and a CSV
        // that are both short.
        EXPECT_EQ(r.recs.size(), c.records);
        fs::path csv = p;
        csv.replace_extension(".records.csv");
        expect_records_match_csv(r, csv);
      } else {
        EXPECT_LT(r.recs.size(), 1000u) << "records from a corrupt stretch were handed out";
      }
    }
  }
}

TEST(FtioRead, PipeInSmallPiecesGivesTheSameRecords) {
  KAVRO_NEED_FIXTURES();
  for (const char* f : {"gen/gen-v5.z0.ft", "gen/gen-v5.z6.ft", "gen/gen-v1.z0.ft", "bigendian/s390x-basic-v5.z6.ft",
                        "bigendian/s390x-basic-v1005.z0.ft"}) {
    SCOPED_TRACE(f);
    // The baseline has already been read with and without the inflating thread, and the two
    // readings compared, inside read_path.
    const read_result whole = read_path(fixture(f));
    // With pieces this small, a read can end inside the header, a record or a compressed block,
    // and the reader has to join the parts.
    for (std::size_t piece : {1, 7, 61, 4096}) {
      const read_result piped = read_through_pipe(file_bytes(fixture(f)), piece);
      EXPECT_EQ(piped.end, ft::end_reason::eof);
      EXPECT_EQ(piped.recs, whole.recs) << "piece " << piece;
      ft::read_options here;
      here.inflate_ahead = false;
      const read_result piped_here = read_through_pipe(file_bytes(fixture(f)), piece, here);
      EXPECT_EQ(piped_here.end, ft::end_reason::eof);
      EXPECT_EQ(piped_here.recs, whole.recs) << "piece " << piece << ", inflated here";
    }
  }
}

TEST(FtioRead, EveryLayoutPlacesItsDeclaredFieldsInsideTheRecordApart) {
  // Every format's layout gives an offset exactly to the fields it declares (8.10
  // also holds input and output, which it does not declare), each field inside
  // the record and no two fields overlapping.
  const std::pair<std::uint16_t, std::uint8_t> formats[] = {
      {1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1},  {8, 2},  {8, 3},  {8, 4}, {8, 5},
      {8, 6}, {8, 7}, {8, 8}, {8, 9}, {8, 10},   {8, 11}, {8, 12}, {8, 13}, {8, 14}};
  for (auto [dv, am] : formats) {
    SCOPED_TRACE(testing::Message() << dv << "." << int(am));
    const ft::record_layout* l = ft::find_layout(dv, am);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->d_version, dv);
    EXPECT_EQ(l->agg_method, am);
    EXPECT_LE(l->size, ft::max_record_size);
    // One slot per record byte, -1 while free. A 4-byte field at offset 12 claims slots 12 to 15,
    // so a second field touching any of them finds a 1.
    std::vector<int> owner(l->size, -1);
    ft::field_set have = 0;
    for (const auto& f : ft::all_fields()) {
      if (!l->holds(f.id)) continue;
      have |= ft::bit(f.id);
      const std::size_t off = l->offset(f.id);
      // Has to be fatal, since the loop below indexes owner with these offsets.
      ASSERT_LE(off + f.width, l->size) << f.name;
      for (int b = 0; b < f.width; ++b) {
        EXPECT_EQ(owner[off + b], -1) << f.name << " overlaps";
        owner[off + b] = 1;
      }
    }
    const ft::field_set extra = (dv == 8 && am == 10) ? ft::fields_of({ft::field::input, ft::field::output}) : 0;
    // Equality works both ways: a declared field without a place fails, and so does a placed field
    // that is not declared.
    EXPECT_EQ(have, l->fields | extra);
  }
}

TEST(FtioRead, UnknownFormatsHaveNoLayout) {
  EXPECT_EQ(ft::find_layout(9), nullptr);
  // Aggregation methods run from 1 to 14, so 15 and 0 are the values just outside.
  EXPECT_EQ(ft::find_layout(8, 15), nullptr);
  EXPECT_EQ(ft::find_layout(8, 0), nullptr);
}

TEST(FtioRead, FieldsAreFoundByIdAndNameWithTheirWidthsAndFilterBits) {
  ASSERT_EQ(ft::all_fields().size(), ft::field_count);
  for (std::size_t i = 0; i < ft::field_count; ++i) {
    const ft::field_info& f = ft::all_fields()[i];
    EXPECT_EQ(static_cast<std::size_t>(f.id), i);
    // Compares addresses, so two entries sharing a name would fail: the lookup can return only one
    // of them.
    EXPECT_EQ(ft::find_field(f.name), &f);
    EXPECT_TRUE(f.width == 1 || f.width == 2 || f.width == 4) << f.name;
  }
  EXPECT_EQ(ft::find_field("octets"), nullptr);
  EXPECT_EQ(ft::bit(ft::field::srcaddr), 0x1000u);
  // This is bit 35, so a field_set needs more than 32 bits.
  EXPECT_EQ(ft::bit(ft::field::dst_tag), 0x800000000u);
  // Seven fields give seven bits: 5 and 6, 12 and 13, and 19 to 21.
  EXPECT_EQ(ft::fields_of({ft::field::dpkts, ft::field::doctets, ft::field::srcaddr, ft::field::dstaddr,
                           ft::field::srcport, ft::field::dstport, ft::field::prot}),
            0x383060u);
}

TEST(FtioRead, HasFieldsTellsWhetherTheFormatHoldsEveryFieldAsked) {
  KAVRO_NEED_FIXTURES();
  const ft::field_set need = 0x383060;  // octets, packets, addresses, ports, protocol
  const std::pair<const char*, bool> cases[] = {{"crafted/basic-v5.z0.ft", true},
                                                {"crafted/basic-v8.8.z0.ft", true},
                                                {"crafted/basic-v8.14.z0.ft", true},
                                                {"crafted/basic-v8.12.z0.ft", false},
                                                {"crafted/basic-v8.1.z0.ft", false}};
  for (auto [file, want] : cases) {
    ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(::open(fixture(file).c_str(), O_RDONLY)));
    ASSERT_TRUE(rd.ok()) << file;
    EXPECT_EQ(rd->has_fields(need), want) << file;
    // The empty set asks for nothing, so even formats that fail the check above must answer true.
    EXPECT_TRUE(rd->has_fields(0));
  }
}

}  // namespace
