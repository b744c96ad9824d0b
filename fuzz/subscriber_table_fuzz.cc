// Fuzz target: arbitrary bytes as the subscriber table file. Whatever the bytes, the
// loader either refuses them with status 2 and one line naming the file and the line,
// or gives a table whose subscribers, given to addresses, agree with its entries
// (the last entry for an address wins), whose warnings are single lines, and which never holds more entries
// than the header counts.
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/record_select.h"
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
  // Every local address of the table gets the subscriber of its last entry; a
  // local address not in it keeps what it had.
  std::unordered_map<std::uint32_t, std::uint32_t> last;
  for (const kavro::user_ip& e : t.entries)
    if (kavro::is_local(e.ip)) last[e.ip] = e.abon_id;
  kavro::address_tree tree;
  if (!kavro::tree_init(tree)) __builtin_trap();
  for (const auto& entry : last) kavro::tree_allocate_new(tree, entry.first, 0xFFFFFFFFu);
  constexpr std::uint32_t absent = 0x0AFFFFFEu;
  if (!last.contains(absent)) kavro::tree_allocate_new(tree, absent, 0xFFFFFFFFu);
  kavro::assign_subscribers(tree, t);
  for (const kavro::tree_item& n : tree.nodes) {
    const auto it = last.find(n.ip);
    if (n.abon_id != (it != last.end() ? it->second : 0xFFFFFFFFu)) __builtin_trap();
  }
  return 0;
}
