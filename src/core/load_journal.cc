/*
 * Builds the journal records of a run, checks them, and writes the journal's table and rows as SQL
 * in one of three dialects. gather_loads merges the pieces of each input into a stream_load,
 * check_journal_loads refuses repeats and overlong names among them, and write_journal_rows
 * formats them. The writers do no checking of their own, so the check belongs before them. The
 * column order in the table, in the INSERT heads and in the row loop has to stay the same.
 */
#include "core/load_journal.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>
#include <vector>

#include "base/text.h"
#include "core/address_counter.h"

namespace kavro {

// Names are measured in bytes, and one of exactly journal_name_limit bytes still passes. All names
// are checked before any identities are compared, so a long name is reported ahead of a repeated
// stream.
result<void> check_journal_loads(std::span<const stream_load> loads) {
  for (const stream_load& l : loads)
    if (l.file.size() > journal_name_limit)
      return failure{failure_kind::refused, l.file + ": the file name is longer than the " +
                                                std::to_string(journal_name_limit) + " bytes the load journal holds"};
  // Sorted by identity, then by place, so that the later of two is named with the earlier.
  std::vector<std::size_t> order(loads.size());
  // Sorts positions, not records: `loads` is left untouched and the positions serve as the
  // tie-break.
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

result<std::vector<stream_load>> gather_loads(std::span<const input_file> inputs, std::span<const piece_load> pieces) {
  std::vector<stream_load> loads;
  std::vector<digest128> runs;
  // Each round handles one input. Pieces of an input must be neighbours: if another input's piece
  // stood between them, the input would come out as two records with different identities.
  for (std::size_t p = 0; p < pieces.size();) {
    const input_file& in = inputs[pieces[p].input];
    stream_load l;
    std::uint32_t first_flow = std::numeric_limits<std::uint32_t>::max(), last_flow = 0;
    bool overflowed = false;
    runs.clear();
    for (const std::size_t input = pieces[p].input; p < pieces.size() && pieces[p].input == input; ++p) {
      const piece_load& j = pieces[p];
      l.flows += j.flows;
      // A piece may have overflowed on its own before the merge, so its flag counts as much as an
      // overflow of the joined sums. The loop still runs on to the input's last piece, and the
      // failure is raised after it.
      if (add_overflows(l.octets, j.octets, l.packets, j.packets) || j.overflowed) overflowed = true;
      first_flow = std::min(first_flow, j.first_flow);
      last_flow = std::max(last_flow, j.last_flow);
      // The order of the digests matters, as the identity is a hash over them one after the other.
      runs.insert(runs.end(), j.runs.begin(), j.runs.end());
    }
    if (overflowed)
      return failure{failure_kind::sum_overflow,
                     named(in, "the sum of octets or packets of its flows passes 2^64 - 1")};
    // An input without records gets no row. Two such inputs would otherwise share one identity and
    // be refused as repeats.
    if (l.flows == 0) continue;
    l.file = in.path;
    l.identity = stream_identity(runs);
    l.first_flow = first_flow;
    l.last_flow = last_flow;
    loads.push_back(std::move(l));
  }
  return loads;
}

// IF NOT EXISTS leaves a table that is already there as it is, so a column changed here does not
// reach existing databases. The 4096 in the first two dialects repeats journal_name_limit and must
// change with it; the SQLite column has no limit, which leaves the length to check_journal_loads.
void write_journal_table(out_buffer& out, sql_dialect dialect) {
  switch (dialect) {
    case sql_dialect::mysql:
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
      return;
    case sql_dialect::postgresql:
      out.put(
          "CREATE TABLE IF NOT EXISTS flowload (\n"
          "stream_id char(32) NOT NULL,\n"
          "file bytea NOT NULL CHECK (octet_length(file) <= 4096),\n"
          "flows bigint NOT NULL,\n"
          "octets bigint NOT NULL,\n"
          "packets bigint NOT NULL,\n"
          "first_flow bigint NOT NULL,\n"
          "last_flow bigint NOT NULL,\n"
          "load_time bigint NOT NULL,\n"
          "PRIMARY KEY (stream_id)\n"
          ");\n");
      return;
    case sql_dialect::sqlite:
      out.put(
          "CREATE TABLE IF NOT EXISTS flowload (\n"
          "stream_id TEXT NOT NULL,\n"
          "file BLOB NOT NULL,\n"
          "flows INTEGER NOT NULL,\n"
          "octets INTEGER NOT NULL,\n"
          "packets INTEGER NOT NULL,\n"
          "first_flow INTEGER NOT NULL,\n"
          "last_flow INTEGER NOT NULL,\n"
          "load_time INTEGER NOT NULL,\n"
          "PRIMARY KEY (stream_id)\n"
          ");\n");
      return;
  }
}

namespace {

// The largest 64-bit value has 20 digits, so to_chars always fits in the 24 bytes and its error
// code needs no look.
void put_number(std::string& s, std::uint64_t v) {
  char buf[24];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// How a dialect writes a journal row: the statement's head, and the text around
// the hexadecimal digits of a file name.
struct journal_text {
  // These views point at string literals, so they outlive the function that returns them.
  std::string_view head, name_open, name_close;
};

journal_text journal_text_of(sql_dialect dialect) {
  switch (dialect) {
    // Leaves the switch for the return at the end, which gives every path a value.
    case sql_dialect::mysql: break;
    // An escape string literal, whose backslashes mean the same whatever
    // standard_conforming_strings says, read as bytea's hexadecimal form.
    case sql_dialect::postgresql:
      // After C++ unescaping the opening text is E'\\x, which the SQL escape string reads as \x. A
      // file named "ab" becomes E'\\x6162'::bytea here and X'6162' in the other two dialects.
      return {"INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n",
              "E'\\\\x", "'::bytea"};
    case sql_dialect::sqlite:
      return {"INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n", "X'",
              "'"};
  }
  return {
      "INSERT INTO flowload(`stream_id`,`file`,`flows`,`octets`,`packets`,`first_flow`,`last_flow`,"
      "`load_time`) VALUES\n",
      "X'", "'"};
}

}  // namespace

void write_journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time,
                        sql_dialect dialect) {
  const journal_text text = journal_text_of(dialect);
  statement_rows rows(out, text.head, ",\n", ";\n", journal_rows_per_insert);
  std::string row;
  for (const stream_load& l : loads) {
    // The name goes out as hexadecimal digits, so quotes, backslashes or bytes that are not valid
    // text cannot end the literal early. assign starts the row afresh while reusing the string's
    // storage.
    row.assign("('").append(hex(l.identity)).append("',").append(text.name_open);
    append_hex(row, l.file);
    row.append(text.name_close).push_back(',');
    // Values follow the column order of the head. The 32-bit times are widened so that the list
    // has a single element type.
    for (const std::uint64_t v : {l.flows, l.octets, l.packets, std::uint64_t{l.first_flow}, std::uint64_t{l.last_flow},
                                  static_cast<std::uint64_t>(run_time)}) {
      put_number(row, v);
      row.push_back(',');
    }
    // Each number left a comma behind it; the last one is overwritten to close the row, so
    // 3,120,4, would end as 3,120,4).
    row.back() = ')';
    rows.put_row(row);
  }
  rows.finish();
}

}  // namespace kavro
