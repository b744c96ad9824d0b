// Reading real flow-tools streams: every fixture stream, field by field against
// flow-export's CSV dump of it; the damaged fixtures; reading through a pipe.
#include <algorithm>
#include <fstream>
#include <utility>
#include <sstream>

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
  ASSERT_TRUE(std::getline(csv, line)) << csv_path;
  ASSERT_EQ(line.rfind("#:", 0), 0u);
  const std::vector<std::string> names = split(line.substr(2));
  ft::fts3rec_offsets o;
  ASSERT_EQ(ft::fts3rec_compute_offsets(&o, &r.ver), 0);
  const bool v6 = r.ver.d_version == 6;
  const bool marked_swapped = r.ver.d_version == 8 && r.ver.agg_method >= 6 && r.ver.agg_method <= 8;

  // Column -> field, undoing flow-export's two mislabellings.
  std::vector<const ft::ft_field_desc*> cols;
  bool seen_nexthop = false;
  for (std::string n : names) {
    if (n == "srcaddr_u32") n = "srcaddr";
    else if (n == "dstaddr_u32") n = "dstaddr";
    else if (v6 && n == "nexthop" && std::exchange(seen_nexthop, true)) n = "peer_nexthop";
    else if (marked_swapped && n == "marked_tos") n = "extra_pkts";
    else if (marked_swapped && n == "extra_pkts") n = "marked_tos";
    const ft::ft_field_desc* f = field_named(n);
    ASSERT_NE(f, nullptr) << "column " << n;
    ASSERT_EQ(ft::ftio_rec_size(&r.ver) > 0, true);
    EXPECT_TRUE((o.xfields & f->xfield) != 0) << "column " << n << " not in the format";
    cols.push_back(f);
  }
  std::size_t row = 0;
  while (std::getline(csv, line)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(row, r.recs.size()) << "more CSV rows than records";
    const std::vector<std::string> cells = split(line);
    ASSERT_EQ(cells.size(), cols.size()) << "row " << row;
    for (std::size_t j = 0; j < cols.size(); ++j)
      EXPECT_EQ(field_value(r.recs[row], *cols[j], o), parse_value(cells[j]))
          << "row " << row << " field " << names[j];
    ++row;
  }
  EXPECT_EQ(row, r.recs.size()) << "records without a CSV row";
}

TEST(FtioRead, EveryFixtureStreamMatchesItsCsvAndEndsCleanly) {
  FTIO_NEED_FIXTURES();
  int streams = 0;
  for (const char* dir : {"crafted", "gen", "empty", "bigendian"}) {
    for (const auto& e : fs::directory_iterator(fixture(dir))) {
      const fs::path p = e.path();
      if (p.extension() != ".ft") continue;
      SCOPED_TRACE(p.string());
      const read_result r = read_path(p);
      ASSERT_EQ(r.init, 0) << r.init_err;
      EXPECT_EQ(r.end, ft::ftio_end::eof) << ft::ftio_end_message(r.end);
      // The s390x streams' CSVs (not the *.x86-reader.csv ones) hold the true values.
      fs::path csv = p;
      csv.replace_extension(".records.csv");
      expect_records_match_csv(r, csv);
      ++streams;
    }
  }
  EXPECT_GT(streams, 40);
}

TEST(FtioRead, FinishedHeaderIsDecoded) {
  FTIO_NEED_FIXTURES();
  const read_result r = read_path(fixture("crafted/basic-v5.complete.z6.ft"));
  ASSERT_EQ(r.init, 0);
  EXPECT_EQ(r.hdr.flags & (ft::FT_HEADER_FLAG_DONE | ft::FT_HEADER_FLAG_COMPRESS),
            ft::FT_HEADER_FLAG_DONE | ft::FT_HEADER_FLAG_COMPRESS);
  EXPECT_EQ(r.hdr.flows_count, 20u);
  EXPECT_EQ(r.hdr.cap_hostname, "flow-import");
  EXPECT_EQ(r.hdr.comments, "flow-import");
  EXPECT_EQ(r.hdr.header_size, 96u);
  EXPECT_EQ(r.ver.s_version, 3);
  EXPECT_EQ(r.recs.size(), 20u);
}

struct broken_case {
  const char* file;
  bool init_ok;
  ft::ftio_end end;
  std::size_t records;  // intact records delivered
  bool compare_csv;     // the CSV holds exactly the intact records
  const char* init_msg;
};

