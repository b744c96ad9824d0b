// Sampling rates (-s) and observation points (-e), through whole runs in process
// on streams made by kavro_text2flow: the forms of the options and their
// refusals, rates per exporter, the same flows from two routers counted once,
// streams that cannot be judged, sums past 64 bits, what -v and the journal say.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/count/exporters.h"
#include "ftio/fields.h"
#include "in_process.h"
#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::archive_row;
using test_support::archive_run;
using test_support::in_process_run;
using test_support::run_in_process;
using test_support::run_world;
using test_support::upsert;

using lines = std::vector<std::string>;

const std::string columns = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,exaddr,input,output\n";

// Four flows from three exporters: A (192.0.2.1) twice, on different interfaces,
// B (192.0.2.2) and C (192.0.2.3). 10.0.0.5 arrives first, then 10.0.0.3, then
// 10.0.0.8: the rows come .3, .8, .5.
const std::string mixed_flows = columns +
                                "10.0.0.5,8.8.8.8,4000,30,1,1,6,192.0.2.1,1,2\n"
                                "1.2.3.4,10.0.0.3,1200,10,1,1,6,192.0.2.1,3,1\n"
                                "10.0.0.8,9.9.9.9,800,6,1,1,6,192.0.2.2,1,2\n"
                                "1.1.1.1,10.0.0.5,100,1,1,1,6,192.0.2.3,5,6\n";
const std::string table_text = "count: 3\n10.0.0.5-7\n10.0.0.3-7\n10.0.0.8-9\n";
constexpr std::uint64_t ip3 = 167772163, ip5 = 167772165, ip8 = 167772168;

std::string q(const fs::path& p) { return p.string(); }

class Exporters : public test_support::program_test {
 protected:
  void SetUp() override {
    mixed = stream("mixed.ft", mixed_flows);
    ASSERT_FALSE(mixed.empty());
    table = file("t.txt", table_text);
  }
  // kavro_flow -l -i TABLE ARGS... < IN, in process.
  in_process_run run(std::vector<std::string> args, const fs::path& in) const {
    args.insert(args.begin(), {"-l", "-i", table.string()});
    run_world w;
    w.in = in;
    return run_in_process(args, w);
  }

  fs::path mixed, table;
};

TEST_F(Exporters, OptionFormsCountWhatTheySay) {
  struct form_case {
    std::vector<std::string> args;
    std::vector<archive_row> rows;
    lines said = {};
  };
  const std::string none_counted =
      "4 flows read, none counted: none is to or from a local address (10.0.0.0/8, without -n) at an observation "
      "point (-e)";
  const std::vector<form_case> cases = {
      {{}, {{7, ip3, 1200, 10}, {9, ip8, 800, 6}, {7, ip5, 4100, 31}}},
      {{"-s", "10"}, {{7, ip3, 12000, 100}, {9, ip8, 8000, 60}, {7, ip5, 41000, 310}}},
      {{"-s10"}, {{7, ip3, 12000, 100}, {9, ip8, 8000, 60}, {7, ip5, 41000, 310}}},
      {{"-s", "1"}, {{7, ip3, 1200, 10}, {9, ip8, 800, 6}, {7, ip5, 4100, 31}}},
      // A named rate is that exporter's alone; the others are not sampled...
      {{"-s", "192.0.2.1=100"}, {{7, ip3, 120000, 1000}, {9, ip8, 800, 6}, {7, ip5, 400100, 3001}}},
      // ... or sampled at the plain rate, in whichever order they are given.
      {{"-s", "2", "-s", "192.0.2.1=100"}, {{7, ip3, 120000, 1000}, {9, ip8, 1600, 12}, {7, ip5, 400200, 3002}}},
      {{"-s", "192.0.2.1=100", "-s", "192.0.2.2=3"},
       {{7, ip3, 120000, 1000}, {9, ip8, 2400, 18}, {7, ip5, 400100, 3001}}},
      {{"-s", "192.0.2.3=4294967295"}, {{7, ip3, 1200, 10}, {9, ip8, 800, 6}, {7, ip5, 429496733500, 4294967325}}},
      // Observation points: exporters, and interfaces of them, in or out.
      {{"-e", "192.0.2.1"}, {{7, ip3, 1200, 10}, {7, ip5, 4000, 30}}},
      {{"-e", "192.0.2.1:1"}, {{7, ip3, 1200, 10}, {7, ip5, 4000, 30}}},
      {{"-e", "192.0.2.1:2"}, {{7, ip5, 4000, 30}}},
      {{"-e", "192.0.2.1:3"}, {{7, ip3, 1200, 10}}},
      {{"-e", "192.0.2.1:9,3,2"},
       {{7, ip3, 1200, 10}, {7, ip5, 4000, 30}},
       {"-e 192.0.2.1:9,3,2: no flow read from exporter 192.0.2.1 passed interface 9"}},
      {{"-e", "192.0.2.1:9"},
       {},
       {"-e 192.0.2.1:9: no flow read from exporter 192.0.2.1 passed interface 9", none_counted}},
      {{"-e", "192.0.2.1:2", "-e", "192.0.2.3"}, {{7, ip5, 4100, 31}}},
      {{"-e", "0.0.0.0"}, {}, {"-e 0.0.0.0: no flow read is from exporter 0.0.0.0", none_counted}},
      // Both: the rates of the exporters observed; a rate for one not observed
      // changes nothing.
      {{"-e", "192.0.2.2", "-s", "192.0.2.2=5", "-s", "7"}, {{9, ip8, 4000, 30}}},
      {{"-e", "192.0.2.3", "-s", "192.0.2.1=1000"}, {{7, ip5, 100, 1}}},
      {{"-s", "3", "-e", "192.0.2.1:2", "-e", "192.0.2.3:6"}, {{7, ip5, 12300, 93}}},
  };
  for (const form_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const in_process_run r = run(c.args, mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, c.said);
    EXPECT_EQ(r.out, archive_run(c.rows));
  }
}

