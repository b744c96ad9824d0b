// The archive rows formatted on several threads (row_chunks.h) are the text one
// thread writes, byte for byte: in each path (the INSERT statements of MariaDB and
// SQLite, PostgreSQL's COPY, the lines of --bulk), with and without the
// directions, wherever chunks, windows and statements end.
#include "core/sql/row_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/dialects.h"
#include "core/sql/rows.h"
#include "core/sql/sql_writer.h"
#include "core/sql/statement_rows.h"
#include "written_text.h"

namespace {

using kavro::address_node;
using kavro::sent_sums;

constexpr std::int64_t run_time = 1551780000;

// Nodes with numbers of every length up to 20 digits, what each sent, and an order
// that visits them scattered.
struct rows_fixture {
  std::vector<address_node> nodes;
  std::vector<sent_sums> sent;
  std::vector<std::uint32_t> order;
};

rows_fixture random_rows(std::size_t n, std::uint64_t series) {
  std::mt19937_64 g(series);
  const auto any = [&] { return g() >> (g() % 64); };
  rows_fixture r;
  for (std::size_t i = 0; i < n; ++i) {
    const address_node node{static_cast<std::uint32_t>(g()), static_cast<std::uint32_t>(any()), any(), any()};
    r.nodes.push_back(node);
    // Anything up to its sums: all, none, or a part.
    const auto part = [&](std::uint64_t whole) {
      const std::uint64_t k = g() % 3;
      return k == 0 ? whole : k == 1 ? 0 : whole / (1 + g() % 1000);
    };
    r.sent.push_back({part(node.octets), part(node.packets)});
  }
  r.order.resize(n);
  std::iota(r.order.begin(), r.order.end(), 0u);
  std::shuffle(r.order.begin(), r.order.end(), g);
  return r;
}

// A path of the archive rows into `out`.
using rows_path = void (*)(kavro::out_buffer& out, const rows_fixture& r, std::span<const sent_sums> sent,
                           unsigned threads);

void dialect_rows(std::string_view dialect, kavro::out_buffer& out, const rows_fixture& r,
                  std::span<const sent_sums> sent, unsigned threads) {
  kavro::task_crew crew(threads);
  kavro::dialect_named(dialect)->writer().archive_rows(out, r.nodes, sent, r.order, "flowstat_05032019", run_time,
                                                       &crew);
}

TEST(ParallelRows, EveryPathWritesOneThreadsText) {
  struct path_case {
    std::string_view name;
    rows_path write;
  };
  const path_case paths[] = {
      {"mysql: INSERT statements of 10,000 rows",
       [](kavro::out_buffer& out, const rows_fixture& r, std::span<const sent_sums> sent, unsigned threads) {
         dialect_rows("mysql", out, r, sent, threads);
       }},
      {"sqlite: INSERT statements of 1,000 rows",
       [](kavro::out_buffer& out, const rows_fixture& r, std::span<const sent_sums> sent, unsigned threads) {
         dialect_rows("sqlite", out, r, sent, threads);
       }},
      {"postgresql: COPY", [](kavro::out_buffer& out, const rows_fixture& r, std::span<const sent_sums> sent,
                              unsigned threads) { dialect_rows("postgresql", out, r, sent, threads); }},
      {"--bulk's lines",
       [](kavro::out_buffer& out, const rows_fixture& r, std::span<const sent_sums> sent, unsigned threads) {
         kavro::task_crew crew(threads);
         kavro::sql_rows::archive_lines(out, r.nodes, sent, r.order, run_time, &crew);
       }},
  };
  // Just past the threshold, just past three statements of 10,000 rows, several
  // chunks, eight whole chunks of the most rows and one more (a last chunk of one
  // row on 2 threads), and more chunks than a window of 2 or 3 threads holds.
  static_assert(kavro::parallel_rows_from % kavro::chunk_rows == 0);
  static_assert(8 * kavro::chunk_rows + 1 == 65537);
  const std::size_t sizes[] = {kavro::parallel_rows_from + 1, 30001, 40000, 65537, 100001};
  for (const std::size_t n : sizes) {
    const rows_fixture r = random_rows(n, n);
    for (const path_case& p : paths)
      for (const bool directions : {false, true}) {
        SCOPED_TRACE(testing::Message() << p.name << ", " << n << " rows" << (directions ? ", directions" : ""));
        const std::span<const sent_sums> sent =
            directions ? std::span<const sent_sums>(r.sent) : std::span<const sent_sums>{};
        const std::string serial = written_text([&](kavro::out_buffer& out) { p.write(out, r, sent, 1); });
        ASSERT_GT(serial.size(), n * 20);
        for (const unsigned threads : {2u, 3u, 16u}) {
          SCOPED_TRACE(testing::Message() << threads << " threads");
          const std::string text = written_text([&](kavro::out_buffer& out) { p.write(out, r, sent, threads); });
          ASSERT_EQ(text.size(), serial.size());
          EXPECT_TRUE(text == serial) << "first difference at byte "
                                      << std::mismatch(text.begin(), text.end(), serial.begin()).first - text.begin();
        }
      }
  }
}

// Statements cut by their bytes, before the row that would take them past the
// bound, fall where one thread cuts them: inside a chunk, across the end of one,
// every row a statement of its own, the bound of rows and that of bytes taking
// turns.
TEST(ParallelRows, StatementsCutByBytesEndWhereOneThreadEndsThem) {
  struct bound_case {
    std::size_t max_rows, max_bytes;
  };
  const bound_case bounds[] = {
      {1000000, 4096},                         // statements of some tens of rows
      {1000000, 300000},                       // of some thousands: across chunks' ends
      {3000, 250000},                          // by rows, by bytes where rows are long
      {1000000, 100},                          // one row each: no two fit
      {1000000, kavro::statement_byte_bound},  // the run's own bound
  };
  const std::string head = "INSERT INTO t(c) VALUES\n";
  // What each row asks for, "(TIME," and the room of the rest: a statement ends
  // when that would take it past its bytes, the separator and ";\n" counted.
  const std::size_t room = std::string_view("(1551780000,").size() + kavro::sql_rows::row_room;
  const rows_fixture r = random_rows(60000, 7);
  for (const bound_case& b : bounds)
    for (const bool directions : {false, true}) {
      SCOPED_TRACE(testing::Message() << b.max_rows << " rows, " << b.max_bytes << " bytes"
                                      << (directions ? ", directions" : ""));
      const std::span<const sent_sums> sent =
          directions ? std::span<const sent_sums>(r.sent) : std::span<const sent_sums>{};
      const auto write = [&](unsigned threads) {
        kavro::task_crew crew(threads);
        return written_text([&](kavro::out_buffer& out) {
          kavro::sql_rows::archive_values(out, r.nodes, sent, r.order, head, run_time, &crew, b.max_rows, b.max_bytes);
        });
      };
      const std::string serial = write(1);
      // One thread's cuts, each where the bounds put it: no statement of two rows
      // or more past the bytes, each but the last ended by one bound or the other.
      std::size_t rows = 0, by_bytes = 0;
      for (std::size_t at = 0; at < serial.size();) {
        const std::size_t end = serial.find(";\n", at) + 2;
        const std::string_view statement = std::string_view(serial).substr(at, end - at);
        ASSERT_TRUE(statement.starts_with(head));
        std::size_t in = 1;
        for (std::size_t sep = statement.find(",\n("); sep != std::string_view::npos;
             sep = statement.find(",\n(", sep + 1))
          ++in;
        rows += in;
        at = end;
        if (in > 1) {
          ASSERT_LE(statement.size(), b.max_bytes);
        }
        if (at == serial.size() || in == b.max_rows) continue;
        // Its text, a separator and the next row's room: past the bound.
        ASSERT_GT(statement.size() + 2 + room, b.max_bytes) << "ended early: " << in << " rows";
        ++by_bytes;
      }
      EXPECT_EQ(rows, r.order.size());
      if (b.max_rows > r.order.size()) {
        EXPECT_GT(by_bytes, 0u);
      }
      for (const unsigned threads : {3u, 16u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::string text = write(threads);
        ASSERT_EQ(text.size(), serial.size());
        EXPECT_TRUE(text == serial) << "first difference at byte "
                                    << std::mismatch(text.begin(), text.end(), serial.begin()).first - text.begin();
      }
    }
}

// Where the chunks' buffers cannot be had, nothing is formatted on other threads:
// the caller formats the rows alone, as it always could.
TEST(ParallelRows, BuffersThatCannotBeHadLeaveTheRowsToTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation this large";
#endif
  const std::vector<std::uint32_t> order(40000);
  std::atomic<std::size_t> formatted{0};  // on several threads
  std::size_t put = 0;
  const auto format = [&](std::span<const std::uint32_t>, char* p, std::uint32_t*) {
    ++formatted;
    return p;
  };
  const auto take = [&](std::string_view, std::span<const std::uint32_t>) { ++put; };
  kavro::task_crew crew(4);
  // Each chunk's text would take 2^53 bytes: more than the address space.
  EXPECT_FALSE(kavro::put_in_chunks(order, &crew, std::size_t{1} << 40, format, take));
  EXPECT_EQ(formatted, 0u);
  EXPECT_EQ(put, 0u);
  EXPECT_TRUE(kavro::put_in_chunks(order, &crew, 64, format, take));
  const std::size_t per_chunk = kavro::rows_per_chunk(order.size(), crew.size());
  const std::size_t chunks = (order.size() + per_chunk - 1) / per_chunk;
  EXPECT_EQ(formatted, chunks);  // each formatted and put once
  EXPECT_EQ(put, chunks);
}

}  // namespace
