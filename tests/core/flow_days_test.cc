// Dating flows (--flow-time): a flow's end from its record's clock fields, the
// span of a local day around a moment in calendars with and without a change of
// UTC offset, the layouts that cannot be dated, and whole runs in process: each
// day's rows are those a run of that day's flows alone writes, whatever the
// threads and however the flows are cut into files.
#include "core/count/flow_days.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crafted_records.h"
#include "in_process.h"
#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::in_process_run;
using test_support::run_in_process;
using test_support::run_world;

struct end_case {
  const char* name;
  std::uint32_t unix_secs, unix_nsecs, sysuptime, last;
  std::int64_t end_ms;
};

TEST(FlowEnd, LastMadeAbsoluteWithTheExportsClock) {
  const std::vector<end_case> cases = {
      {"ended at the export", 1700000000, 0, 5000, 5000, 1700000000000},
      {"ended 1.5 s before it", 1700000000, 0, 5000, 3500, 1699999998500},
      {"the export's milliseconds count", 1700000000, 999999999, 5000, 5000, 1700000000999},
      // The uptime passed 2^32 ms between the flow's end and the export.
      {"a wrapped uptime", 1700000000, 0, 100, 0xFFFFFF00u, 1700000000000 - 356},
      {"a day before", 1700000000, 0, 90000000, 3600000, 1700000000000 - 86400000},
  };
  const ft::record_layout& v5 = *ft::find_layout(5);
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::crafted_records r(v5);
    r.add({});
    r.set(0, ft::field::unix_secs, c.unix_secs);
    r.set(0, ft::field::unix_nsecs, c.unix_nsecs);
    r.set(0, ft::field::sysuptime, c.sysuptime);
    r.set(0, ft::field::last, c.last);
    EXPECT_EQ(kavro::flow_end_ms(r.batch()[0], kavro::time_fields::of(v5)), c.end_ms);
  }
}

// A calendar of a fixed rule: UTC + `before` seconds until `change`, UTC + `after`
// from then on.
kavro::local_time_of calendar(std::int64_t before, std::int64_t change = INT64_MAX, std::int64_t after = 0) {
  return [=](std::int64_t t) -> std::optional<std::tm> {
    const auto at = static_cast<std::time_t>(t + (t < change ? before : after));
    std::tm tm{};
    if (gmtime_r(&at, &tm) == nullptr) return std::nullopt;
    return tm;
  };
}

TEST(LocalDay, SpansOfADayAtEachOfItsOffsets) {
  constexpr std::int64_t h = 3600;
  constexpr std::int64_t d30 = 1743292800;      // 2025-03-30 00:00 UTC
  constexpr std::int64_t spring = d30 + 1 * h;  // 02:00 at UTC+1 becomes 03:00 at UTC+2
  struct day_case {
    const char* name;
    kavro::local_time_of local_time;
    std::int64_t t;
    kavro::day_span span;  // in seconds here
  };
  const std::vector<day_case> cases = {
      {"UTC", calendar(0), d30 + 5 * h, {20250330, d30, d30 + 24 * h}},
      {"UTC, the day's first second", calendar(0), d30, {20250330, d30, d30 + 24 * h}},
      {"UTC, its last", calendar(0), d30 + 24 * h - 1, {20250330, d30, d30 + 24 * h}},
      // Far ahead of UTC: local midnight is the day before's 10:00 UTC.
      {"UTC+14", calendar(14 * h), d30 - 13 * h, {20250330, d30 - 14 * h, d30 + 10 * h}},
      {"UTC-10", calendar(-10 * h), d30 + 9 * h, {20250329, d30 - 14 * h, d30 + 10 * h}},
      // A day of 23 hours: before the change at UTC+1, after it at UTC+2.
      {"before the change", calendar(h, spring, 2 * h), d30, {20250330, d30 - h, spring}},
      {"after the change", calendar(h, spring, 2 * h), spring + 60, {20250330, spring, d30 + 22 * h}},
      // A day of 25 hours: the change back.
      {"before the change back", calendar(2 * h, spring, h), spring - 1, {20250330, d30 - 2 * h, spring}},
      {"after the change back", calendar(2 * h, spring, h), spring, {20250330, spring, d30 + 23 * h}},
  };
  for (const day_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<kavro::day_span> s = kavro::local_day_around(c.t, c.local_time);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->date, c.span.date);
    EXPECT_EQ(s->start_ms, c.span.start_ms * 1000);
    EXPECT_EQ(s->end_ms, c.span.end_ms * 1000);
  }
  const kavro::local_time_of none = [](std::int64_t) { return std::optional<std::tm>(); };
  EXPECT_FALSE(kavro::local_day_around(d30, none));
}