TEST(FtioRead, DamagedFixturesStopWithTheirReason) {
  FTIO_NEED_FIXTURES();
  const broken_case cases[] = {
      {"cut-midrecord-v5.z0.ft", true, ft::ftio_end::truncated_record, 500, true, ""},
      {"cut-midzlib-v5.z6.ft", true, ft::ftio_end::zlib_truncated, 491, true, ""},
      {"flipped-zlib-v5.z6.ft", true, ft::ftio_end::zlib_corrupt, 0, false, ""},
      {"trailing-garbage-v5.z6.ft", true, ft::ftio_end::trailing_data, 20, true, ""},
      {"badmagic-v5.z0.ft", false, ft::ftio_end::reading, 0, false, "bad magic number"},
      {"cut-inheader-top-v5.z0.ft", false, ft::ftio_end::reading, 0, false, "header length field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = fixture(std::string("broken/") + c.file);
    // Through a pipe too: a trailing-data stream on standard input must not hang.
    for (const read_result& r : {read_path(p), read_through_pipe(file_bytes(p), 4096)}) {
      if (!c.init_ok) {
        EXPECT_LT(r.init, 0);
        EXPECT_NE(r.init_err.find(c.init_msg), std::string::npos) << r.init_err;
        EXPECT_EQ(std::count(r.init_err.begin(), r.init_err.end(), '\n'), 1) << r.init_err;
        EXPECT_EQ(r.init_err.rfind("kavro_flow: ", 0), 0u) << r.init_err;
        continue;
      }
      ASSERT_EQ(r.init, 0) << r.init_err;
      EXPECT_EQ(r.end, c.end) << ft::ftio_end_message(r.end);
      if (c.compare_csv) {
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
  FTIO_NEED_FIXTURES();
  for (const char* f : {"gen/gen-v5.z0.ft", "gen/gen-v5.z6.ft", "gen/gen-v1.z0.ft",
                        "bigendian/s390x-basic-v5.z6.ft", "bigendian/s390x-basic-v1005.z0.ft"}) {
    SCOPED_TRACE(f);
    const read_result whole = read_path(fixture(f));
    for (std::size_t piece : {1, 7, 61, 4096}) {
      const read_result piped = read_through_pipe(file_bytes(fixture(f)), piece);
      EXPECT_EQ(piped.end, ft::ftio_end::eof);
      EXPECT_EQ(piped.recs, whole.recs) << "piece " << piece;
    }
  }
}

TEST(FtioRead, OffsetsAndXfieldsAgree) {
  // Every format's layout gives an offset exactly to the fields of its xfield set
  // (8.10 also has input and output, which flow-tools leaves out of its set), each
  // field inside the record and no two fields overlapping.
  const std::pair<std::uint16_t, std::uint8_t> formats[] = {
      {1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5},
      {8, 6}, {8, 7}, {8, 8}, {8, 9}, {8, 10}, {8, 11}, {8, 12}, {8, 13}, {8, 14}};
  for (auto [dv, am] : formats) {
    SCOPED_TRACE(testing::Message() << dv << "." << int(am));
    ft::ftver v;
    v.s_version = 3;
    v.d_version = dv;
    v.agg_version = dv == 8 ? 2 : 0;
    v.agg_method = am;
    ft::fts3rec_offsets o;
    for (const auto& f : ft::ft_fields()) o.*(f.member) = 0xFFFF;
    ASSERT_EQ(ft::fts3rec_compute_offsets(&o, &v), 0);
    const std::size_t size = ft::ftio_rec_size(&v);
    std::vector<int> owner(size, -1);
    std::uint64_t have = 0;
    for (const auto& f : ft::ft_fields()) {
      const std::uint16_t off = o.*(f.member);
      if (off == 0xFFFF) continue;
      have |= f.xfield;
      ASSERT_LE(off + f.width, static_cast<int>(size)) << f.name;
      for (int b = 0; b < f.width; ++b) {
        EXPECT_EQ(owner[off + b], -1) << f.name << " overlaps";
        owner[off + b] = 1;
      }
    }
    const std::uint64_t extra = (dv == 8 && am == 10) ? ft::FT_XFIELD_INPUT | ft::FT_XFIELD_OUTPUT : 0;
    EXPECT_EQ(have, o.xfields | extra);
  }
  ft::ftver bad;
  bad.d_version = 9;
  ft::fts3rec_offsets o;
  EXPECT_EQ(ft::fts3rec_compute_offsets(&o, &bad), -1);
  EXPECT_EQ(o.xfields, ~std::uint64_t{0});
  EXPECT_EQ(ft::ftio_rec_size(&bad), 0u);
}

TEST(FtioRead, CheckXfieldOnTheFilterMask) {
  FTIO_NEED_FIXTURES();
  const std::uint64_t need = 0x383060;  // octets, packets, addresses, ports, protocol
  const std::pair<const char*, int> cases[] = {
      {"crafted/basic-v5.z0.ft", 0}, {"crafted/basic-v8.8.z0.ft", 0},
      {"crafted/basic-v8.14.z0.ft", 0}, {"crafted/basic-v8.12.z0.ft", -1},
      {"crafted/basic-v8.1.z0.ft", -1}};
  for (auto [file, want] : cases) {
    const int fd = ::open(fixture(file).c_str(), O_RDONLY);
    ft::ftio io;
    ASSERT_EQ(ft::ftio_init(&io, fd, ft::FT_IO_FLAG_READ), 0);
    EXPECT_EQ(ft::ftio_check_xfield(&io, need), want) << file;
    EXPECT_EQ(ft::ftio_check_xfield(&io, 0), 0);
    EXPECT_EQ(ft::ftio_close(&io), 0);
  }
}

}  // namespace
