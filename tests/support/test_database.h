// A database of its own for each test, in one of the three databases kavro_flow
// writes for: on the throwaway MariaDB server that ctest starts before the
// database tests (tests/db/mariadb-server.sh, folder KAVRO_DB_DIR), on the
// throwaway PostgreSQL cluster (tests/db/postgresql-server.sh, KAVRO_PG_DIR), or
// in an SQLite file in the test's folder; the client a load is piped into, the
// queries an operator would make, and the cache table the operator creates.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/sql/dialects.h"
#include "core/sql/sql_writer.h"
#include "kavro_test.h"

#ifndef KAVRO_DB_DIR
#define KAVRO_DB_DIR ""
#endif
#ifndef KAVRO_PG_DIR
#define KAVRO_PG_DIR ""
#endif

namespace test_support {

enum class db_kind { mariadb, postgresql, sqlite };

// What the tests know of each database, one row each: the operator's flowcache
// table and what the client says when a load fails. kavro_flow's side (its
// dialect, the most its columns hold) is asked of kavro_flow's own table.
struct db_facts {
  db_kind kind;
  std::string_view name;            // also a parameterized test's case, and a --dialect value
  std::string_view key_type;        // flowcache's abon_id and last_time, as an operator creates them
  std::string_view counter_type;    // its octets and packets
  std::string_view narrow_counter;  // an octets column that refuses values past 2^32 - 1
  std::string_view out_of_range;    // said when a load fails on a value its column cannot hold
  std::string_view duplicate;       // said when the journal refuses stream {} (the id, where it is said)
  std::string_view missing_table;   // said when a statement names table {}, which does not exist
};

inline constexpr db_facts databases[] = {
    {db_kind::mariadb, "mariadb", "INT UNSIGNED", "BIGINT UNSIGNED", "INT UNSIGNED", "Out of range",
     "Duplicate entry '{}' for key 'PRIMARY'", ".{}' doesn't exist"},
    {db_kind::postgresql, "postgresql", "bigint", "bigint", "integer", "integer out of range",
     "Key (stream_id)=({}) already exists.", "relation \"{}\" does not exist"},
    {db_kind::sqlite, "sqlite", "INTEGER", "INTEGER", "INTEGER CHECK (octets <= 4294967295)", "CHECK constraint failed",
     "UNIQUE constraint failed: flowload.stream_id", "no such table: {}"},
};

inline const db_facts& facts(db_kind k) {
  for (const db_facts& f : databases)
    if (f.kind == k) return f;
  ADD_FAILURE() << "no facts of database " << static_cast<int>(k);
  return databases[0];
}

// "mariadb", "postgresql", "sqlite": also the name of a parameterized test's case.
inline std::string kind_name(db_kind k) { return std::string(facts(k).name); }

// The dialect kavro_flow writes for the database.
inline const kavro::sql_dialect& dialect_of(db_kind k) {
  const kavro::sql_dialect* d = kavro::dialect_named(facts(k).name);
  if (d == nullptr) {
    ADD_FAILURE() << "--dialect " << facts(k).name << " names no dialect";
    return kavro::sql_dialects().front();
  }
  return *d;
}

// kavro_flow's option for the database's dialect.
inline std::string dialect_option(db_kind k) { return "--dialect " + std::string(dialect_of(k).name); }

// The most a count column of the database holds, as kavro_flow's dialect has it.
inline std::uint64_t largest_count(db_kind k) { return dialect_of(k).writer().limits().largest_count; }

// The flowcache table as an operator creates it (README, manual); `counters` is
// the type of its octets and packets columns, the database's own when empty.
inline std::string flowcache_table(db_kind k = db_kind::mariadb, std::string counters = "") {
  const db_facts& f = facts(k);
  if (counters.empty()) counters = f.counter_type;
  const std::string key(f.key_type);
  return "CREATE TABLE flowcache (abon_id " + key + " NOT NULL PRIMARY KEY, last_time " + key + ", octets " + counters +
         ", packets " + counters + ");";
}

// A flowcache whose octets column refuses values past 2^32 - 1: a table on which a
// load fails half-way.
inline std::string narrow_flowcache_table(db_kind k) {
  return flowcache_table(k, std::string(facts(k).narrow_counter));
}

// What the client says when a load fails on a value its column cannot hold.
inline std::string out_of_range_error(db_kind k) { return std::string(facts(k).out_of_range); }

// What the client says when the journal refuses the stream `id`.
inline std::string duplicate_stream_error(db_kind k, const std::string& id) {
  std::string said(facts(k).duplicate);
  if (const std::size_t at = said.find("{}"); at != std::string::npos) said.replace(at, 2, id);
  return said;
}

// What the client says when a statement names `table`, which does not exist.
inline std::string missing_table_error(db_kind k, const std::string& table) {
  std::string said(facts(k).missing_table);
  said.replace(said.find("{}"), 2, table);
  return said;
}

// A database's name for the running test: PREFIX + the test's name, in lower
// case, with its case's name after an underscore, then `suffix`; a name longer
// than a database's may be is cut, with a digest of the whole after it.
inline std::string test_database_name(const std::string& prefix, const std::string& suffix = "") {
  std::string name = prefix;
  for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix) {
    const auto u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (name.size() > 60) {
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(name));
    name = name.substr(0, 43) + "_" + digest;
  }
  return name;
}

