#include "core/sql/dialects.h"

#include <algorithm>

namespace kavro {

// A new dialect is a file of its own beside these, with its writer behind
// sql_writer (sql_writer.h); its writer's declaration here and its row in the
// table; and its file's line in src/core/CMakeLists.txt. Nothing else names it.
const sql_writer& mysql_writer();
const sql_writer& postgresql_writer();
const sql_writer& sqlite_writer();

namespace {

// The default first; each row's help says the database, then its clients.
constexpr sql_dialect table[] = {
    {"mysql", {"mariadb"}, "MySQL and MariaDB (mariadb, mysql)", mysql_writer},
    {"postgresql", {"psql", "postgres"}, "PostgreSQL (psql)", postgresql_writer},
    {"sqlite", {"sqlite3"}, "SQLite (sqlite3)", sqlite_writer},
};

}  // namespace

std::span<const sql_dialect> sql_dialects() { return table; }

const sql_dialect* dialect_named(std::string_view name) {
  for (const sql_dialect& d : table)
    if (!name.empty() && (name == d.name || std::find(d.aliases.begin(), d.aliases.end(), name) != d.aliases.end()))
      return &d;
  return nullptr;
}

}  // namespace kavro