TEST_F(Exporters, MalformedValuesAndRepeatsAreRefusedNamingTheArgument) {
  const std::string rate_range = ": the sampling rate must be a whole number from 1 to 4294967295";
  const std::string not_exporter_s = "' is not an exporter's address (expected A.B.C.D=N)";
  const std::string not_exporter_e =
      "' is not an exporter's address (expected A.B.C.D or A.B.C.D:IFINDEX[,IFINDEX...])";
  const std::string missing_interface = ": an interface index is missing (expected A.B.C.D:IFINDEX[,IFINDEX...])";
  struct refusal_case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<refusal_case> cases = {
      {{"-s", "0"}, "-s 0" + rate_range},
      {{"-s", "x"}, "-s x" + rate_range},
      {{"-s", ""}, "-s " + rate_range},
      {{"-s", "-3"}, "-s -3" + rate_range},
      {{"-s", "+3"}, "-s +3" + rate_range},
      {{"-s", " 3"}, "-s  3" + rate_range},
      {{"-s", "1.5"}, "-s 1.5" + rate_range},
      {{"-s", "4294967296"}, "-s 4294967296" + rate_range},
      {{"-s", "99999999999999999999999"}, "-s 99999999999999999999999" + rate_range},
      {{"-s", "192.0.2.1=0"}, "-s 192.0.2.1=0" + rate_range},
      {{"-s", "192.0.2.1="}, "-s 192.0.2.1=" + rate_range},
      {{"-s", "192.0.2.1=1=2"}, "-s 192.0.2.1=1=2" + rate_range},
      {{"-s", "=5"}, "-s =5: '" + not_exporter_s},
      {{"-s", "192.0.2.256=5"}, "-s 192.0.2.256=5: '192.0.2.256" + not_exporter_s},
      {{"-s", "192.0.2=5"}, "-s 192.0.2=5: '192.0.2" + not_exporter_s},
      {{"-s", "192.0.2.1.7=5"}, "-s 192.0.2.1.7=5: '192.0.2.1.7" + not_exporter_s},
      {{"-s", "0192.0.2.1=5"}, "-s 0192.0.2.1=5: '0192.0.2.1" + not_exporter_s},
      {{"-s", "3232235777=5"}, "-s 3232235777=5: '3232235777" + not_exporter_s},
      {{"-s", "2", "-s", "3"}, "-s 3: the rate of the exporters not named is given twice"},
      {{"-s", "192.0.2.1=2", "-s", "7", "-s", "192.0.2.1=2"},
       "-s 192.0.2.1=2: exporter 192.0.2.1 is given a rate twice"},
      {{"-e", ""}, "-e : '" + not_exporter_e},
      {{"-e", "192.0.2.1/24"}, "-e 192.0.2.1/24: '192.0.2.1/24" + not_exporter_e},
      {{"-e", "192.0.2.1:"}, "-e 192.0.2.1:" + missing_interface},
      {{"-e", "192.0.2.1:1,"}, "-e 192.0.2.1:1," + missing_interface},
      {{"-e", "192.0.2.1:1,,2"}, "-e 192.0.2.1:1,,2" + missing_interface},
      {{"-e", "192.0.2.1:65536"}, "-e 192.0.2.1:65536: '65536' is not an interface index (0 to 65535)"},
      {{"-e", "192.0.2.1:eth0"}, "-e 192.0.2.1:eth0: 'eth0' is not an interface index (0 to 65535)"},
      {{"-e", "192.0.2.1:-1"}, "-e 192.0.2.1:-1: '-1' is not an interface index (0 to 65535)"},
      {{"-e", "192.0.2.1:3,1,3"}, "-e 192.0.2.1:3,1,3: interface 3 is named twice"},
      {{"-e", "192.0.2.1", "-e", "192.0.2.1:2"},
       "-e 192.0.2.1:2: exporter 192.0.2.1 is named twice (name all its interfaces in one -e, as A.B.C.D:1,2)"},
      {{"-s"}, "option requires an argument -- 's'"},
      {{"-e"}, "option requires an argument -- 'e'"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-l", "-i", table.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_world w;
    w.in = mixed;
    const in_process_run r = run_in_process(args, w);
    EXPECT_EQ(r.status, 1);  // as a bad -j is
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.lines, lines{c.said});
  }
}

