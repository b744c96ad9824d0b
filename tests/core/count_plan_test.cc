// Planning the counting's pieces from what is known of the inputs, and looking at
// the inputs to know it.
#include "core/inputs/count_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/inputs/input_streams.h"
#include "ftio/writer.h"
#include "run_cmd.h"

namespace {

using kavro::input_facts;
using kavro::piece;

constexpr std::uint64_t c = kavro::chunk_records;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A regular file of `records` records of a plain stream, at least 16 MiB.
input_facts plain(std::uint64_t records) { return {true, 64 * mib, records}; }

struct plan_case {
  const char* name;
  unsigned threads;
  std::vector<input_facts> facts;
  bool listing_failed;
  std::vector<piece> want;
};

TEST(CountPlan, EachKindOfInputIsCutOrReadWholeByItsRule) {
  const input_facts compressed{true, 64 * mib, 0};  // also a file whose header could not be read
  const input_facts small{true, mib, 0};
  const input_facts pipe{false, 0, 0};
  const plan_case cases[] = {
      {"one thread reads every input whole", 1, {plain(100 * c)}, false, {piece::whole(0)}},
      {"ranges start at multiples of a chunk; the last reads to the end",
       2,
       {plain(10 * c + 5)},
       false,
       {piece::range(0, 0, 3 * c), piece::range(0, 3 * c, 3 * c), piece::range(0, 6 * c, 3 * c),
        piece::range(0, 9 * c, std::nullopt)}},
      {"at most four ranges a thread",
       2,
       {plain(100 * c)},
       false,
       {piece::range(0, 0, 13 * c), piece::range(0, 13 * c, 13 * c), piece::range(0, 26 * c, 13 * c),
        piece::range(0, 39 * c, 13 * c), piece::range(0, 52 * c, 13 * c), piece::range(0, 65 * c, 13 * c),
        piece::range(0, 78 * c, 13 * c), piece::range(0, 91 * c, std::nullopt)}},
      {"two chunks make one range, fewer are read whole",
       4,
       {plain(2 * c), plain(2 * c - 1)},
       false,
       {piece::range(0, 0, std::nullopt), piece::whole(1)}},
      {"as many files as twice the threads: none is cut",
       2,
       {plain(100 * c), plain(100 * c), plain(100 * c), plain(100 * c)},
       false,
       {piece::whole(0), piece::whole(1), piece::whole(2), piece::whole(3)}},
      {"small, compressed and non-regular inputs are read whole",
       8,
       // A small file's or a pipe's records are not looked for: any there are ignored.
       {small, compressed, pipe, {true, mib, 100 * c}, {false, 0, 100 * c}},
       false,
       {piece::whole(0), piece::whole(1), piece::whole(2), piece::whole(3), piece::whole(4)}},
      {"a file whose header could not be read is read whole, to fail in its turn",
       4,
       {small, compressed, plain(4 * c)},
       false,
       {piece::whole(0), piece::whole(1), piece::range(2, 0, 2 * c), piece::range(2, 2 * c, std::nullopt)}},
      {"a failed listing stands after the files",
       2,
       {small, plain(2 * c)},
       true,
       {piece::whole(0), piece::range(1, 0, std::nullopt), piece::failed(2)}},
      {"a failed listing after files read whole", 1, {plain(4 * c)}, true, {piece::whole(0), piece::failed(1)}},
      {"no input but a failed listing", 4, {}, true, {piece::failed(0)}},
      {"no input", 4, {}, false, {}},
  };
  for (const plan_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    const kavro::plan_options opts{pc.threads, 16 * mib};
    EXPECT_EQ(kavro::plan_pieces(pc.facts, pc.listing_failed, opts), pc.want);
  }
}

TEST(CountPlan, MinimumSizeToCutIsInclusive) {
  const kavro::plan_options opts{4, 16 * mib};
  EXPECT_TRUE(kavro::worth_opening({true, 16 * mib, 0}, opts));
  EXPECT_FALSE(kavro::worth_opening({true, 16 * mib - 1, 0}, opts));
  EXPECT_FALSE(kavro::worth_opening({false, 16 * mib, 0}, opts));
  EXPECT_TRUE(kavro::cuts_inputs(7, opts));
  EXPECT_FALSE(kavro::cuts_inputs(8, opts));
}

// Streams on disk for look_at_inputs: plain or compressed, of n records.
class LookAtInputs : public ::testing::Test {
 protected:
  std::string stream(const std::string& name, std::uint64_t n, int z_level) {
    const auto p = dir / name;
    ft::write_options o;
    o.z_level = z_level;
    ft::result<ft::writer> w =
        ft::writer::open(kavro::unique_fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)), o);
    EXPECT_TRUE(w) << w.error().message;
    std::vector<std::uint8_t> r(w->layout().size);
    for (std::uint64_t i = 0; i < n; ++i) {
      r[0] = static_cast<std::uint8_t>(i);
      EXPECT_TRUE(w->write(r.data()).ok());
    }
    EXPECT_TRUE(w->close().ok());
    return p.string();
  }

  test_support::temp_dir dir;
  const kavro::plan_options opts{4, 0};  // every regular file is opened
};

// The descriptors open in this process.
int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(LookAtInputs, OpensRegularFilesOnlyAndKeepsNothingOpen) {
  const std::string big = stream("big.ft", 2 * c + 3, 0), z = stream("z.ft", 10, 6);
  test_support::write_file(dir / "bad.ft", "not a stream at all");
  kavro::input_list inputs;
  inputs.files = {{big, false}, {z, false}, {(dir / "bad.ft").string(), false}, {(dir / "none.ft").string(), false}};
  const int before = open_descriptors();
  const std::vector<input_facts> l = kavro::look_at_inputs(inputs, kavro::unique_fd(), opts);
  EXPECT_EQ(open_descriptors(), before) << "a file is opened by the piece that reads it, not kept from planning";
  ASSERT_EQ(l.size(), 4u);
  EXPECT_TRUE(l[0].regular);
  EXPECT_EQ(l[0].split_records, 2 * c + 3);
  EXPECT_EQ(l[1].split_records, 0u);  // compressed: read whole
  // A file that is not a stream, or is not there, is left to the piece that
  // reads it, to fail in its turn.
  EXPECT_TRUE(l[2].regular);
  EXPECT_EQ(l[2].split_records, 0u);
  EXPECT_FALSE(l[3].regular);
  EXPECT_EQ(kavro::plan_pieces(l, false, opts),
            (std::vector<piece>{piece::range(0, 0, std::nullopt), piece::whole(1), piece::whole(2), piece::whole(3)}));

  // As many files as twice the threads: none is looked at.
  const std::vector<input_facts> none = kavro::look_at_inputs(inputs, kavro::unique_fd(), {2, 0});
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(none[i].regular || none[i].split_records != 0);
}

TEST_F(LookAtInputs, StandardInputIsOpenedOnlyWhenARegularFile) {
  kavro::input_list inputs;
  inputs.files = {{"-", true}};
  const std::string big = stream("big.ft", 2 * c, 0);
  const std::vector<input_facts> file =
      kavro::look_at_inputs(inputs, kavro::unique_fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC)), opts);
  EXPECT_EQ(file[0].split_records, 2 * c);

  // A pipe is never read here: what its writer put in is all still there.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  kavro::unique_fd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  const std::vector<input_facts> pipe = kavro::look_at_inputs(inputs, read_end, opts);
  EXPECT_FALSE(pipe[0].regular || pipe[0].split_records != 0);
  char got[4] = {};
  EXPECT_EQ(::read(read_end.get(), got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
}

}  // namespace
