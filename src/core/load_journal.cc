#include "core/load_journal.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <vector>

namespace kavro {

result<void> check_journal_loads(std::span<const stream_load> loads) {
  for (const stream_load& l : loads)
    if (l.file.size() > journal_name_limit)
      return failure{failure_kind::refused, l.file + ": the file name is longer than the " +
                                                std::to_string(journal_name_limit) + " bytes the load journal holds"};
  // Sorted by identity, then by place, so that the later of two is named with the earlier.
  std::vector<std::size_t> order(loads.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return loads[a].identity != loads[b].identity ? loads[a].identity < loads[b].identity : a < b;
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const stream_load& first = loads[order[k - 1]];
    const stream_load& again = loads[order[k]];
    if (first.identity == again.identity)
      return failure{failure_kind::refused, again.file + ": the same flows as " + first.file +
                                                ", named before it in this run (stream " + hex(again.identity) +
                                                "): a stream is loaded once"};
  }
  return {};
}

void write_journal_table(out_buffer& out) {
  out.put(
      "CREATE TABLE IF NOT EXISTS flowload (\n"
      "`stream_id` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
      "`file` VARBINARY(4096) NOT NULL,\n"
      "`flows` BIGINT UNSIGNED NOT NULL,\n"
      "`octets` BIGINT UNSIGNED NOT NULL,\n"
      "`packets` BIGINT UNSIGNED NOT NULL,\n"
      "`first_flow` INT(10) UNSIGNED NOT NULL,\n"
      "`last_flow` INT(10) UNSIGNED NOT NULL,\n"
      "`load_time` INT(10) UNSIGNED NOT NULL,\n"
      "PRIMARY KEY (`stream_id`)\n"
      ") ENGINE=InnoDB;\n");
}

namespace {

void put_number(std::string& s, std::uint64_t v) {
  char buf[24];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void write_journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) {
  static constexpr char digits[] = "0123456789abcdef";
  statement_rows rows(out,
                      "INSERT INTO flowload(`stream_id`,`file`,`flows`,`octets`,`packets`,`first_flow`,`last_flow`,"
                      "`load_time`) VALUES\n",
                      ",\n", ";\n", journal_rows_per_insert);
  std::string row;
  for (const stream_load& l : loads) {
    row.assign("('").append(hex(l.identity)).append("',X'");
    for (const char c : l.file) {
      const auto b = static_cast<unsigned char>(c);
      row.push_back(digits[b >> 4]);
      row.push_back(digits[b & 15]);
    }
    row.append("',");
    for (const std::uint64_t v : {l.flows, l.octets, l.packets, std::uint64_t{l.first_flow}, std::uint64_t{l.last_flow},
                                  static_cast<std::uint64_t>(run_time)}) {
      put_number(row, v);
      row.push_back(',');
    }
    row.back() = ')';
    rows.put_row(row);
  }
  rows.finish();
}

}  // namespace kavro
