// Fuzz target: arbitrary bytes as the subscriber table file. Whatever the bytes, the
// loader either refuses them with status 2 and one line naming the file and the line,
// or gives a table whose lookups agree with its entries (the last entry for an
// address wins), whose warnings are single lines, and which never holds more entries
// than the header counts.
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/subscriber_table.h"

namespace {

constexpr std::string_view name = "t.txt";

bool one_line(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos && s.starts_with(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kavro::load_result r = kavro::load_user_ip_table(text, name);
  if (r.status != 0) {
    if (r.status != 2 || !one_line(r.error) || !r.table.entries.empty()) __builtin_trap();
    return 0;
  }
  if (!r.error.empty()) __builtin_trap();
  for (const std::string& w : r.warnings)
    if (!one_line(w)) __builtin_trap();
  const kavro::user_ip_table& t = r.table;
  if (t.count == 0 || t.entries.size() > t.count) __builtin_trap();
  // The index: a power of two in size, at most half full, one slot per address.
  const std::size_t slots = t.index.size();
  if (slots != 0 && (slots & (slots - 1)) != 0) __builtin_trap();
  std::unordered_map<std::uint32_t, std::uint32_t> last;
  for (const kavro::user_ip& e : t.entries) last[e.ip] = e.abon_id;
  if (!last.empty() && last.size() * 2 > slots) __builtin_trap();
  std::size_t used = 0;
  for (const kavro::user_ip_slot& s : t.index) used += s.used ? 1 : 0;
  if (used != last.size()) __builtin_trap();
  for (const auto& [ip, abon] : last)
    if (kavro::subscriber_of(t, ip) != abon) __builtin_trap();
  // An address not in the table has no subscriber.
  for (std::uint32_t probe : {0u, 1u, 0x0A000001u, 0xFFFFFFFFu})
    if (!last.contains(probe) && kavro::subscriber_of(t, probe) != 0) __builtin_trap();
  return 0;
}
