/*
 * Turns the -s and -e arguments into an exporter_choice, refusing malformed and repeated ones,
 * then builds from it the table the record loop asks. Constructing the table gives each named
 * exporter a slot, in ascending address order, and the rest one last slot; facts, judges and the
 * flags of exporter_sightings are all indexed by it. A stream goes through lacks() before its
 * records are judged, since exporter_fields leaves 0 for an absent field. Flags start from
 * no_sightings(), are ORed together by merge(), and are read back by unseen_interfaces().
 */
#include "core/count/exporters.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "core/count/local_networks.h"
#include "core/count/record_select.h"

namespace kavro {

namespace {

failure bad(std::string what) { return {failure_kind::usage, std::move(what)}; }

// A decimal number made of digits only, at most `max`.
template <typename T>
std::optional<T> parse_number(std::string_view s, T max) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;  // no sign, no blank
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters leave `end` short of the text, and a number too large for T sets `ec`, so
  // 65536 read as 16 bits is refused, not wrapped.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::string rate_range_message(std::string_view arg) {
  return "-s " + std::string(arg) + ": the sampling rate must be a whole number from 1 to " + std::to_string(max_rate);
}

}  // namespace

result<void> exporter_choice::add_rate(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  // Parsed here but judged later: with an exporter named, a bad address is reported before a bad
  // rate. "A.B.C.D=" leaves an empty text, which is no number.
  const std::optional<std::uint64_t> value =
      parse_number<std::uint64_t>(eq == std::string_view::npos ? arg : arg.substr(eq + 1), max_rate);
  if (eq == std::string_view::npos) {
    if (!value || *value == 0) return bad(rate_range_message(arg));
    if (rate) return bad("-s " + std::string(arg) + ": the rate of the exporters not named is given twice");
    rate = *value;
    return {};
  }
  const std::optional<std::uint32_t> exporter = read_dotted(arg.substr(0, eq));
  if (!exporter)
    return bad("-s " + std::string(arg) + ": '" + std::string(arg.substr(0, eq)) +
               "' is not an exporter's address (expected A.B.C.D=N)");
  if (!value || *value == 0) return bad(rate_range_message(arg));
  for (const exporter_rate& r : rates)
    if (r.exporter == *exporter)
      return bad("-s " + std::string(arg) + ": exporter " + dotted(*exporter) + " is given a rate twice");
  rates.push_back({*exporter, *value, "-s " + std::string(arg)});
  return {};
}

result<void> exporter_choice::add_point(std::string_view arg) {
  const std::string shown = "-e " + std::string(arg);
  const std::size_t colon = arg.find(':');
  const std::optional<std::uint32_t> exporter = read_dotted(arg.substr(0, colon));
  if (!exporter)
    return bad(shown + ": '" + std::string(arg.substr(0, colon)) +
               "' is not an exporter's address (expected A.B.C.D or A.B.C.D:IFINDEX[,IFINDEX...])");
  observation_point p{*exporter, {}, shown};
  if (colon != std::string_view::npos) {
    std::string_view list = arg.substr(colon + 1);
    // Each pass takes one word up to a comma. "1,2," leaves an empty list after its last comma, so
    // the next pass refuses the missing index, as it does for nothing after the colon.
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::string_view word = list.substr(0, comma);
      if (word.empty()) return bad(shown + ": an interface index is missing (expected A.B.C.D:IFINDEX[,IFINDEX...])");
      const std::optional<std::uint16_t> ifindex = parse_number<std::uint16_t>(word, 65535);
      if (!ifindex) return bad(shown + ": '" + std::string(word) + "' is not an interface index (0 to 65535)");
      p.interfaces.push_back(*ifindex);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // Sorting brings duplicates together for adjacent_find, and fixes the order by which the table
    // hands out bits: unseen_interfaces() relies on the same order.
    std::sort(p.interfaces.begin(), p.interfaces.end());
    if (const auto twice = std::adjacent_find(p.interfaces.begin(), p.interfaces.end()); twice != p.interfaces.end())
      return bad(shown + ": interface " + std::to_string(*twice) + " is named twice");
  }
  for (const observation_point& q : points)
    if (q.exporter == *exporter)
      return bad(shown + ": exporter " + dotted(*exporter) +
                 " is named twice (name all its interfaces in one -e, as A.B.C.D:1,2)");
  // Stored only once every check has passed: a refused argument leaves the choice as it was.
  points.push_back(std::move(p));
  return {};
}