// flow_line(source, destination, octets, packets, exporter, input, output).
std::string flow_line(const std::string& src, const std::string& dst, std::uint64_t octets, std::uint64_t packets,
                      const std::string& exporter, unsigned in, unsigned out) {
  return src + "," + dst + "," + std::to_string(octets) + "," + std::to_string(packets) + ",1,2,6," + exporter + "," +
         std::to_string(in) + "," + std::to_string(out) + "\n";
}

// Records of two exporters interleaved in runs of every length, across the
// batches the loop reads, and as two files read by two threads: each flow counts
// at its own exporter's rate, exactly as the same flows with their counts
// multiplied by hand count without -s.
TEST_F(Exporters, TwoExportersInOneFileCountEachAtItsOwnRate) {
  std::string flows = columns, scaled = columns, first_half = columns, second_half = columns;
  std::uint64_t from_first = 0, from_second = 0;
  std::uint32_t k = 0;
  for (unsigned run = 1; k < 3000; ++run) {
    const bool first_router = run % 2 == 1;
    const std::string exporter = first_router ? "192.0.2.1" : "192.0.2.2";
    const std::uint64_t rate = first_router ? 1000 : 10;
    for (unsigned i = 0; i < run % 70 + 1; ++i, ++k) {
      const std::uint32_t host = k * 7919 % 300;
      const std::uint64_t octets = 1000 + k, packets = 1 + k % 9;
      const std::string local = "10.0." + std::to_string(host >> 8) + "." + std::to_string(host & 255);
      const bool inbound = k % 3 == 0;
      const std::string src = inbound ? "8.8.8.8" : local, dst = inbound ? local : "8.8.8.8";
      const std::string line = flow_line(src, dst, octets, packets, exporter, 1, 2);
      flows += line;
      (k < 1500 ? first_half : second_half) += line;
      scaled += flow_line(src, dst, octets * rate, packets * rate, exporter, 1, 2);
      (first_router ? from_first : from_second) += 1;
    }
  }
  const fs::path two = stream("two.ft", flows), by_hand = stream("by_hand.ft", scaled);
  const fs::path part1 = stream("part1.ft", first_half), part2 = stream("part2.ft", second_half);

  const in_process_run want = run({"-c"}, by_hand);
  ASSERT_EQ(want.status, 0);
  const std::vector<std::string> rates = {"-c", "-v", "-s", "192.0.2.1=1000", "-s", "192.0.2.2=10"};
  std::vector<std::string> as_parts = rates;
  as_parts.insert(as_parts.end(), {"-j", "2", q(part1), q(part2)});
  for (const in_process_run& r : {run(rates, two), run(as_parts, "/dev/null")}) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want.out);
    ASSERT_EQ(r.lines.size(), 4u) << testing::PrintToString(r.lines);
    EXPECT_TRUE(r.lines[0].starts_with(std::to_string(k) + " flows read, " + std::to_string(k) + " counted, "))
        << r.lines[0];
    EXPECT_EQ(lines(r.lines.begin() + 1, r.lines.end()),
              (lines{"exporter 192.0.2.1: rate 1000, " + std::to_string(from_first) + " flows counted",
                     "exporter 192.0.2.2: rate 10, " + std::to_string(from_second) + " flows counted",
                     "other exporters: rate 1, 0 flows counted"}));
  }
}

