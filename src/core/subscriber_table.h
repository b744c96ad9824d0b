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

// One slot of the open-addressing index: ip -> abon_id.
struct user_ip_slot {
  std::uint32_t ip = 0;
  std::uint32_t abon_id = 0;
  bool used = false;
};

struct user_ip_table {
  std::vector<user_ip> entries;      // in file order, as read
  std::uint32_t count = 0;           // the header's count (may exceed entries.size())
  std::vector<user_ip_slot> index;   // power-of-two size, at most half full
  unsigned index_shift = 32;         // 32 - log2(index.size())
};

struct load_result {
  int status = 0;                     // 0: table usable; 2: malformed, run must stop
  std::string error;                  // the one line to report when status != 0
  std::vector<std::string> warnings;  // lines to report when the run goes on
  user_ip_table table;
};

// Parses the table text. `name` is used in messages ("NAME:LINE: what").
// Never trusts the header's count for an allocation.
load_result load_user_ip_table(std::string_view text, std::string_view name);

// Subscriber of ip: the last entry in file order with that ip, or 0. O(1).
std::uint32_t subscriber_of(const user_ip_table& table, std::uint32_t ip);

}  // namespace kavro