namespace {

// Whether the layout's input and output interfaces sit side by side, as one
// 32-bit word (in either order).
bool interfaces_adjacent(const ft::record_layout& l) {
  if (!l.holds(ft::field::input) || !l.holds(ft::field::output)) return false;
  const std::size_t in = l.offset(ft::field::input), out = l.offset(ft::field::output);
  return in + 2 == out || out + 2 == in;
}

}  // namespace

exporter_fields exporter_fields::of(const ft::record_layout& l) {
  exporter_fields f;
  if (l.holds(ft::field::exaddr)) f.exaddr = l.offset(ft::field::exaddr);
  // The lower offset starts the word. Which interface comes first does not matter, because
  // named_at() ORs the bytes of both halves.
  if (interfaces_adjacent(l)) f.interfaces = std::min(l.offset(ft::field::input), l.offset(ft::field::output));
  return f;
}

exporter_table::exporter_table(const exporter_choice& choice) {
  std::vector<std::uint32_t> named;
  for (const exporter_rate& r : choice.rates) named.push_back(r.exporter);
  for (const observation_point& p : choice.points) named.push_back(p.exporter);
  std::sort(named.begin(), named.end());
  // An exporter named by both -s and -e gets one slot, which takes its rate from the one and its
  // interfaces from the other.
  named.erase(std::unique(named.begin(), named.end()), named.end());

  const std::uint64_t other_rate = choice.rate.value_or(1);
  // A single -e turns off every exporter that no -e names, including one that only -s names.
  const bool every_exporter = choice.points.empty();
  std::size_t with_interfaces = 0;
  for (const std::uint32_t a : named) {
    slot_facts f{a, other_rate, every_exporter, {}, {}, {}};
    for (const exporter_rate& r : choice.rates)
      if (r.exporter == a) {
        f.rate = r.rate;
        f.rate_option = r.text;
      }
    for (const observation_point& p : choice.points)
      if (p.exporter == a) {
        f.observed = true;
        f.interfaces = p.interfaces;
        f.point_option = p.text;
        with_interfaces += !p.interfaces.empty();
      }
    facts_.push_back(std::move(f));
  }
  // Pushed after the named ones, so its index is named.size(), the value other_ takes below.
  facts_.push_back({std::nullopt, other_rate, every_exporter, {}, {}, {}});

  // Sized in full before the judges take pointers into it: growing it later could move the bytes
  // and leave those pointers dangling.
  interfaces_.assign(std::size_t{65536} * with_interfaces, 0);
  std::size_t next = 0;
  for (const slot_facts& f : facts_) {
    judge e;
    e.rate = f.rate;
    e.observed = f.observed;
    e.slot = static_cast<std::uint32_t>(judges_.size());
    if (!f.interfaces.empty()) {
      std::uint8_t* at = &interfaces_[next];
      next += 65536;
      // Interfaces 3, 10 and 20 get the bytes 1, 2 and 4, so a flow from 10 to 20 gives 6. A ninth
      // would need 1 << 8, which a byte cuts to 0, the mark of an interface not named; hence plain
      // 1s beyond eight.
      const bool bits = f.interfaces.size() <= 8;
      for (std::size_t k = 0; k < f.interfaces.size(); ++k)
        at[f.interfaces[k]] = static_cast<std::uint8_t>(bits ? 1u << k : 1u);
      e.interfaces = at;
      if (!bits) {
        // An offset, not a pointer: each worker has its own array of sightings.
        e.passed_at = passed_bytes_;
        passed_bytes_ += 65536;
      }
    }
    judges_.push_back(e);
  }
  other_ = static_cast<std::uint32_t>(named.size());

  // Starting at 1 keeps shift_ at 63 or less, as a 64-bit shift by 64 is undefined. Three
  // exporters give 8 cells and a shift of 61. At least half the cells stay empty, which is what
  // ends the probe in slot_of() for an address not named.
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < 2 * named.size()) ++bits;
  cells_.assign(std::size_t{1} << bits, cell{});
  shift_ = 64 - bits;
  cell_mask_ = static_cast<std::uint32_t>(cells_.size() - 1);
  for (std::uint32_t s = 0; s < named.size(); ++s) {
    // The hash and the step must match slot_of(), or a named exporter would be taken for one of
    // the others.
    std::uint32_t h = static_cast<std::uint32_t>((std::uint64_t{named[s]} * 0x9E3779B97F4A7C15ull) >> shift_);
    while (cells_[h].slot != no_slot) h = (h + 1) & cell_mask_;
    cells_[h] = {named[s], s};
  }

  // A rate for all exporters alone needs no address: with none named, every lookup ends at the
  // other exporters' slot.
  if (!choice.points.empty())
    needs_exaddr_ = choice.points.front().text;
  else if (!choice.rates.empty())
    needs_exaddr_ = choice.rates.front().text;
  for (const observation_point& p : choice.points)
    if (!p.interfaces.empty() && needs_interfaces_.empty()) needs_interfaces_ = p.text;
}