// A flow that crosses two exporting routers is in the inputs twice. The border
// router 192.0.2.1 sees every flow between the subscribers and the world, on its
// upstream interface 1 (in for what comes in, out for what goes out) and its
// inside interface 2; the core router 192.0.2.2 behind it sees them again on its
// interfaces 10 (towards the border) and 11 (towards the subscribers).
TEST_F(Exporters, TwoRoutersExportingTheSameFlowsCountThemOnceWithE) {
  const std::vector<std::string> world = {"8.8.8.8", "1.2.3.4", "9.9.9.9"};
  std::string once = columns, twice = columns;
  for (unsigned k = 0; k < 200; ++k) {
    const std::string local = "10.0.0." + std::to_string(k % 40);
    const std::string& remote = world[k % 3];
    const bool inbound = k % 2 == 0;
    const std::uint64_t octets = 100 * k + 7, packets = k % 5 + 1;
    const std::string src = inbound ? remote : local, dst = inbound ? local : remote;
    const std::string border = flow_line(src, dst, octets, packets, "192.0.2.1", inbound ? 1 : 2, inbound ? 2 : 1);
    const std::string core = flow_line(src, dst, octets, packets, "192.0.2.2", inbound ? 10 : 11, inbound ? 11 : 10);
    once += border;
    twice += k % 4 < 2 ? border + core : core + border;  // the two routers' records interleaved
  }
  const fs::path one_router = stream("once.ft", once), both = stream("twice.ft", twice);
  const in_process_run want = run({"-c"}, one_router);
  ASSERT_EQ(want.status, 0);
  const in_process_run doubled = run({"-c"}, both);
  EXPECT_NE(doubled.out, want.out);  // each flow billed twice
  for (const std::vector<std::string>& points : {std::vector<std::string>{"-e", "192.0.2.1"},
                                                 {"-e", "192.0.2.1:1"},
                                                 {"-e", "192.0.2.2:11"},
                                                 {"-e", "192.0.2.2:10,11"}}) {
    SCOPED_TRACE(testing::PrintToString(points));
    std::vector<std::string> args = {"-c"};
    args.insert(args.end(), points.begin(), points.end());
    const in_process_run r = run(args, both);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want.out);
  }
  // Points that a flow crosses twice count it twice: a poor choice, not a fault.
  EXPECT_EQ(run({"-c", "-e", "192.0.2.1:1", "-e", "192.0.2.2:11"}, both).out, doubled.out);
}

// Two border routers and asymmetric routing: what comes in through one may
// leave through the other, crossing the link between them (interface 3 of
// each). Counting at both routers' upstream interfaces (1) counts each flow once.
TEST_F(Exporters, TwoBorderRoutersCountedAtTheirUpstreamInterfaces) {
  std::string once = columns, seen = columns;
  for (unsigned k = 0; k < 120; ++k) {
    const std::string local = "10.0.1." + std::to_string(k % 50);
    const bool inbound = k % 2 == 0;
    const std::uint64_t octets = 1000 + k, packets = 1 + k % 3;
    const std::string src = inbound ? "203.0.113.9" : local, dst = inbound ? local : "203.0.113.9";
    once += flow_line(src, dst, octets, packets, "0.0.0.0", 0, 0);
    if (inbound) {  // in at the first router's upstream, straight to the subscribers
      seen += flow_line(src, dst, octets, packets, "192.0.2.1", 1, 2);
    } else if (k % 4 == 1) {  // out through the first router
      seen += flow_line(src, dst, octets, packets, "192.0.2.1", 2, 1);
    } else {  // to the first router, over the link to the second, out there
      seen += flow_line(src, dst, octets, packets, "192.0.2.1", 2, 3);
      seen += flow_line(src, dst, octets, packets, "192.0.2.3", 3, 1);
    }
  }
  const in_process_run want = run({"-c"}, stream("once.ft", once));
  const fs::path exported = stream("seen.ft", seen);
  EXPECT_EQ(run({"-c", "-e", "192.0.2.1:1", "-e", "192.0.2.3:1"}, exported).out, want.out);
  EXPECT_NE(run({"-c", "-e", "192.0.2.1", "-e", "192.0.2.3"}, exported).out, want.out);
}