// One database: the command a load is piped into, and queries of it.
class test_database {
 public:
  // Creates database `name` of kind `k` afresh (in `dir`, for an SQLite file).
  test_database(db_kind k, std::string name, const std::filesystem::path& dir) : kind_(k), name_(std::move(name)) {
    if (k == db_kind::sqlite) {
      file_ = dir / (name_ + ".sqlite");
      std::filesystem::remove(file_);
    } else {
      admin("DROP DATABASE IF EXISTS " + name_ + (k == db_kind::postgresql ? " WITH (FORCE)" : "") +
                ";\nCREATE DATABASE " + name_ + ";\n",
            dir);
    }
  }

  void drop(const std::filesystem::path& dir) {
    if (kind_ == db_kind::sqlite)
      std::filesystem::remove(file_);
    else
      admin("DROP DATABASE IF EXISTS " + name_ + (kind_ == db_kind::postgresql ? " WITH (FORCE)" : "") + ";\n", dir);
  }

  db_kind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // The client, as a command, with this database chosen.
  std::string client() const {
    switch (kind_) {
      case db_kind::mariadb: return mariadb_client() + " " + name_;
      case db_kind::postgresql: return postgresql_client() + " -d " + name_;
      case db_kind::sqlite: return "sqlite3 " + sh_quote(file_);
    }
    return "";
  }

  // Runs SQL in this database; returns the rows, tab-separated, one a line.
  std::string query(const std::string& sql, const std::filesystem::path& dir) const {
    write_file(dir / "query.sql", sql);
    const std::string in = sh_quote(dir / "query.sql");
    std::string command;
    switch (kind_) {
      case db_kind::mariadb: command = mariadb_client() + " -N -B " + name_ + " < " + in; break;
      case db_kind::postgresql:
        command =
            postgresql_client() + " -q -A -t -F " + sh_quote("\t") + " -v ON_ERROR_STOP=1 -d " + name_ + " -f " + in;
        break;
      case db_kind::sqlite:
        command = "sqlite3 -bail -batch -separator " + sh_quote("\t") + " " + sh_quote(file_) + " < " + in;
        break;
    }
    const cmd_result r = run_cmd(command);
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    return r.out;
  }

  // The names of its tables, in order, one a line.
  std::string table_names(const std::filesystem::path& dir) const {
    switch (kind_) {
      case db_kind::mariadb: return query("SHOW TABLES", dir);
      case db_kind::postgresql:
        return query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename", dir);
      case db_kind::sqlite: return query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", dir);
    }
    return "";
  }

  // An SQL expression: the bytes of a binary column in upper-case hexadecimal.
  std::string hex_of(const std::string& column) const {
    return kind_ == db_kind::postgresql ? "upper(encode(" + column + ", 'hex'))" : "HEX(" + column + ")";
  }

