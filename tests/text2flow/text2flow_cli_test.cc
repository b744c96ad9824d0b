// kavro_text2flow as a user runs it: streams read back through the ft reader, the
// messages and exit status of bad input and options, and no stray output files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ftio/reader.h"
#include "run_cmd.h"
#include "stream_records.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_cmd;
using test_support::temp_dir;

// Path of the program under test, from a macro the build has to define. It is pasted unquoted into
// shell command lines, so it must hold no blanks.
const std::string bin = KAVRO_TEXT2FLOW_BIN;

using flow = std::map<std::string, std::uint64_t>;  // field name -> value

// What one stream file gave back. If the file or the reader can't be opened, ok stays false, end
// stays at reading and flows is empty.
struct read_back {
  bool ok = false;
  ft::header header;
  std::vector<flow> flows;  // every field the format has, by name
  ft::end_reason end = ft::end_reason::reading;
  std::string end_message;
};

// Reads a whole stream into maps keyed by field name, so streams with different layouts can be
// compared in the same way. A file that can't be opened gives ok false and an empty end_message; a
// stream the reader refuses gives the reader's error text as well.
read_back read_stream(const fs::path& p) {
  read_back r;
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return r;
  ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(fd));
  if (!rd) {
    r.end_message = rd.error().message;
    return r;
  }
  r.header = rd->header();
  const ft::record_layout& o = rd->layout();
  // Batches of one make batch[0] the only record to decode. A false batch says just that nothing
  // more comes; the reason is taken from end() after the loop.
  while (const ft::batch batch = rd->next_batch(1)) {
    flow f;
    // A field gets an entry only if the layout declares it. A format without router_sc has no such
    // key at all, which is different from a key with value 0.
    for (const auto& d : ft::all_fields())
      if (o.declares(ft::bit(d.id))) f[std::string(d.name)] = test_support::field_value({batch[0], o.size}, d, o);
    r.flows.push_back(f);
  }
  r.end = rd->end();
  r.end_message = rd->end_message();
  // Any end other than eof counts as failure, even after some flows were read, so callers check ok
  // before they use flows.
  r.ok = r.end == ft::end_reason::eof;
  return r;
}

// Three flows using every way of writing a value: dotted quads and plain integers
// for the same address, the two aliases, field maxima, blanks and commas, comments,
// and columns (router_sc, src_tag, dflows, peer_nexthop) that only some formats have.
const char* const list_text =
    "# three flows\n"
    "\n"
    "srcaddr, dstaddr  nexthop,exaddr,octets,packets,srcport,dstport,prot,tos,tcp_flags,"
    "unix_secs,unix_nsecs,sysuptime,first,last,input,output,src_as,dst_as,src_mask,dst_mask,"
    "engine_type,engine_id,router_sc,src_tag,dst_tag,dflows,peer_nexthop,in_encaps,marked_tos\n"
    "10.0.0.5,8.8.8.8 10.0.0.254,192.168.1.1,5000,40,40000,53,17,0,0,"
    "1796000000,123456789,86400000,86390000,86399000,3,4,64512,15169,24,16,"
    "1,2,172.16.0.1,4000000000,7,1,203.0.113.1,9,5\n"
    "   # an indented comment\n"
    "167772165,134744072,0,0,4294967295,4294967295,65535,65535,255,255,255,"
    "4294967295,999999999,4294967295,0,4294967295,65535,65535,65535,65535,32,32,"
    "255,255,4294967295,4294967295,4294967295,4294967295,4294967295,255,255\n"
    "0.0.0.0,255.255.255.255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\r\n";

// What each line above means, field by field (aliases resolved).
std::vector<flow> list_flows() {
  return {
      {{"srcaddr", 0x0A000005},
       {"dstaddr", 0x08080808},
       {"nexthop", 0x0A0000FE},
       {"exaddr", 0xC0A80101},
       {"doctets", 5000},
       {"dpkts", 40},
       {"srcport", 40000},
       {"dstport", 53},
       {"prot", 17},
       {"unix_secs", 1796000000},
       {"unix_nsecs", 123456789},
       {"sysuptime", 86400000},
       {"first", 86390000},
       {"last", 86399000},
       {"input", 3},
       {"output", 4},
       {"src_as", 64512},
       {"dst_as", 15169},
       {"src_mask", 24},
       {"dst_mask", 16},
       {"engine_type", 1},
       {"engine_id", 2},
       {"router_sc", 0xAC100001},
       {"src_tag", 4000000000},
       {"dst_tag", 7},
       {"dflows", 1},
       {"peer_nexthop", 0xCB007101},
       {"in_encaps", 9},
       {"marked_tos", 5}},
      {{"srcaddr", 0x0A000005},
       {"dstaddr", 0x08080808},
       {"doctets", 4294967295},
       {"dpkts", 4294967295},
       {"srcport", 65535},
       {"dstport", 65535},
       {"prot", 255},
       {"tos", 255},
       {"tcp_flags", 255},
       {"unix_secs", 4294967295},
       {"unix_nsecs", 999999999},
       {"sysuptime", 4294967295},
       {"last", 4294967295},
       {"input", 65535},
       {"output", 65535},
       {"src_as", 65535},
       {"dst_as", 65535},
       {"src_mask", 32},
       {"dst_mask", 32},
       {"engine_type", 255},
       {"engine_id", 255},
       {"router_sc", 4294967295},
       {"src_tag", 4294967295},
       {"dst_tag", 4294967295},
       {"dflows", 4294967295},
       {"peer_nexthop", 4294967295},
       {"in_encaps", 255},
       {"marked_tos", 255}},
      {{"dstaddr", 0xFFFFFFFF}},
  };
}

