// Fuzz target: arbitrary bytes as the subscriber table file. Whatever the bytes, the
// parser either refuses them with one line naming the file and the line, or gives a
// table whose subscribers, given to addresses, agree with its entries (the last
// entry for an address wins), whose warnings are single lines, and which never
// holds more entries than the header counts. Taking the bytes a few at a time (1 to
// 13), as reading a file does, gives the same result as taking them at once.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/count/address_counter.h"
#include "core/count/local_networks.h"
#include "core/subscribers/subscriber_assignment.h"
#include "core/subscribers/subscriber_table.h"

namespace {

constexpr std::string_view name = "t.txt";

bool one_line(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos && s.starts_with(name);
}

bool same(const kavro::result<kavro::subscriber_table>& a, const kavro::result<kavro::subscriber_table>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a) return a.error().kind == b.error().kind && a.error().message == b.error().message;
  const auto& x = *a;
  const auto& y = *b;
  if (x.count != y.count || x.warnings != y.warnings || x.entries.size() != y.entries.size()) return false;
  for (std::size_t i = 0; i < x.entries.size(); ++i)
    if (x.entries[i].ip != y.entries[i].ip || x.entries[i].abon_id != y.entries[i].abon_id) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kavro::result<kavro::subscriber_table> r = kavro::parse_subscriber_table(text, name);
  // Picked by the length, not by a byte: every table starts with the same bytes.
  const std::size_t piece = 1 + size % 13;
  if (!same(r, kavro::parse_subscriber_table(text, name, piece))) __builtin_trap();
  if (!r) {
    if (!one_line(r.error().message)) __builtin_trap();
    return 0;
  }
  const kavro::subscriber_table& t = *r;
  for (const std::string& w : t.warnings)
    if (!one_line(w)) __builtin_trap();
  if (t.count == 0 || t.entries.size() > t.count) __builtin_trap();
  // Every local address of the table gets the subscriber of its last entry; a
  // local address not in it keeps what it had.
  const kavro::local_networks nets;
  std::unordered_map<std::uint32_t, std::uint32_t> last;
  for (const kavro::subscriber_entry& e : t.entries)
    if (nets.contains(e.ip)) last[e.ip] = e.abon_id;
  kavro::address_counter c(nets);
  for (const auto& entry : last) c.merge({entry.first, 0, 0, 0});
  constexpr std::uint32_t absent = 0x0AFFFFFEu;
  if (!last.contains(absent)) c.merge({absent, 0, 0, 0});
  for (auto& n : c.nodes()) n.abon_id = 0xFFFFFFFFu;
  kavro::assign_subscribers(c.nodes(), c.index(), nets, t);
  for (const kavro::address_node& n : c.nodes()) {
    const auto it = last.find(n.ip);
    if (n.abon_id != (it != last.end() ? it->second : 0xFFFFFFFFu)) __builtin_trap();
  }
  return 0;
}
