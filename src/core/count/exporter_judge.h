// The exporters' share of the record loop (count_worker.h): which of a batch's
// records count, and with what. Two judges of one shape, so that the loop is
// built once for each: every_flow takes every selected flow as it is, and
// exporter_judge asks the exporter table (-s, -e) about each run of records from
// one exporter: their rate, and whether and at which interfaces they count.
//
// select() goes over records [from, to) of a batch, at most
// address_counter::batch_size of them, writes the flows that count to
// accepted[0, n) in order and returns n; each record, counted or not, is noted
// in the journal's tap with its own counts (journal_tap.h), and the day sorter
// (flow_days.h) is told which record each flow at accepted[k] came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/count/exporters.h"
#include "core/count/local_networks.h"
#include "core/count/record_select.h"
#include "ftio/fields.h"
#include "ftio/reader.h"

namespace kavro {

// Without -s and -e: every flow to or from a local address counts, as it is.
class every_flow {
 public:
  every_flow(const record_fields& f, const local_networks& nets) : f_(f), nets_(nets) {}

  template <typename Tap, typename Days>
  std::size_t select(const ft::batch& b, std::size_t from, std::size_t to, flow_counts* accepted, Tap& tap,
                     Days& days) const {
    std::size_t n = 0;
    for (std::size_t j = from; j < to; ++j) {
      const bool local = select_flow(accepted[n], b[j], f_, nets_);
      days.keep(n, b[j]);
      tap.note(b[j], accepted[n].octets, accepted[n].packets);  // no rate: the record's own
      n += local;                                               // a rejected record's place goes to the next
    }
    return n;
  }

  // No slots: nothing counted per exporter.
  std::vector<std::uint64_t> take_tally() { return {}; }

 private:
  const record_fields& f_;
  const local_networks& nets_;
};

// With -s or -e: each flow judged as the table says of its exporter. What the
// flows passed is marked in `seen` (flags only ever set, so that the pieces a
// worker takes share one), what counted tallied per slot.
class exporter_judge {
 public:
  // The layout's records must carry what the table asks of them
  // (exporter_table::lacks).
  exporter_judge(const record_fields& f, const local_networks& nets, const exporter_table& table,
                 const ft::record_layout& layout, exporter_sightings& seen)
      : f_(f), nets_(nets), table_(table), ef_(exporter_fields::of(layout)), seen_(seen), tally_(table.slots()) {}

  template <typename Tap, typename Days>
  std::size_t select(const ft::batch& b, std::size_t from, std::size_t to, flow_counts* accepted, Tap& tap,
                     Days& days) {
    std::size_t n = 0;
    // A run of records from one exporter at a time, judged as the table says.
    for (std::size_t j = from; j < to;) {
      const std::uint32_t exaddr = load_u32(b[j] + ef_.exaddr);
      const exporter_table::judge& e = table_.judge_of(exaddr);
      const std::uint64_t rate = e.rate;
      const std::size_t first_n = n;
      seen_.slots[e.slot] = 1;
      if (e.interfaces != nullptr && e.passed_at == exporter_table::judge::no_place) {
        // At the interfaces named, a bit each: those the run passed kept in a register.
        std::uint8_t passed = 0;
        for (; j < to && load_u32(b[j] + ef_.exaddr) == exaddr; ++j) {
          const bool local = select_flow(accepted[n], b[j], f_, nets_, rate);
          days.keep(n, b[j]);
          tap.note(b[j], load_u32(b[j] + f_.doctets), load_u32(b[j] + f_.dpkts));
          const std::uint8_t named = e.named_at(load_u32(b[j] + ef_.interfaces));
          n += static_cast<std::size_t>(local & (named != 0));
          passed |= named;
        }
        seen_.interface_bits[e.slot] |= passed;
      } else if (e.interfaces != nullptr) {  // at the interfaces named, more than a byte has bits
        std::uint8_t* const passed = seen_.interfaces.data() + e.passed_at;
        for (; j < to && load_u32(b[j] + ef_.exaddr) == exaddr; ++j) {
          const bool local = select_flow(accepted[n], b[j], f_, nets_, rate);
          days.keep(n, b[j]);
          tap.note(b[j], load_u32(b[j] + f_.doctets), load_u32(b[j] + f_.dpkts));
          const std::uint32_t io = load_u32(b[j] + ef_.interfaces);
          passed[io & 0xFFFF] = 1;
          passed[io >> 16] = 1;
          n += static_cast<std::size_t>(local & (e.named_at(io) != 0));
        }
      } else if (e.observed) {  // all the exporter's flows
        for (; j < to && load_u32(b[j] + ef_.exaddr) == exaddr; ++j) {
          const bool local = select_flow(accepted[n], b[j], f_, nets_, rate);
          days.keep(n, b[j]);
          tap.note(b[j], load_u32(b[j] + f_.doctets), load_u32(b[j] + f_.dpkts));
          n += local;
        }
      } else {  // none of them
        for (; j < to && load_u32(b[j] + ef_.exaddr) == exaddr; ++j)
          tap.note(b[j], load_u32(b[j] + f_.doctets), load_u32(b[j] + f_.dpkts));
      }
      tally_[e.slot] += n - first_n;
    }
    return n;
  }

  // The flows counted from each of the table's slots so far, given up.
  std::vector<std::uint64_t> take_tally() { return std::move(tally_); }

 private:
  const record_fields& f_;
  const local_networks& nets_;
  const exporter_table& table_;
  const exporter_fields ef_;
  exporter_sightings& seen_;
  std::vector<std::uint64_t> tally_;
};

}  // namespace kavro