// The flows as a reader of the given stream sees them: only the format's fields,
// unnamed ones 0.
std::vector<flow> expected_for(const std::vector<flow>& got_shape) {
  // Takes just the field names from got_shape; the values come from list_flows. The result follows
  // got_shape in its fields and, up to three flows, in its length, so the caller has to check the
  // number of flows separately.
  std::vector<flow> want;
  const auto given = list_flows();
  for (std::size_t i = 0; i < got_shape.size() && i < given.size(); ++i) {
    flow f;
    for (const auto& [name, unused] : got_shape[i]) {
      const auto it = given[i].find(name);
      // A name the list leaves out is expected as 0. The entry must still be made, or the two maps
      // would differ in their keys.
      f[name] = it == given[i].end() ? 0 : it->second;
    }
    want.push_back(f);
  }
  return want;
}

// "8.3" -> {8, 3}, "5" -> {5, 0}
std::pair<std::uint16_t, std::uint8_t> text_format(const std::string& v) {
  const auto dot = v.find('.');
  if (dot == std::string::npos) return {static_cast<std::uint16_t>(std::stoi(v)), 0};
  // The part after the dot is a whole number of its own, not a decimal fraction: "8.10" gives {8,
  // 10} while "8.1" gives {8, 1}.
  return {static_cast<std::uint16_t>(std::stoi(v.substr(0, dot))),
          static_cast<std::uint8_t>(std::stoi(v.substr(dot + 1)))};
}

// Lists the direct entries of a folder without descending. directory_iterator promises no order,
// which doesn't matter while callers expect at most one name.
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(d)) n.push_back(e.path().filename().string());
  return n;
}

// Writes one list in 19 formats, two byte orders and with compression off and on, 76 runs in all,
// and reads each stream back. The format decides which fields are there; the values must not
// depend on any of the options.
TEST(Text2flowCli, RoundTripEveryFormatOrderAndCompression) {
  temp_dir dir;
  test_support::write_file(dir / "flows.txt", list_text);
  const char* formats[] = {"1",   "5",   "6",   "7",   "1005", "8.1",  "8.2",  "8.3",  "8.4", "8.5",
                           "8.6", "8.7", "8.8", "8.9", "8.10", "8.11", "8.12", "8.13", "8.14"};
  for (const char* v : formats) {
    for (const char* order : {"little", "big"}) {
      for (const char* z : {"0", "6"}) {
        SCOPED_TRACE(std::string("-V ") + v + " -b " + order + " -z " + z);
        // All runs share this path, so from the second run on the program also has to replace an
        // existing output.
        const auto out = dir / "out.ft";
        const auto r = run_cmd(bin + " -V " + v + " -b " + order + " -z " + z + " -o " + out.string() + " " +
                               (dir / "flows.txt").string());
        // A failed run could leave the previous stream in place, so stop here rather than read
        // that one back as if it were new.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        const auto s = read_stream(out);
        ASSERT_TRUE(s.ok) << s.end_message;
        EXPECT_EQ(s.header.byte_order, std::string(order) == "little" ? ft::byte_order::little : ft::byte_order::big);
        EXPECT_EQ(s.header.compressed(), std::string(z) != "0");
        EXPECT_TRUE(s.header.counted());
        const auto want_fmt = text_format(v);
        EXPECT_EQ(s.header.d_version, want_fmt.first);
        EXPECT_EQ(s.header.agg_method, want_fmt.second);
        // The header line, the comments and the blank line are not flows: list_text has three rows
        // of values, and the stored count must agree.
        EXPECT_EQ(s.header.flows_count, 3u);
        ASSERT_EQ(s.flows.size(), 3u);
        // expected_for copies the field names of the flows it is given, so a flow without fields
        // would match its own expectation. This rules that out for the first flow.
        ASSERT_FALSE(s.flows[0].empty());
        EXPECT_EQ(s.flows, expected_for(s.flows));
      }
    }
  }
}