// With -v, a line per exporter named and one for the others, after the usual line.
TEST_F(Exporters, VerboseSaysTheRatesAndTheFlowsOfEachExporter) {
  const in_process_run r = run({"-v", "-s", "192.0.2.1=100", "-s", "2", "-e", "192.0.2.9", "-e", "192.0.2.3", "-e",
                                "192.0.2.1:2,9", "-s", "192.0.2.2=5"},
                               mixed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, archive_run({{7, ip5, 400200, 3002}}));
  const std::string summary =
      "4 flows read, 2 counted, 1 local addresses (0 without a subscriber), 400200 octets, 3002 packets, 1 rows and 0 "
      "upserts written, 1 file read, 0.250 s";
  EXPECT_EQ(r.lines, (lines{"-e 192.0.2.1:2,9: no flow read from exporter 192.0.2.1 passed interface 9",
                            "-e 192.0.2.9: no flow read is from exporter 192.0.2.9", summary,
                            "exporter 192.0.2.1 (interfaces 2,9): rate 100, 1 flow counted",
                            "exporter 192.0.2.2: rate 5, not observed", "exporter 192.0.2.3: rate 2, 1 flow counted",
                            "exporter 192.0.2.9: rate 2, 0 flows counted", "other exporters: rate 2, not observed"}));
  EXPECT_EQ(run({"-v", "-s", "3"}, mixed).lines,
            (lines{"4 flows read, 4 counted, 3 local addresses (0 without a subscriber), 18300 octets, 141 packets, "
                   "3 rows and 0 upserts written, 1 file read, 0.250 s",
                   "all exporters: rate 3, 4 flows counted"}));
}

