// The SQL text kavro_flow writes, built from values, for tests to compare with: the
// archive table of a date, its INSERT line and rows, the flowcache upserts, the
// load journal's table and rows (-u), the transaction around them. Plain strings only, so unit tests of the writer can
// use it as well as the tests that run the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The run time the tests freeze the clock at, 2019-03-05 10:00:00 UTC, and the
// date in the archive table's name that it gives in UTC.
inline constexpr std::int64_t run_time = 1551780000;
inline constexpr const char* run_date = "05032019";

// "CREATE TABLE IF NOT EXISTS flowstat_DATE (...);" with its line end; with_id,
// with the key column of --archive-id first.
inline std::string create_table(const std::string& date = run_date, bool with_id = false) {
  return "CREATE TABLE IF NOT EXISTS flowstat_" + date + " (\n" +
         (with_id ? "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n" : "") +
         "`cur_time` INT(10) UNSIGNED NOT NULL,\n"
         "`abon_id` INT(11) UNSIGNED NOT NULL,\n"
         "`ip` INT(10) UNSIGNED NOT NULL,\n"
         "`octets` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
         "`packets` BIGINT UNSIGNED NOT NULL DEFAULT 0\n"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n";
}

// The line that opens an INSERT statement of archive rows.
inline std::string insert_line(const std::string& date = run_date) {
  return "INSERT INTO flowstat_" + date + "(`cur_time`,`abon_id`,`ip`,`octets`,`packets`) VALUES\n";
}

struct archive_row {
  std::uint64_t abon_id, ip, octets, packets;
};

// The rows of one INSERT statement, "(TIME,ABON,IP,OCTETS,PACKETS)" joined by ",\n"
// and ended by ";\n"; nothing for no rows.
inline std::string rows(const std::vector<archive_row>& list, std::int64_t time = run_time) {
  std::string s;
  for (const archive_row& r : list)
    s += (s.empty() ? "(" : ",\n(") + std::to_string(time) + "," + std::to_string(r.abon_id) + "," +
         std::to_string(r.ip) + "," + std::to_string(r.octets) + "," + std::to_string(r.packets) + ")";
  return s.empty() ? s : s + ";\n";
}

// One flowcache upsert with its line end.
inline std::string upsert(std::uint64_t abon_id, std::uint64_t octets, std::uint64_t packets,
                          std::int64_t time = run_time) {
  const std::string t = std::to_string(time), o = std::to_string(octets), p = std::to_string(packets);
  return "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(" + std::to_string(abon_id) + ", " + t +
         ", " + o + ", " + p + ") ON DUPLICATE KEY UPDATE last_time=" + t + ", octets=" + o + ", packets=" + p + ";\n";
}

// "CREATE TABLE IF NOT EXISTS flowload (...);" with its line end.
inline std::string journal_table() {
  return "CREATE TABLE IF NOT EXISTS flowload (\n"
         "`stream_id` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
         "`file` VARBINARY(4096) NOT NULL,\n"
         "`flows` BIGINT UNSIGNED NOT NULL,\n"
         "`octets` BIGINT UNSIGNED NOT NULL,\n"
         "`packets` BIGINT UNSIGNED NOT NULL,\n"
         "`first_flow` INT(10) UNSIGNED NOT NULL,\n"
         "`last_flow` INT(10) UNSIGNED NOT NULL,\n"
         "`load_time` INT(10) UNSIGNED NOT NULL,\n"
         "PRIMARY KEY (`stream_id`)\n"
         ") ENGINE=InnoDB;\n";
}

// The line that opens an INSERT statement of journal rows.
inline std::string journal_insert_line() {
  return "INSERT INTO flowload(`stream_id`,`file`,`flows`,`octets`,`packets`,`first_flow`,`last_flow`,"
         "`load_time`) VALUES\n";
}

// A file name's bytes as upper-case or lower-case hexadecimal digits.
inline std::string hex_bytes(const std::string& bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string h;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    h += digits[b >> 4];
    h += digits[b & 15];
  }
  return h;
}

struct journal_row {
  std::string stream_id;  // 32 lower-case hexadecimal digits
  std::string file;       // the name's bytes
  std::uint64_t flows, octets, packets, first_flow, last_flow;
};

// The rows of one INSERT statement of the journal, "('ID',X'NAME',...)" joined by
// ",\n" and ended by ";\n"; nothing for no rows.
inline std::string journal_rows(const std::vector<journal_row>& list, std::int64_t time = run_time) {
  std::string s;
  for (const journal_row& r : list)
    s += (s.empty() ? "('" : ",\n('") + r.stream_id + "',X'" + hex_bytes(r.file) + "'," + std::to_string(r.flows) +
         "," + std::to_string(r.octets) + "," + std::to_string(r.packets) + "," + std::to_string(r.first_flow) + "," +
         std::to_string(r.last_flow) + "," + std::to_string(time) + ")";
  return s.empty() ? s : s + ";\n";
}

// The worked example the tests of whole runs share: arrivals 10.0.0.5 (subscriber
// 7), 10.0.0.3 (7), 10.0.0.8 (9), as kavro_text2flow's input, its table, and the
// archive rows they give.
inline const std::string example_flows =
    "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs\n"
    "10.0.0.5,8.8.8.8,4000,30,40000,53,17,1700000000\n"
    "1.2.3.4,10.0.0.3,1200,10,443,51000,6,1700000001\n"
    "10.0.0.8,9.9.9.9,800,6,22,50022,6,1700000002\n"
    "10.0.0.5,10.0.0.3,1000,10,40001,53,17,1700000003\n"
    "1.1.1.1,2.2.2.2,99999999,9,1,1,6,1700000004\n";
inline const std::string example_table = "count: 3\n167772165-7\n167772163-7\n167772168-9\n";
inline const std::vector<archive_row> example_rows = {
    {7, 167772163, 1200, 10},
    {9, 167772168, 800, 6},
    {7, 167772165, 5000, 40},
};

// `body` as the one transaction of a run.
inline std::string transaction(const std::string& body) { return "START TRANSACTION;\n" + body + "COMMIT;\n"; }

// The whole output of a run with -l (and -c when `cache` holds upserts): the table,
// then one transaction of one INSERT statement of `list` and the upserts.
inline std::string archive_run(const std::vector<archive_row>& list, const std::string& cache = "",
                               const std::string& date = run_date, std::int64_t time = run_time) {
  const std::string r = rows(list, time);
  return create_table(date) + transaction((r.empty() ? "" : insert_line(date) + r) + cache);
}

}  // namespace test_support
