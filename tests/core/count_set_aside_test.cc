// Counting that sets damaged files aside (count_options::set_aside_damaged): the
// count of the rest is exactly that of the rest named alone, in addresses and
// their order, sums, flows and journal records, however many threads read the
// files and in how many pieces; without it, the first damaged file fails the
// count as it always did.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/count/count_inputs.h"
#include "core/inputs/count_plan.h"
#include "run_cmd.h"
#include "stream_records.h"

namespace {

namespace fs = std::filesystem;
using kavro::input_fate;

// n version-5 records from local addresses drawn from a pool all the files share,
// so that a damaged file's records would land on the others' addresses.
std::vector<std::vector<std::uint8_t>> records(std::uint64_t n, std::uint32_t series) {
  const ft::record_layout& l = *ft::find_layout(5);
  std::independent_bits_engine<std::mt19937, 32, std::uint32_t> rng(series);
  std::vector<std::vector<std::uint8_t>> all;
  all.reserve(n);
  const auto put = [&](std::vector<std::uint8_t>& r, ft::field f, std::uint32_t v) {
    std::memcpy(&r[l.offset(f)], &v, 4);
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> r(l.size);
    put(r, ft::field::srcaddr, 0x0A000000u + rng() % 500);
    put(r, ft::field::dstaddr, 0x08080808u);
    put(r, ft::field::doctets, rng() % 100000);
    put(r, ft::field::dpkts, 1 + rng() % 50);
    put(r, ft::field::unix_secs, 1551780000u + static_cast<std::uint32_t>(i % 3600));
    all.push_back(std::move(r));
  }
  return all;
}

fs::path write(const fs::path& p, std::uint64_t n, std::uint32_t series, int z_level = 0) {
  ft::write_options o;
  o.z_level = z_level;
  test_support::write_stream_file(p, o, records(n, series));
  return p;
}

// The file cut `bytes` short: inside a record, or inside the compressed data.
fs::path cut(const fs::path& p, std::uintmax_t bytes) {
  fs::resize_file(p, fs::file_size(p) - bytes);
  return p;
}

kavro::result<kavro::counted_inputs> count(const std::vector<fs::path>& paths, unsigned threads, bool set_aside) {
  kavro::input_list inputs;
  for (const fs::path& p : paths) inputs.files.push_back({p.string(), false});
  kavro::count_options o;
  o.threads = threads;
  o.min_split_bytes = 0;  // every plain file big enough is read in ranges
  o.journal = true;
  o.set_aside_damaged = set_aside;
  return kavro::count_inputs(inputs, kavro::unique_fd(), kavro::local_networks(), o);
}

void expect_same_count(const kavro::counted_inputs& got, const kavro::counted_inputs& want) {
  ASSERT_EQ(got.nodes.size(), want.nodes.size());
  for (std::size_t i = 0; i < got.nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.nodes[i].ip, want.nodes[i].ip);
    EXPECT_EQ(got.nodes[i].octets, want.nodes[i].octets);
    EXPECT_EQ(got.nodes[i].packets, want.nodes[i].packets);
  }
  EXPECT_EQ(got.flows_read, want.flows_read);
  EXPECT_EQ(got.flows_counted, want.flows_counted);
  EXPECT_EQ(got.files_read, want.files_read);
  ASSERT_EQ(got.loads.size(), want.loads.size());
  for (std::size_t i = 0; i < got.loads.size(); ++i) {
    EXPECT_EQ(got.loads[i].file, want.loads[i].file);
    EXPECT_EQ(got.loads[i].identity, want.loads[i].identity);
    EXPECT_EQ(got.loads[i].flows, want.loads[i].flows);
    EXPECT_EQ(got.loads[i].octets, want.loads[i].octets);
  }
}

TEST(CountSetAside, DamagedFilesCountForNothingHoweverTheyWereRead) {
  test_support::temp_dir dir;
  // Big enough to be read in ranges by several threads: the cut one's first ranges
  // are counted whole before its last finds the cut.
  const std::uint64_t big = 3 * kavro::chunk_records + 123;
  const fs::path a = write(dir / "a.ft", 5000, 1);
  const fs::path big_cut = cut(write(dir / "big-cut.ft", big, 2), 17);
  const fs::path b = write(dir / "b.ft", big, 3);
  const fs::path z_cut = cut(write(dir / "z-cut.ft", 20000, 4, 6), 100);
  const fs::path text = dir / "notes.txt";
  test_support::write_file(text, "not a stream\n");
  const fs::path c = write(dir / "c.ft", 7000, 5, 6);
  const std::vector<fs::path> all = {a, big_cut, b, z_cut, text, c};
  const std::vector<fs::path> good = {a, b, c};
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const kavro::result<kavro::counted_inputs> want = count(good, threads, false);
    ASSERT_TRUE(want) << want.error().message;
    const kavro::result<kavro::counted_inputs> got = count(all, threads, true);
    ASSERT_TRUE(got) << got.error().message;
    expect_same_count(*got, *want);
    EXPECT_EQ(got->fates, (std::vector<input_fate>{input_fate::read, input_fate::damaged, input_fate::read,
                                                   input_fate::damaged, input_fate::damaged, input_fate::read}));
    ASSERT_EQ(got->damaged.size(), 3u);
    EXPECT_EQ(got->damaged[0].input, 1u);
    EXPECT_EQ(got->damaged[0].why.message.rfind(big_cut.string() + ": ", 0), 0u) << got->damaged[0].why.message;
    EXPECT_EQ(got->damaged[1].why.message,
              z_cut.string() + ": compressed stream ends before its end marker and checksum (input cut short)");
    EXPECT_EQ(got->damaged[2].why.message,
              text.string() + ": bad magic number (not a flow-tools stream); ftio_init(): failed");

    // Without it the first damaged file fails the count, as it always has.
    const kavro::result<kavro::counted_inputs> failed = count(all, threads, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, kavro::failure_kind::damaged);
    EXPECT_EQ(failed.error().message.rfind(big_cut.string() + ": ", 0), 0u);
  }
}

TEST(CountSetAside, OnlyDamageIsSetAside) {
  test_support::temp_dir dir;
  const fs::path a = write(dir / "a.ft", 100, 1);
  const fs::path text = dir / "notes.txt";
  test_support::write_file(text, "not a stream\n");
  // A file that is not there is not damaged: it fails the count, also after a damaged one.
  const kavro::result<kavro::counted_inputs> missing = count({text, a, dir / "missing.ft"}, 2, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kavro::failure_kind::input);
  EXPECT_EQ(missing.error().message, (dir / "missing.ft").string() + ": No such file or directory");
  // Every file damaged: a count of nothing.
  const kavro::result<kavro::counted_inputs> none = count({text}, 2, true);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->files_read, 0u);
  EXPECT_TRUE(none->nodes.empty());
  EXPECT_TRUE(none->loads.empty());
  EXPECT_EQ(none->fates, std::vector<input_fate>{input_fate::damaged});
}

}  // namespace