TEST(LocalDay, DatesNameTheirTables) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  EXPECT_EQ(kavro::date_of(tm), 20261205u);
  const std::tm back = kavro::tm_of(20261205);
  EXPECT_EQ(back.tm_year, tm.tm_year);
  EXPECT_EQ(back.tm_mon, tm.tm_mon);
  EXPECT_EQ(back.tm_mday, tm.tm_mday);
}

// Stream-version-1 records have no uptime (the reader gives 0): their end
// cannot be had. Every layout a run takes has the fields otherwise.
TEST(FlowTimeLayouts, OnlyRecordsWithTheirExportsClockCanBeDated) {
  ft::header v3, v1;
  v3.s_version = 3;
  v1.s_version = 1;
  for (const auto& [d, agg] : {std::pair{1, 0}, {5, 0}, {6, 0}, {7, 0}, {1005, 0}, {8, 8}, {8, 14}})
    EXPECT_EQ(
        kavro::flow_time_lacks(v3, *ft::find_layout(static_cast<std::uint16_t>(d), static_cast<std::uint8_t>(agg))),
        std::nullopt)
        << d << "." << agg;
  EXPECT_EQ(kavro::flow_time_lacks(v1, *ft::find_layout(5)),
            "--flow-time needs each flow's end time (unix_secs, unix_nsecs, sysUpTime, Last), which "
            "stream-version-1 records (format 5) do not carry");
}

// Flows over three days in a zone of UTC+2 (no change of offset), in runs in
// process at 2019-03-07 10:00 UTC.
constexpr std::int64_t utc_offset = 2 * 3600;
constexpr std::int64_t day_4th = 1551657600 - utc_offset;  // 2019-03-04 00:00 local, in UTC

const std::string time_columns =
    "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs,unix_nsecs,sysuptime,last\n";

struct dated_flow {
  std::int64_t end;  // seconds
  std::string line;  // kavro_text2flow's
};

// n flows of 1024 addresses 10.0.A.B, the k-th ending at first + k * step
// seconds, exported up to two minutes later by exporters whose uptimes are
// anywhere, wrapped or not.
std::vector<dated_flow> dated_flows(int n, std::int64_t first, std::int64_t step, std::uint32_t series) {
  std::vector<dated_flow> flows;
  std::uint32_t x = series * 2654435761u + 1;
  for (int k = 0; k < n; ++k) {
    x = x * 1664525u + 1013904223u;
    const std::uint32_t ip = x >> 22;
    const std::uint32_t before = (x >> 8) % 120;  // seconds between the end and the export
    const std::uint32_t up = x * 7919u;
    const std::int64_t end = first + step * k;
    flows.push_back({end, "10.0." + std::to_string(ip >> 8) + "." + std::to_string(ip & 255) + ",8.8.8.8," +
                              std::to_string(1000 + (x >> 12) % 900000) + "," + std::to_string(1 + x % 7) + ",1,1,6," +
                              std::to_string(end + before) + ",0," + std::to_string(up) + "," +
                              std::to_string(static_cast<std::uint32_t>(up - before * 1000)) + "\n"});
  }
  return flows;
}

std::string list_of(const std::vector<dated_flow>& flows) {
  std::string t = time_columns;
  for (const dated_flow& f : flows) t += f.line;
  return t;
}

// The rows of table flowstat_DATE in a run's SQL: from its INSERT line to the
// statement's end.
std::string rows_of(const std::string& sql, const std::string& date) {
  // Whatever its columns (--directions adds four).
  const std::size_t at = sql.find("INSERT INTO flowstat_" + date + "(");
  if (at == std::string::npos) return "(no rows of " + date + ")";
  const std::size_t rows = sql.find(") VALUES\n", at) + 9;
  return sql.substr(rows, sql.find(";\n", at) + 2 - rows);
}

