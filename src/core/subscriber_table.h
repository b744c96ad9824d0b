// The subscriber address table: which subscriber (abon_id) owns which local address.
//
// Text form: a header "count: N" and then N entries "IP-ABON_ID" (both unsigned
// decimal 32-bit numbers), separated by any white space. The loader works on the
// file's bytes so that it can be fed any input; opening the file is the caller's job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

struct user_ip {
  std::uint32_t abon_id = 0;
  std::uint32_t ip = 0;
};

struct user_ip_table {
  std::vector<user_ip> entries;      // in file order, as read
  std::uint32_t count = 0;           // the header's count (may exceed entries.size())
};

struct load_result {
  int status = 0;                     // 0: table usable; 2: malformed, run must stop
  std::string error;                  // the one line to report when status != 0
  std::vector<std::string> warnings;  // lines to report when the run goes on
  user_ip_table table;
};

// Parses the table text. `name` is used in messages ("NAME:LINE: what").
// Never trusts the header's count for an allocation. An address's subscriber is
// that of its last entry; the entries are kept in file order for the run to apply
// to the addresses it saw (assign_subscribers), which for a big table costs less
// than an index over all of them built before the stream.
load_result load_user_ip_table(std::string_view text, std::string_view name);

}  // namespace kavro