// Bad input or options: the status, the exact one-line message naming the line, and
// no output file left behind (an existing one stays as it was).
TEST(Text2flowCli, ErrorsNameTheLineAndLeaveNoOutput) {
  // args go ahead of a fixed "-o out/x.ft flows.txt", and input becomes the content of flows.txt.
  struct error_case {
    std::string args;
    std::string input;
    int status;
    std::string message;  // whole standard error
  };
  // Follows messages about the command line; errors in the list itself come without it.
  const std::string usage_hint = "Try 'kavro_text2flow --help' for more information.\n";
  const std::string good = "srcaddr,dstaddr,srcport,prot\n10.0.0.1,10.0.0.2,80,6\n";
  // Two cases lean on the fixed end of the command: a bare -z takes the following -o as its value,
  // and extra.txt becomes the INPUT, which leaves flows.txt as the one too many.
  const error_case cases[] = {
      {"", "# c\n\nsrcaddr,bogus\n1,2\n", 1, "kavro_text2flow: flows.txt:3: unknown column 'bogus'\n"},
      {"", good + "10.0.0.1,10.0.0.x,80,6\n", 1,
       "kavro_text2flow: flows.txt:3: value '10.0.0.x' for dstaddr is not a number\n"},
      {"", good + "\n# c\n1,2,70000,6\n", 1, "kavro_text2flow: flows.txt:5: value '70000' too large for srcport\n"},
      {"", good + "1,2,80,256\n", 1, "kavro_text2flow: flows.txt:3: value '256' too large for prot\n"},
      {"", good + "1,2,80\n", 1, "kavro_text2flow: flows.txt:3: 3 values, but the header names 4 columns\n"},
      {"", good + "1 2 80 6 7\n", 1, "kavro_text2flow: flows.txt:3: 5 values, but the header names 4 columns\n"},
      // Checked even where the format has no such field, so a list is valid or not
      // whatever the format.
      {"-V 5", "router_sc\n4294967296\n", 1,
       "kavro_text2flow: flows.txt:2: value '4294967296' too large for router_sc\n"},
      {"-V 9", good, 1,
       "kavro_text2flow: unknown record format '9' for -V (known: 1, 5, 6, 7, 8.1 ... 8.14, 1005)\n" + usage_hint},
      {"-V 8", good, 1,
       "kavro_text2flow: unknown record format '8' for -V (known: 1, 5, 6, 7, 8.1 ... 8.14, 1005)\n" + usage_hint},
      {"-z 10", good, 1, "kavro_text2flow: compression level '10' for -z is not 0-9\n" + usage_hint},
      {"-b middle", good, 1, "kavro_text2flow: byte order 'middle' for -b is not 'little' or 'big'\n" + usage_hint},
      {"-q", good, 1, "kavro_text2flow: unknown option '-q'\n" + usage_hint},
      {"-z", good, 1, "kavro_text2flow: compression level '-o' for -z is not 0-9\n" + usage_hint},
      {"extra.txt", good, 1, "kavro_text2flow: only one INPUT may be given (extra: 'flows.txt')\n" + usage_hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " | " + c.input);
    for (const bool existing : {false, true}) {
      // A new folder for each run keeps a file left behind by one case from showing up in the
      // next.
      temp_dir dir;
      test_support::write_file(dir / "flows.txt", c.input);
      // The output gets a folder of its own, so names_in sees x.ft and any temporary file beside
      // it, but not the input.
      fs::create_directory(dir / "out");
      if (existing) test_support::write_file(dir / "out" / "x.ft", "old");
      // Running inside the folder lets the list be given as plain flows.txt, so messages hold no
      // temporary path and can be compared whole.
      const auto r = run_cmd("cd " + dir.path.string() + " && " + bin + " " + c.args + " -o out/x.ft flows.txt");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.out, "");
      if (existing) {
        EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"x.ft"});
        EXPECT_EQ(test_support::read_file(dir / "out" / "x.ft"), "old");
      } else {
        EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
      }
    }
  }
}

// The folder starts empty and the test writes nothing to it, so any name found afterwards was made
// by the program.
TEST(Text2flowCli, AMissingInputFailsAndLeavesNoFile) {
  temp_dir dir;
  const auto r = run_cmd("cd " + dir.path.string() + " && " + bin + " -o x.ft nope.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kavro_text2flow: nope.txt: No such file or directory\n");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});
}

TEST(Text2flowCli, AnOutputInAMissingFolderFailsNamingIt) {
  temp_dir dir;
  test_support::write_file(dir / "flows.txt", "srcport\n80\n");
  const auto r = run_cmd("cd " + dir.path.string() + " && " + bin + " -o no/such/dir/x.ft flows.txt");
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 is a prefix test. The system's reason after the path is left open, and a
  // mismatch prints the full text.
  EXPECT_EQ(r.err.rfind("kavro_text2flow: no/such/dir/x.ft: ", 0), 0u) << r.err;
}