// An -s or -e that chose what was not there is said, a line each, and the run
// goes on (status 0: its SQL is right for the flows read): an exporter no flow
// came from, interfaces of a seen exporter no flow passed, and a count of none.
// Over four files, one worker or four: A (192.0.2.1) at 1/2 in the first file,
// at 3..11 in the third and at 12/13 in the fourth, so that what one worker saw
// of it alone says too little; B (192.0.2.2) at 1/2, C (192.0.2.3) at 5/6.
TEST_F(Exporters, OptionsThatChoseNothingThereAreSaid) {
  std::string a1 = columns, b = columns, a3c = columns, a12 = columns;
  for (unsigned k = 0; k < 500; ++k) {
    const std::string local = "10.0.0." + std::to_string(k % 50);
    a1 += flow_line(local, "8.8.8.8", 100 + k, 1, "192.0.2.1", 1, 2);
    b += flow_line("8.8.8.8", local, 200 + k, 2, "192.0.2.2", 1, 2);
    a3c += k % 7 < 4 ? flow_line(local, "1.1.1.1", 300 + k, 3, "192.0.2.1", 3 + k % 9, 1)
                     : flow_line(local, "1.1.1.1", 300 + k, 3, "192.0.2.3", 5, 6);
    a12 += flow_line("9.9.9.9", local, 400 + k, 4, "192.0.2.1", 12, 13);
  }
  const std::vector<std::string> files = {q(stream("a1.ft", a1)), q(stream("b.ft", b)), q(stream("a3c.ft", a3c)),
                                          q(stream("a12.ft", a12))};
  const std::string none_counted = "2000 flows read, none counted: none is to or from a local address";
  struct said_case {
    std::vector<std::string> args;
    lines said;
  };
  const std::vector<said_case> cases = {
      {{}, {}},
      {{"-s", "10", "-e", "192.0.2.1:1,13", "-e", "192.0.2.3"}, {}},
      {{"-e", "192.0.2.1:1,2,3,4,5,6,7,8,9,10,11,12,13"}, {}},  // more than 8, each seen
      {{"-n", "10.0.0.0/24", "-s", "192.0.2.3=2"}, {}},
      {{"-e", "192.0.2.11"},
       {"-e 192.0.2.11: no flow read is from exporter 192.0.2.11",
        none_counted + " (10.0.0.0/8, without -n) at an observation point (-e)"}},
      {{"-e", "192.0.2.1:2,11,14", "-e", "192.0.2.2"},
       {"-e 192.0.2.1:2,11,14: no flow read from exporter 192.0.2.1 passed interface 14"}},
      {{"-e", "192.0.2.1:4,9,13,20,21,22,23,24,25"},  // more than 8
       {"-e 192.0.2.1:4,9,13,20,21,22,23,24,25: no flow read from exporter 192.0.2.1 passed interface 20, 21, 22, "
        "23, 24 or 25"}},
      {{"-e", "192.0.2.3:7"},
       {"-e 192.0.2.3:7: no flow read from exporter 192.0.2.3 passed interface 7",
        none_counted + " (10.0.0.0/8, without -n) at an observation point (-e)"}},
      {{"-s", "192.0.2.7=100", "-s", "192.0.2.2=3"}, {"-s 192.0.2.7=100: no flow read is from exporter 192.0.2.7"}},
      {{"-s", "192.0.2.9=5", "-e", "192.0.2.9", "-e", "192.0.2.2"},
       {"-s 192.0.2.9=5, -e 192.0.2.9: no flow read is from exporter 192.0.2.9"}},
      {{"-n", "100.64.0.0/10"}, {none_counted + " (-n)"}},
      {{"-n", "100.64.0.0/10", "-e", "192.0.2.2"}, {none_counted + " (-n) at an observation point (-e)"}},
  };
  for (const char* threads : {"1", "4"}) {
    for (const said_case& c : cases) {
      SCOPED_TRACE(std::string("-j ") + threads + " " + testing::PrintToString(c.args));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-j", threads});
      args.insert(args.end(), files.begin(), files.end());
      const in_process_run r = run(args, "/dev/null");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.lines, c.said);
      EXPECT_TRUE(r.out.ends_with("COMMIT;\n")) << r.out;
    }
  }
  // No flow read: a quiet interval says nothing of the options.
  const in_process_run quiet = run({"-e", "192.0.2.11", "-n", "100.64.0.0/10"}, stream("none.ft", columns));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.lines, lines{});
}

// A product fits in 64 bits; a sum past 2^64 - 1 fails the run, naming the
// address, and writes nothing.
TEST_F(Exporters, ScaledSumsPastSixtyFourBitsFailTheRun) {
  const std::string big = flow_line("10.0.0.5", "8.8.8.8", 4294967295, 4294967295, "192.0.2.1", 1, 2);
  const fs::path one = stream("one.ft", columns + big), two = stream("two.ft", columns + big + big);
  const in_process_run fits = run({"-c", "-s", "4294967295"}, one);
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.out, archive_run({{7, ip5, 18446744065119617025u, 18446744065119617025u}},
                                  upsert(7, 18446744065119617025u, 18446744065119617025u)));
  for (const char* rate : {"4294967295", "192.0.2.1=2147483649"}) {
    SCOPED_TRACE(rate);
    const in_process_run r = run({"-c", "-s", rate}, two);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.lines, lines{"10.0.0.5: the sum of octets or packets passes 2^64 - 1"});
  }
  EXPECT_EQ(run({"-s", "2147483648"}, two).status, 0);  // 2 x (2^32 - 1) x 2^31 is 2^64 - 2^32
}

