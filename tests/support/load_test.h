// The fixture of tests that load runs of kavro_flow into a database of their own
// (database_test) with the runs' clock frozen and a subscriber table, what they
// ask of the database and the files afterwards (the archive tables, the metrics
// file, the folders a job moves files into), and the flows and subscriber tables
// they load.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_database.h"

namespace test_support {

// The subscriber table of the flows below: 10.0.0.3 and 10.0.0.5 are subscriber
// 7's, 10.0.0.8 is subscriber 9's.
inline constexpr const char* hour_subscribers = "count: 3\n167772163-7\n167772165-7 167772168-9\n";

// Four flows of the hour before the morning; the last touches no local address,
// but is one of the file's flows.
inline constexpr const char* hour_flows =
    "srcaddr dstaddr octets packets unix_secs\n"
    "10.0.0.3 8.8.8.8 700000 500 1551776400\n"
    "8.8.8.8 10.0.0.5 2000 15 1551778000\n"
    "10.0.0.8 1.1.1.1 800 6 1551779999\n"
    "192.168.1.1 8.8.4.4 999 9 1551777000\n";

// The first two of hour_flows: subscriber 7's alone.
inline constexpr const char* hour_flows_of_7 =
    "srcaddr dstaddr octets packets unix_secs\n"
    "10.0.0.3 8.8.8.8 700000 500 1551776400\n"
    "8.8.8.8 10.0.0.5 2000 15 1551778000\n";

// Two flows of the hour after, one of each subscriber.
inline constexpr const char* next_hour_flows =
    "srcaddr dstaddr octets packets unix_secs\n"
    "10.0.0.5 8.8.8.8 900000 700 1551780000\n"
    "10.0.0.8 8.8.8.8 5000 4 1551783599\n";

// The subscriber table of many_flows(n): 10.0.0.0 + i is subscriber i + 1's.
inline std::string numbered_subscribers(int n) {
  std::string t = "count: " + std::to_string(n) + "\n";
  for (int i = 0; i < n; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i + 1) + "\n";
  return t;
}

// Subscribers of many addresses each beside subscribers of one, and the flows of
// runs over all of them: the addresses 10.1.0.0 + k for k below `addresses`; those
// below `shared` belong to 400 subscribers (1 + (31 k mod 400)), spread over the
// whole post-order, the others to one each (1000 + k); every 997th is in no entry
// (subscriber 0).
struct many_addresses {
  static constexpr std::uint32_t base = 0x0A010000;  // 10.1.0.0

  std::uint32_t addresses;
  std::uint32_t shared;

  std::uint32_t owner(std::uint32_t k) const { return k % 997 == 0 ? 0 : k < shared ? 1 + (k * 31) % 400 : 1000 + k; }

  // Whether address k passes the cache threshold in every run of flows().
  static bool cached(std::uint32_t k) { return k % 100 == 0 || k % 7 != 0; }

  std::string subscribers() const {
    std::string t = "count: " + std::to_string(addresses - addresses / 997 - 1) + "\n";
    for (std::uint32_t k = 0; k < addresses; ++k)
      if (k % 997 != 0) t += std::to_string(base + k) + "-" + std::to_string(owner(k)) + "\n";
    return t;
  }