// A full device: the failure shows in the status and, once, under the program's
// own name, on standard error.
TEST(Text2flowCli, AFullDeviceIsOneWriteError) {
  temp_dir dir;
  test_support::write_file(dir / "flows.txt", "srcport\n80\n");
  // /dev/full is a Linux device that can be opened but fails writes with ENOSPC. It is reached as
  // standard output and through -o, each with and without compression, and standard error must
  // hold the one line and nothing else.
  for (const char* z : {"0", "6"}) {
    auto r = run_cmd(bin + " -z " + z + " " + (dir / "flows.txt").string() + " >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavro_text2flow: write(): No space left on device\n");
    r = run_cmd(bin + " -z " + z + " -o /dev/full " + (dir / "flows.txt").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavro_text2flow: write(): No space left on device\n");
  }
}

// A file that stops taking bytes part way (the file size limit): the first failed
// write is reported once, and no output file is left.
TEST(Text2flowCli, AWriteFailingPartWayIsReportedOnce) {
  temp_dir dir;
  std::string text = "srcaddr,dstaddr,octets\n";
  // The octets value changes with each row, so no two rows are the same. Stored plainly, 50000
  // four-byte counters take 200,000 bytes, more than the limit set below allows.
  for (int i = 0; i < 50000; ++i) text += "10.0.0.1,10.0.0.2," + std::to_string(i) + "\n";
  test_support::write_file(dir / "flows.txt", text);
  // ulimit -f counts blocks: 100 is 51,200 bytes with 512-byte blocks and 102,400 in shells that
  // use 1024. Passing the limit raises SIGXFSZ, which ends a process by default. An ignored signal
  // stays ignored across exec, so with the trap the program lives on and its write fails with
  // EFBIG, "File too large". The test process writes flows.txt itself, outside this limit.
  const auto r =
      run_cmd("cd " + dir.path.string() + " && ulimit -f 100 && trap '' XFSZ && " + bin + " -o out.ft flows.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kavro_text2flow: write(): File too large\n");
  // Neither out.ft nor a partial file under another name may remain.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"flows.txt"});
}

// The same list gives the same bytes whether the stream goes to a file (-o), to
// standard output redirected to a file, or into a pipe.
TEST(Text2flowCli, PipeFileAndOptionOutputAgree) {
  temp_dir dir;
  const auto in = (dir / "flows.txt").string();
  test_support::write_file(in, list_text);
  for (const char* opts : {"", "-V 1005 -b big -z 6", "-V 8.14 -z 1"}) {
    SCOPED_TRACE(opts);
    const std::string b = bin + " " + opts;
    const auto a = dir / "a.ft", f = dir / "f.ft", p = dir / "p.ft";
    ASSERT_EQ(run_cmd(b + " -o " + a.string() + " " + in).status, 0);
    ASSERT_EQ(run_cmd(b + " " + in + " >" + f.string()).status, 0);
    // This run names no INPUT and reads the list from standard input. A pipeline's status is that
    // of its last command, here cat, so the byte comparison below is what checks the program.
    ASSERT_EQ(run_cmd(b + " <" + in + " | cat >" + p.string()).status, 0);
    const auto bytes = test_support::read_file(a);
    // Three empty files would agree too, so make sure there is something to compare.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(test_support::read_file(f), bytes);
    EXPECT_EQ(test_support::read_file(p), bytes);
    EXPECT_TRUE(read_stream(p).ok);
  }
}

TEST(Text2flowCli, HelpGoesToStandardOutputWithTheColumnNames) {
  const auto r = run_cmd(bin + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: kavro_text2flow [-V FORMAT] [-z LEVEL] [-b little|big] [-o FILE] [INPUT]\n", 0), 0u);
  // The blanks on both sides make the name match as a separate word.
  EXPECT_NE(r.out.find(" peer_nexthop "), std::string::npos);  // lists the column names
  EXPECT_EQ(r.err, "");
}

// No header, or a header and no flows: an empty but complete stream.
TEST(Text2flowCli, EmptyInputGivesAnEmptyCompleteStream) {
  temp_dir dir;
  // The texts end at different points: before any line, after lines that are only skipped, and
  // after a header without rows.
  for (const char* text : {"", "# nothing\n\n", "srcaddr,dstaddr\n"}) {
    SCOPED_TRACE(text);
    test_support::write_file(dir / "in.txt", text);
    const auto r = run_cmd(bin + " -z 9 -o " + (dir / "e.ft").string() + " " + (dir / "in.txt").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = read_stream(dir / "e.ft");
    // ok means the reader got to eof, so a stream that was cut short doesn't pass as an empty one.
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.flows.size(), 0u);
    EXPECT_EQ(s.header.flows_count, 0u);
  }
}

}  // namespace
