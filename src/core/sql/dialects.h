// The SQL dialects a run can write, one row each in one table (dialects.cc): the
// name --dialect takes, the other names it takes for the same, what --help says,
// and the writer of its text (one file per dialect). The option's parsing, its
// help and its refusal are made from the table, and so are the tests' cases.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kavro {

class sql_writer;
class task_crew;

struct sql_dialect {
  std::string_view name;
  std::array<std::string_view, 3> aliases;  // "" past the last
  std::string_view help;                    // one line
  const sql_writer& (*writer)();
};

// Every dialect, the default first.
std::span<const sql_dialect> sql_dialects();

// The dialect of a --dialect value, by its name or an alias; nullptr for none.
const sql_dialect* dialect_named(std::string_view name);

// What SQL a run writes.
struct sql_choice {
  bool archive = false;
  bool cache = false;
  bool journal = false;    // with archive or cache or both
  bool multi_row = false;  // the cache as multi-row upserts
  const sql_dialect* dialect = &sql_dialects().front();
  bool archive_id = false;    // the archive table created with a key of its own
  bool no_create = false;     // no table created: they are made beforehand
  bool bulk = false;          // the rows by the database's bulk path, where it has one (--bulk)
  bool conflicts = false;     // the client's errors as they tell a conflict (--retries)
  bool directions = false;    // the archive's rows also split into received and sent (--directions)
  task_crew* crew = nullptr;  // the archive's rows formatted on its threads too; none: on the caller's alone
};

}  // namespace kavro
