/*
 * Turns counted nodes and journal loads into SQL text or tab-separated lines, writing to an
 * out_buffer. Each writer formats the run time once, then walks `order` with each_node or
 * each_cached and builds a row through a moving char pointer, so the room asked for must cover the
 * longest row before its first byte is written. Archive writers first offer the work to
 * put_in_chunks and fall back to a loop on the calling thread when it returns false; cache writers
 * use the calling thread alone. Multi-row statements go through statement_rows, whose finish must
 * follow the last row.
 */
#include "core/sql/rows.h"

#include "base/text.h"
#include "core/sql/row_chunks.h"

namespace kavro::sql_rows {

void archive_table(out_buffer& out, std::string_view table, std::string_view integer_type, std::string_view key,
                   bool directions) {
  out.put("CREATE TABLE IF NOT EXISTS ");
  out.put(table);
  out.put(" (\n");
  // The caller gives the key's definition without a comma; the separator is added here.
  if (!key.empty()) {
    out.put(key);
    out.put(",\n");
  }
  // The order matches put_archive_fields followed by put_directions, after the time. The
  // directions come last, so the first five names alone make the table without them.
  constexpr std::string_view columns[] = {"cur_time",  "abon_id",    "ip",         "octets",     "packets",
                                          "octets_in", "packets_in", "octets_out", "packets_out"};
  const std::size_t n = directions ? 9 : 5;
  for (std::size_t i = 0; i < n; ++i) {
    out.put(columns[i]);
    out.put(" ");
    out.put(integer_type);
    out.put(" NOT NULL");
    if (i >= 3) out.put(" DEFAULT 0");  // the counts
    out.put(i + 1 == n ? "\n" : ",\n");
  }
  out.put(");\n");
}

namespace {

// The archive rows of `part` back to back at p, each `open` (all before its
// abon_id), its fields and, with `sent`, its directions' joined by `sep`, and
// `close`; ends[i] is where row i ends, from p. Returns their end.
char* put_archive_rows(char* p, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                       std::span<const std::uint32_t> part, std::string_view open, char sep, char close,
                       std::uint32_t* ends) {
  // Offsets count from here: with open ",\n(5,", abon_id 7, ip 1, octets 100 and packets 2, the
  // row ",\n(5,7,1,100,2)" takes 15 bytes, so ends[0] is 15 and a second row of that length sets
  // ends[1] to 30.
  char* const start = p;
  // Works on p by reference, so p must already stand past the row's last field when this is
  // called.
  const auto ended = [&] {
    *p++ = close;
    *ends++ = static_cast<std::uint32_t>(p - start);
  };
  // An empty `sent` means no directions; otherwise it is indexed by node number like `nodes`, not
  // by position in `order`.
  if (sent.empty()) {
    each_node(nodes, part, [&](const address_node& node) {
      p = put_archive_fields(put_text(p, open), node, sep);
      ended();
    });
  } else {
    each_node(nodes, sent, part, [&](const address_node& node, const sent_sums& s) {
      p = put_directions(put_archive_fields(put_text(p, open), node, sep), node, s, sep);
      ended();
    });
  }
  return p;
}

}  // namespace

void archive_values(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                    std::span<const std::uint32_t> order, std::string_view head, std::int64_t run_time, task_crew* crew,
                    std::size_t max_rows, std::size_t max_bytes) {
  const std::string lead = "(" + formatted(run_time) + ",";  // opens every row
  // Both ways of writing pass this same bound to statement_rows. The chunks' buffers need two
  // bytes more a row, for the separator that `open` carries.
  const std::size_t room = lead.size() + row_room;           // what each row asks for, as below
  statement_rows rows(out, head, ",\n", ";\n", max_rows, max_bytes);
  const std::string open = ",\n" + lead;  // each row after the separator: a statement's first goes without it
  // Formatting runs on several threads but writes just to its own chunk's buffers; `rows` is
  // touched by the putting step, on the calling thread, so it needs no lock.
  if (put_in_chunks(
          order, crew, open.size() + row_room,
          [&](std::span<const std::uint32_t> part, char* p, std::uint32_t* ends) {
            return put_archive_rows(p, nodes, sent, part, open, ',', ')', ends);
          },
          [&](std::string_view text, std::span<const std::uint32_t> ends) { rows.put_rows(text, ends, room); })) {
    rows.finish();
    // Without this return the loops below would write the rows a second time.
    return;
  }
  if (sent.empty()) {
    each_node(nodes, order, [&](const address_node& node) {
      char* p = put_archive_fields(put_text(rows.begin_row(room), lead), node, ',');
      *p++ = ')';
      rows.end_row(p);
    });
  } else {
    each_node(nodes, sent, order, [&](const address_node& node, const sent_sums& s) {
      char* p = put_archive_fields(put_text(rows.begin_row(room), lead), node, ',');
      p = put_directions(p, node, s, ',');
      *p++ = ')';
      rows.end_row(p);
    });
  }
  rows.finish();
}

// Nodes at or under the threshold are skipped before begin_row, so they take no room in a
// statement, and the result can be smaller than order.size().
std::size_t cache_values(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::string_view head, std::string_view tail, std::int64_t run_time, std::size_t max_rows) {
  const std::string time = "," + formatted(run_time) + ",";  // between abon_id and the counts
  statement_rows rows(out, head, ",\n", tail, max_rows);
  const std::size_t written = each_cached(nodes, order, [&](const address_node& node) {
    char* p = rows.begin_row(time.size() + row_room);
    *p++ = '(';
    // `time` carries the commas on both its sides: abon_id 7 at time 5 opens the row as "(7,5,".
    p = put_counts(put_text(format_u64(p, node.abon_id), time), node, ",");
    *p++ = ')';
    rows.end_row(p);
  });
  rows.finish();
  return written;
}

std::size_t cache_statements(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                             std::string_view head, std::string_view tail, std::int64_t run_time) {
  const std::string time = ", " + formatted(run_time) + ", ";
  return each_cached(nodes, order, [&](const address_node& node) {
    // One request covers the whole statement, head and tail included, since nothing checks the
    // room again before advance.
    char* p = put_text(out.room(head.size() + tail.size() + time.size() + row_room), head);
    p = put_counts(put_text(format_u64(p, node.abon_id), time), node, ", ");
    out.advance(put_text(p, tail));
  });
}

void archive_lines(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                   std::span<const std::uint32_t> order, std::int64_t run_time, task_crew* crew) {
  const std::string lead = formatted(run_time) + "\t";
  // Each line ends itself with a newline, so chunks can be joined as they are and the row ends go
  // unused.
  if (put_in_chunks(
          order, crew, lead.size() + row_room,
          [&](std::span<const std::uint32_t> part, char* p, std::uint32_t* ends) {
            return put_archive_rows(p, nodes, sent, part, lead, '\t', '\n', ends);
          },
          [&](std::string_view text, std::span<const std::uint32_t>) { out.put(text); }))
    return;
  // Reached with nothing written yet, as put_in_chunks returns false before it formats a row.
  if (sent.empty()) {
    each_node(nodes, order, [&](const address_node& node) {
      char* p = put_archive_fields(put_text(out.room(lead.size() + row_room), lead), node, '\t');
      *p++ = '\n';
      out.advance(p);
    });
    return;
  }
  each_node(nodes, sent, order, [&](const address_node& node, const sent_sums& s) {
    char* p = put_archive_fields(put_text(out.room(lead.size() + row_room), lead), node, '\t');
    p = put_directions(p, node, s, '\t');
    *p++ = '\n';
    out.advance(p);
  });
}

std::size_t cache_lines(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                        std::int64_t run_time) {
  const std::string time = "\t" + formatted(run_time) + "\t";
  return each_cached(nodes, order, [&](const address_node& node) {
    char* p = put_counts(put_text(format_u64(out.room(time.size() + row_room), node.abon_id), time), node, "\t");
    *p++ = '\n';
    out.advance(p);
  });
}

namespace {

// The largest 64-bit value has 20 digits, so to_chars cannot run out of the 24 bytes and its error
// code is not looked at.
void put_number(std::string& s, std::uint64_t v) {
  char buf[24];
  s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string stream_id_list(std::span<const stream_load> loads) {
  std::string list;
  list.reserve(loads.size() * 35);
  // The comma goes before each item but the first; no loads give an empty string, without quotes.
  for (const stream_load& l : loads) list.append(list.empty() ? "'" : ",'").append(hex(l.identity)).push_back('\'');
  return list;
}

// Nothing is escaped, so the marker must hold no single quote.
std::string split_literal(std::string_view marker, std::string_view join) {
  // Rounds down, so an odd marker's extra character goes to the second literal: 5 / 2 = 2 splits
  // "kavro" into "ka" and "vro".
  const std::size_t half = marker.size() / 2;
  return "'" + std::string(marker.substr(0, half)) + "'" + std::string(join) + "'" + std::string(marker.substr(half)) +
         "'";
}

void journal_values(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time,
                    const journal_text& text) {
  statement_rows rows(out, text.head, ",\n", ";\n", journal_rows_per_insert);
  // Reused for each load to keep its capacity. A string rather than fixed room, since a file
  // name's digits can outgrow row_room.
  std::string row;
  for (const stream_load& l : loads) {
    row.assign("('").append(hex(l.identity)).append("',").append(text.name_open);
    append_hex(row, l.file);
    row.append(text.name_close).push_back(',');
    // The list needs one type, hence the casts; a negative run_time would come out as a huge
    // number.
    for (const std::uint64_t v : {l.flows, l.octets, l.packets, std::uint64_t{l.first_flow}, std::uint64_t{l.last_flow},
                                  static_cast<std::uint64_t>(run_time)}) {
      put_number(row, v);
      row.push_back(',');
    }
    // Each number left a comma behind it, and the last one becomes the closing parenthesis.
    row.back() = ')';
    rows.put_row(row);
  }
  rows.finish();
}

}  // namespace kavro::sql_rows