  // The flows of one run: the addresses in a scattered order (the tree's shape,
  // and so the post-order, follows it), most over the cache threshold; every 100th
  // of them past 2^32 octets and packets in two flows, every 7th under the
  // threshold. The step scatters the order; the shift moves where it starts and
  // varies the sums.
  std::string flows(std::uint32_t step, std::uint32_t shift) const {
    std::string t = "srcaddr dstaddr octets packets\n";
    for (std::uint32_t i = 0; i < addresses; ++i) {
      const std::uint32_t k = (i * step + shift) % addresses;
      const std::string a = std::to_string(base + k);
      if (k % 100 == 0) {
        t += a + " 134744072 4000000000 3000000000\n134744072 " + a + " " + std::to_string(4000000000u - shift - k) +
             " 3000000000\n";
      } else {
        const std::uint64_t octets = !cached(k) ? 1000 + k : 524288 + (std::uint64_t{k} * 7919 + shift) % 1000000000;
        t += a + " 134744072 " + std::to_string(octets) + " " + std::to_string(1 + (k + shift) % 100000) + "\n";
      }
    }
    return t;
  }
};

// The value of a sample (its name and labels, as written) in a metrics file; ""
// when it is not there.
inline std::string metric_sample(const std::filesystem::path& prom, const std::string& name) {
  const std::string text = read_file(prom);
  for (std::size_t b = 0, e; b < text.size(); b = e + 1) {
    e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    if (text.compare(b, name.size() + 1, name + " ") == 0)
      return text.substr(b + name.size() + 1, e - b - name.size() - 1);
  }
  return "";
}

// The files below `folder`, by their paths inside it; none when it is not there.
inline std::set<std::string> files_below(const std::filesystem::path& folder) {
  std::set<std::string> n;
  if (!std::filesystem::exists(folder)) return n;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (!e.is_directory()) n.insert(e.path().lexically_relative(folder).string());
  return n;
}

// Whether process `pid` has ended, or does within a minute: a client whose input
// has ended must not stay behind. A zombie has ended.
inline bool ends_within_a_minute(pid_t pid) {
  const auto running = [pid] {
    if (::kill(pid, 0) != 0) return errno != ESRCH;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
  };
  for (int i = 0; i < 600 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !running();
}

// The cases of a test parameterized by db_kind: each database once.
inline auto each_database() { return ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite); }

// The fixture of tests that load runs of kavro_flow into the test's database:
// faketime is needed, the subscriber table DIR/subscribers.txt is written (`table`),
// and the operator's flowcache is created unless the test makes its own.
class load_test : public database_test {
 protected:
  enum class flowcache { create, none };

  load_test(std::string prefix, db_kind kind, std::string table_text = hour_subscribers,
            flowcache cache = flowcache::create)
      : database_test(std::move(prefix), kind), table_text_(std::move(table_text)), cache_(cache) {}

  void SetUp() override {
    database_test::SetUp();
    if (!set_up_frozen_runs(table_text_, "subscribers.txt")) return;
    if (cache_ == flowcache::create) create_flowcache();
    set_up_ = !HasFatalFailure();
  }

  // Whether SetUp went through (the test neither skipped nor failed by then), so
  // that a fixture sets up its own part only then.
  bool set_up_done() const { return set_up_; }

  // kavro_flow --dialect D, as a command's first words.
  std::string kavro_flow() const { return flow_cmd() + " " + dialect_option(kind()); }

  // The same with the clock frozen at `when`.
  std::string kavro_flow_at(std::int64_t when) const { return frozen_clock(when) + kavro_flow(); }

  // Rows of the table, 0 when it does not exist.
  std::uint64_t rows_of(const std::string& t) {
    if (("\n" + table_names()).find("\n" + t + "\n") == std::string::npos) return 0;
    return std::stoull(query("SELECT COUNT(*) FROM " + t));
  }

  // The archive tables, whatever their day.
  std::vector<std::string> archive_tables() {
    std::vector<std::string> found;
    const std::string names = table_names();
    for (std::size_t b = 0, e; b < names.size(); b = e + 1) {
      e = names.find('\n', b);
      if (names.compare(b, 9, "flowstat_") == 0) found.push_back(names.substr(b, e - b));
    }
    return found;
  }

  // The rows of every archive table, whatever their day.
  std::uint64_t archived_rows() {
    std::uint64_t rows = 0;
    for (const std::string& archive : archive_tables()) rows += rows_of(archive);
    return rows;
  }

  // Every run's rows gone, the operator's flowcache kept empty: the database as
  // before the first load.
  void clear_loads() {
    for (const std::string& archive : archive_tables()) query("DROP TABLE " + archive);
    query("DROP TABLE IF EXISTS flowload");
    query("DELETE FROM flowcache");
  }

 private:
  std::string table_text_;
  flowcache cache_;
  bool set_up_ = false;
};

}  // namespace test_support
