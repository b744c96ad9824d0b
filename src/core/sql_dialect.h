// The SQL dialects the run can write, each for the client that loads it: MySQL
// (mariadb, mysql), PostgreSQL (psql) and SQLite (sqlite3).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

enum class sql_dialect { mysql, postgresql, sqlite };

// The dialect of a --dialect value: "mysql", "postgresql" or "sqlite".
inline std::optional<sql_dialect> dialect_named(std::string_view name) {
  if (name == "mysql") return sql_dialect::mysql;
  if (name == "postgresql") return sql_dialect::postgresql;
  if (name == "sqlite") return sql_dialect::sqlite;
  return std::nullopt;
}

// The largest count (octets, packets, flows) the dialect's columns hold:
// MySQL's BIGINT UNSIGNED holds every 64-bit sum; PostgreSQL has no unsigned
// types, and SQLite's integers are signed 64-bit (a larger literal would become a
// floating-point value there, its low digits lost).
inline constexpr std::uint64_t largest_count(sql_dialect d) {
  return d == sql_dialect::mysql ? UINT64_MAX : std::uint64_t{INT64_MAX};
}

}  // namespace kavro