  static std::string mariadb_client() { return "mariadb --defaults-file=" + sh_quote(mariadb_dir() + "/client.cnf"); }
  static std::string mariadb_dir() { return KAVRO_DB_DIR; }
  static std::string postgresql_dir() { return KAVRO_PG_DIR; }

  // psql with what DIR/client.env says (PGHOST, PGPORT, PGUSER), ~/.psqlrc unread.
  static std::string postgresql_client() {
    std::string env;
    const std::string text = read_file(postgresql_dir() + "/client.env");
    for (std::size_t b = 0, e; b < text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      const std::string line = text.substr(b, e - b);
      if (const std::size_t eq = line.find('='); eq != std::string::npos)
        env += line.substr(0, eq + 1) + sh_quote(line.substr(eq + 1)) + " ";
    }
    return env + "psql -X";
  }

 private:
  // Runs SQL on the server without choosing a database.
  void admin(const std::string& sql, const std::filesystem::path& dir) const {
    write_file(dir / "admin.sql", sql);
    const std::string in = sh_quote(dir / "admin.sql");
    const cmd_result r =
        run_cmd(kind_ == db_kind::mariadb ? mariadb_client() + " -N -B < " + in
                                          : postgresql_client() + " -q -v ON_ERROR_STOP=1 -d postgres -f " + in);
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  }

  db_kind kind_;
  std::string name_;
  std::filesystem::path file_;  // SQLite
};

class database_test : public program_test {
 protected:
  // Databases are named PREFIX + the test's name in lower case (+ its case).
  explicit database_test(std::string prefix, db_kind kind = db_kind::mariadb)
      : prefix_(std::move(prefix)), kind_(kind) {}

  void SetUp() override {
    const std::string what = kind_name(kind_);
    if (kind_ == db_kind::sqlite) {
      KAVRO_NEED_PROGRAM("sqlite3", "sqlite3");
    } else {
      const std::string server =
          kind_ == db_kind::mariadb ? test_database::mariadb_dir() : test_database::postgresql_dir();
      const std::filesystem::path unavailable = server + "/unavailable";
      KAVRO_NEED(!server.empty() && !std::filesystem::exists(unavailable),
                 "a " + what + " server: " + read_file(unavailable));
      ASSERT_TRUE(std::filesystem::exists(server + (kind_ == db_kind::mariadb ? "/client.cnf" : "/client.env")))
          << "no " << what << " server in " << server << " (run these tests through ctest)";
    }
    db_ = std::make_unique<test_database>(kind_, test_database_name(prefix_), dir.path);
  }

  void TearDown() override {
    if (db_ && !HasFailure()) db_->drop(dir.path);
  }

  db_kind kind() const { return kind_; }

  // The client with the test's database chosen: what a load is piped into.
  std::string db_client() const { return db_->client(); }

  // Runs SQL in the test's database; returns the rows, tab-separated, one per line.
  std::string query(const std::string& sql) { return db_->query(sql, dir.path); }

  // The test's tables, in order, one a line.
  std::string table_names() { return db_->table_names(dir.path); }

  // Creates the test's flowcache table (see flowcache_table).
  void create_flowcache(const std::string& counters = "") { query(flowcache_table(kind_, counters)); }

  // Another database of the test's own, `suffix` after its name.
  std::unique_ptr<test_database> other_database(const std::string& suffix) const {
    return std::make_unique<test_database>(kind_, test_database_name(prefix_, suffix), dir.path);
  }

  const test_database& database() const { return *db_; }
  const std::string& db() const { return db_->name(); }
  const temp_dir& tmp() const { return dir; }

 private:
  std::string prefix_;
  db_kind kind_;
  std::unique_ptr<test_database> db_;
};

// The name of a case of a test parameterized by db_kind.
inline std::string db_case_name(const ::testing::TestParamInfo<db_kind>& info) { return kind_name(info.param); }

}  // namespace test_support