class FlowTimeRun : public test_support::program_test {
 protected:
  void SetUp() override { write_table("count: 2\n10.0.0.1-7\n10.0.1.2-9\n"); }
  in_process_run run(std::vector<std::string> args, bool shared_merge = false) const {
    args.insert(args.begin(), {"-i", table.string()});
    run_world w;
    if (shared_merge) w.parallel_merge_from = 0;
    w.utc_offset = utc_offset;
    w.now = test_support::run_time + 2 * 86400;
    w.cpus = 8;
    return run_in_process(args, w);
  }
};

TEST_F(FlowTimeRun, EachDaysRowsAreThoseOfItsFlowsAloneHoweverReadAndCut) {
  // Three files whose flows run from the 4th into the 6th, local time; each
  // day's flows also in a stream of their own.
  std::vector<std::vector<dated_flow>> parts;
  std::vector<dated_flow> all;
  for (std::uint32_t k = 0; k < 3; ++k) {
    parts.push_back(dated_flows(1500, day_4th + 3600 + k * 57600, 41, k));
    all.insert(all.end(), parts.back().begin(), parts.back().end());
  }
  const fs::path joined = stream("all.ft", list_of(all));
  std::vector<std::string> files;
  for (std::size_t k = 0; k < parts.size(); ++k)
    files.push_back(stream("part" + std::to_string(k) + ".ft", list_of(parts[k])).string());
  ASSERT_FALSE(joined.empty());

  std::vector<dated_flow> days[3];
  for (const dated_flow& f : all) days[(f.end - day_4th) / 86400].push_back(f);
  std::vector<fs::path> day_streams;
  for (int d = 0; d < 3; ++d) day_streams.push_back(stream("day" + std::to_string(d) + ".ft", list_of(days[d])));

  // As it is, scaled and observed at an exporter (-s, -e), the cache in either
  // form, received and sent apart (--directions).
  using words = std::vector<std::string>;
  for (const words& options :
       {words{}, words{"-s", "3", "-e", "0.0.0.0"}, words{"--multi-row"}, words{"--directions"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const auto with = [&](words args, bool shared_merge = false) {
      args.insert(args.begin(), options.begin(), options.end());
      return run(args, shared_merge);
    };
    const in_process_run one = with({"-l", "-c", "--flow-time", "-j", "1", joined.string()});
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.lines, std::vector<std::string>{});
    for (const std::string threads : {"2", "8"}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(with({"-l", "-c", "--flow-time", "-j", threads, joined.string()}).out, one.out);
      words args = {"-l", "-c", "--flow-time", "-j", threads};
      args.insert(args.end(), files.begin(), files.end());
      EXPECT_EQ(with(args).out, one.out);
      // The merge shared out over the threads, however few the addresses.
      EXPECT_EQ(with(args, true).out, one.out);
    }
    for (int d = 0; d < 3; ++d) {
      const std::string date = "0" + std::to_string(4 + d) + "032019";
      SCOPED_TRACE(date);
      EXPECT_EQ(rows_of(one.out, date), rows_of(with({"-l", day_streams[d].string()}).out, "07032019"));
    }
    // The cache is the run's, as without --flow-time (and without the archive,
    // which --directions needs).
    if (options == words{"--directions"}) continue;
    const in_process_run cache = with({"-c", joined.string()});
    const std::size_t from = cache.out.find("INSERT INTO flowcache");
    ASSERT_NE(from, std::string::npos);
    EXPECT_NE(one.out.find(cache.out.substr(from)), std::string::npos);
  }
}

// A flow dated ahead of the run's clock by more than the hour allowed, and one
// dated before 2000: on the run's day, said once per exporter, counted in -v's
// line and in the metrics.
TEST_F(FlowTimeRun, MisdatedFlowsAreCountedOnTheRunsDayAndSaid) {
  const std::int64_t now = test_support::run_time + 2 * 86400;  // 2019-03-07 12:00 local
  std::string flows = time_columns.substr(0, time_columns.size() - 1) + ",exaddr\n";
  const auto flow = [&](unsigned ip, std::int64_t end, const char* exporter) {
    flows += "10.0.0." + std::to_string(ip) + ",8.8.8.8,100,1,1,1,6," + std::to_string(end) + ",0,5000,5000," +
             exporter + "\n";
  };
  flow(1, now - 86400, "192.0.2.1");  // the 6th
  flow(1, now + 3600, "192.0.2.1");   // within the hour: the 7th, its own day
  flow(2, now + 3601, "192.0.2.2");   // past it
  flow(2, now + 86400 * 400, "192.0.2.2");
  flow(3, 946684799, "192.0.2.3");  // 1999-12-31 23:59:59 UTC
  const fs::path s = stream("misdated.ft", flows);
  const fs::path prom = dir / "kavro.prom";
  const in_process_run r = run({"-l", "-v", "--flow-time", "--stats", prom.string(), s.string()});
  ASSERT_EQ(r.status, 0);
  const std::string day = ": counted on the run's day, in flowstat_07032019";
  EXPECT_EQ(
      r.lines,
      (std::vector<std::string>{
          "--flow-time: 2 flows of exporter 192.0.2.2 dated more than an hour after the run's time or before 2000" +
              day,
          "--flow-time: 1 flow of exporter 192.0.2.3 dated more than an hour after the run's time or before 2000" + day,
          "5 flows read, 5 counted, 3 local addresses (2 without a subscriber), 500 octets, 5 packets, 4 rows and "
          "0 upserts written, 1 file read, 3 misdated, 0.250 s"}));
  EXPECT_EQ(rows_of(r.out, "06032019"), "(1551952800,7,167772161,100,1);\n");
  EXPECT_EQ(rows_of(r.out, "07032019"),
            "(1551952800,0,167772163,100,1),\n(1551952800,0,167772162,200,2),\n(1551952800,7,167772161,100,1);\n");
  EXPECT_NE(test_support::read_file(prom).find("\nkavro_flow_last_run_flows_misdated 3\n"), std::string::npos);
}

// Garbage in the exporter's field makes an exporter of every flow: a screenful
// of them is said one by one, the rest in one line.
TEST_F(FlowTimeRun, ManyMisdatingExportersAreSaidAsAScreenfulAndTheRest) {
  std::string flows = time_columns.substr(0, time_columns.size() - 1) + ",exaddr\n";
  for (int e = 1; e <= 23; ++e)
    for (int k = 0; k < (e == 23 ? 2 : 1); ++k)
      flows += "10.0.0.1,8.8.8.8,100,1,1,1,6,4000000000,0,5000,5000,192.0.2." + std::to_string(e) + "\n";
  const in_process_run r = run({"-l", "--flow-time", stream("many.ft", flows).string()});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 21u);
  const std::string dated =
      " dated more than an hour after the run's time or before 2000: counted on the run's day, in flowstat_07032019";
  EXPECT_EQ(r.lines[0], "--flow-time: 1 flow of exporter 192.0.2.1" + dated);
  EXPECT_EQ(r.lines[19], "--flow-time: 1 flow of exporter 192.0.2.20" + dated);
  EXPECT_EQ(r.lines[20], "--flow-time: 4 flows of 3 other exporters" + dated);
}