// Stream-version-1 records carry no exporter's address (it reads as 0): a run
// that names an exporter cannot judge them and refuses the stream, naming the
// file and its format; a plain rate needs no exporter and counts them.
TEST_F(Exporters, RecordsWithoutAnExporterAddressAreRefusedWhenOneIsNamed) {
  // The fixed 360-byte header of stream version 1, little-endian, format 5, and
  // one 60-byte record 10.0.0.5 -> 8.8.8.8 of 1500 octets and 3 packets.
  std::string v1(360, '\0');
  const auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  v1[0] = static_cast<char>(0xCF), v1[1] = 0x10, v1[2] = 1, v1[3] = 1, v1[4] = 5;
  std::string rec(60, '\0');
  put32(rec, 8, 0x0A000005), put32(rec, 12, 0x08080808), put32(rec, 20, 0x00020001);  // addresses, in 1 out 2
  put32(rec, 24, 3), put32(rec, 28, 1500), put32(rec, 40, 0x00350401), rec[46] = 6;   // packets, octets, ports, prot
  const fs::path old = file("old-v1.ft", v1 + rec);

  const in_process_run plain = run({"-s", "10"}, old);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, archive_run({{7, ip5, 15000, 30}}));
  struct lack_case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<lack_case> cases = {
      {{"-e", "192.0.2.1:1", old.string()},
       old.string() +
           ": -e 192.0.2.1:1 needs each flow's exporter address, which stream-version-1 records (format 5) do not "
           "carry"},
      {{"-s", "0.0.0.0=10"},  // standard input: no name, as for a stream lacking any field
       "-s 0.0.0.0=10 needs each flow's exporter address, which stream-version-1 records (format 5) do not carry"},
  };
  for (const lack_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const in_process_run r = run(c.args, old);
    EXPECT_EQ(r.status, 255);  // as a stream lacking a needed field
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.lines, lines{c.said});
  }
}

// Which records a table can judge: it needs the exporter's address when an
// exporter is named, and the interfaces, side by side, when -e names some. (The
// layouts that lack them lack a field every run needs as well.)
TEST(ExporterTable, NamesWhatARecordFormatLacksAndWhoNeedsIt) {
  const auto table = [](const std::vector<std::string>& rates, const std::vector<std::string>& points) {
    kavro::exporter_choice c;
    for (const std::string& r : rates) EXPECT_TRUE(c.add_rate(r).ok()) << r;
    for (const std::string& p : points) EXPECT_TRUE(c.add_point(p).ok()) << p;
    return kavro::exporter_table(c);
  };
  ft::header v3, v1;
  v3.s_version = 3;
  v1.s_version = 1;
  const ft::record_layout& v5 = *ft::find_layout(5);
  const ft::record_layout& v8_3 = *ft::find_layout(8, 3);  // input, no output
  const std::optional<std::string> fine;
  EXPECT_EQ(table({"10"}, {}).lacks(v1, v5), fine);
  EXPECT_EQ(table({"10"}, {"192.0.2.1:1"}).lacks(v3, v5), fine);
  EXPECT_EQ(table({"192.0.2.1=2"}, {}).lacks(v3, v8_3), fine);
  EXPECT_EQ(table({}, {"192.0.2.1"}).lacks(v3, v8_3), fine);
  EXPECT_EQ(table({"192.0.2.9=2"}, {"192.0.2.1"}).lacks(v1, v5),
            "-e 192.0.2.1 needs each flow's exporter address, which stream-version-1 records (format 5) do not carry");
  EXPECT_EQ(table({}, {"192.0.2.1", "192.0.2.2:4,5"}).lacks(v3, v8_3),
            "-e 192.0.2.2:4,5 needs each flow's input and output interfaces, which format 8.3 records do not carry");
}

// The load journal describes the records: its octets and packets are their own,
// over every flow, whatever -s and -e make of them, and its identity is theirs.
TEST_F(Exporters, TheJournalKeepsTheRecordsOwnCounts) {
  const auto journal_row = [](const std::string& out) {
    const std::string start = test_support::journal_insert_line();
    const std::size_t at = out.find(start);
    if (at == std::string::npos) return std::string("(none)");
    const std::size_t from = at + start.size();
    return out.substr(from, out.find('\n', from) - from);
  };
  const in_process_run as_is = run({"-u", "-c"}, mixed);
  const in_process_run scaled = run({"-u", "-c", "-s", "1000", "-e", "192.0.2.1:2"}, mixed);
  ASSERT_EQ(as_is.status, 0);
  ASSERT_EQ(scaled.status, 0);
  EXPECT_NE(scaled.out, as_is.out);
  EXPECT_EQ(journal_row(scaled.out), journal_row(as_is.out));
  EXPECT_NE(journal_row(as_is.out).find("',X'2d',4,6100,47,"), std::string::npos) << journal_row(as_is.out);
}

}  // namespace
