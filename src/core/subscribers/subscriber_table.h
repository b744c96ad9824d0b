// The subscriber table: which subscriber (abon_id) owns which local address.
//
// Text form: a header "count: N" and then N entries "IP-ABON_ID", separated by any
// white space. IP is an unsigned 32-bit decimal number (10.0.0.1 is 167772161) or
// dotted (10.0.0.1); ABON_ID an unsigned 32-bit decimal number. Nothing may stand
// between IP and the dash; white space after the dash is accepted. An address's
// subscriber is that of its last entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace kavro {

struct subscriber_entry {
  std::uint32_t ip = 0;
  std::uint32_t abon_id = 0;
};

struct subscriber_table {
  std::vector<subscriber_entry> entries;  // in file order
  std::uint32_t count = 0;                // the header's count (may exceed entries.size())
  std::vector<std::string> warnings;      // lines to report; the table is still used
};

// Parses a table text; `name` is used in messages. What makes a table unusable is
// a table_malformed failure, one line "NAME:LINE: what is wrong". The text is taken `piece` bytes
// at a time, as reading a file hands it over (0: all at once); the result is the
// same either way.
result<subscriber_table> parse_subscriber_table(std::string_view text, std::string_view name, std::size_t piece = 0);

// Reads and parses the table from fd, reading no more than it needs: a header
// that does not parse is refused from the first read (4 KiB at most), and reading
// stops once the counted entries are in, looking at most 64 KiB further only to
// warn that text follows. What has been parsed is not kept: memory follows the
// entries, not the text. A read error is a table_malformed failure too.
result<subscriber_table> read_subscriber_table(int fd, std::string_view name);

}  // namespace kavro