// Records without their export's clock cannot be dated: the run is refused
// before any SQL, naming the file and its layout, as -e is on records without
// an exporter. The option dates the archive's rows: without -l it is refused.
TEST_F(FlowTimeRun, WhatCannotBeDatedIsRefused) {
  // The fixed 360-byte header of stream version 1, little-endian, format 5, and
  // one 60-byte record 10.0.0.5 -> 8.8.8.8.
  std::string v1(360, '\0');
  v1[0] = static_cast<char>(0xCF), v1[1] = 0x10, v1[2] = 1, v1[3] = 1, v1[4] = 5;
  std::string rec(60, '\0');
  rec[8] = 5, rec[11] = 10, rec[12] = rec[13] = rec[14] = rec[15] = 8;  // the addresses
  rec[24] = 1, rec[28] = 100, rec[40] = 1, rec[42] = 1, rec[46] = 6;    // packets, octets, ports, protocol
  const fs::path old = file("old-v1.ft", v1 + rec);
  EXPECT_EQ(run({"-l", old.string()}).status, 0);
  const in_process_run r = run({"-l", "-c", "--flow-time", old.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.lines, std::vector<std::string>{old.string() +
                                              ": --flow-time needs each flow's end time (unix_secs, unix_nsecs, "
                                              "sysUpTime, Last), which stream-version-1 records (format 5) do not "
                                              "carry"});
  const in_process_run c = run({"-c", "--flow-time", old.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.lines, std::vector<std::string>{"--flow-time needs -l: it dates the archive's rows"});
}

}  // namespace