std::optional<std::string> exporter_table::lacks(const ft::header& h, const ft::record_layout& l) const {
  // Stream-version-1 records have no exporter's address: the reader gives 0.
  if (!needs_exaddr_.empty() && (h.s_version == 1 || !l.declares(ft::bit(ft::field::exaddr))))
    return needs_exaddr_ + " needs each flow's exporter address, which " +
           (h.s_version == 1 ? "stream-version-1 records (" + format_name(l) + ")" : format_name(l) + " records") +
           " do not carry";
  // Adjacency counts too, since both interfaces are read by one 32-bit load.
  if (!needs_interfaces_.empty() &&
      (!l.declares(ft::fields_of({ft::field::input, ft::field::output})) || !interfaces_adjacent(l)))
    return needs_interfaces_ + " needs each flow's input and output interfaces, which " + format_name(l) +
           " records do not carry";
  return std::nullopt;
}

void exporter_sightings::merge(const exporter_sightings& other) {
  if (other.slots.empty()) return;
  // The loops below run over this object's own sizes, so an unsized one takes the other whole.
  if (slots.empty()) {
    *this = other;
    return;
  }
  // Both sides must come from the same table, as one index serves both.
  for (std::size_t s = 0; s < slots.size(); ++s) {
    slots[s] |= other.slots[s];
    interface_bits[s] |= other.interface_bits[s];
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) interfaces[i] |= other.interfaces[i];
}

exporter_sightings exporter_table::no_sightings() const {
  return {std::vector<std::uint8_t>(judges_.size(), 0), std::vector<std::uint8_t>(judges_.size(), 0),
          std::vector<std::uint8_t>(passed_bytes_, 0)};
}

std::vector<std::uint16_t> exporter_table::unseen_interfaces(std::size_t slot, const exporter_sightings& seen) const {
  std::vector<std::uint16_t> unseen;
  // No sightings were gathered, so there are no flags to index: every interface named is unseen.
  if (seen.slots.empty()) return facts_[slot].interfaces;
  const std::size_t at = judges_[slot].passed_at;
  const std::vector<std::uint16_t>& named = facts_[slot].interfaces;
  // Bit k belongs to the k-th interface: with 3, 10 and 20 named and bits 6 seen, only bit 0 is
  // clear and 3 is returned.
  for (std::size_t k = 0; k < named.size(); ++k)
    if (at == judge::no_place ? (seen.interface_bits[slot] >> k & 1) == 0 : seen.interfaces[at + named[k]] == 0)
      unseen.push_back(named[k]);
  return unseen;
}

}  // namespace kavro
