#include "core/sql/dialects.h"

#include <algorithm>

namespace kavro {

// Each dialect's writer, from the dialect's own file.
const sql_writer& mysql_writer();
const sql_writer& postgresql_writer();
const sql_writer& sqlite_writer();

namespace {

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
