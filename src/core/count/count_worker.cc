#include "core/count/count_worker.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/text.h"
#include "core/count/record_select.h"
#include "core/journal/stream_identity.h"
#include "ftio/reader.h"

namespace kavro {

namespace {

// Records asked of the reader at a time.
constexpr std::size_t read_batch = 256;
// Bytes a worker reads at a time when other workers count beside it.
constexpr std::size_t shared_block_size = std::size_t{256} << 10;

// The piece's reader, nothing for a file that is gone, or why there is none.
result<opened_stream> open_piece(count_job& job, const piece& pc, ft::read_buffer& buffer) {
  const input_file& in = job.inputs.files[pc.input];
  if (pc.is == piece::form::range)
    return job.ranged[pc.input].open_range(in, job.standard_input, pc.first, pc.records, &buffer);
  ft::read_options ro;
  ro.inflate_ahead = job.inflate_ahead;
  ro.buffer = &buffer;
  return open_input(in, job.standard_input, ro);
}

// Tells an input read in ranges that one is over, once the range's reader is gone.
struct range_over {
  explicit range_over(ranged_input* in) : input(in) {}
  range_over(const range_over&) = delete;
  range_over& operator=(const range_over&) = delete;
  ~range_over() {
    if (input != nullptr) input->done();
  }
  ranged_input* input;
};

}  // namespace

bool count_worker::equip(bool any_size) {
  if (buffer_.allocate(shared_block_size)) return true;
  if (!any_size) return false;
  for (std::size_t b = shared_block_size / 2; b >= ft::read_options::min_block_size; b /= 2)
    if (buffer_.allocate(b)) return true;
  return false;
}

void count_job::fail(std::size_t p, failure f) {
  const piece& pc = pieces[p];
  const bool damaged = set_aside_damaged && f.kind == failure_kind::damaged && pc.is != piece::form::failed &&
                       !inputs.files[pc.input].standard_input;
  outcomes[p].failed = std::move(f);
  if (damaged) {
    outcomes[p].damaged = true;
    return;
  }
  std::size_t cur = first_failure.load();
  while (p < cur && !first_failure.compare_exchange_weak(cur, p)) {
  }
}

void count_worker::work(count_job& job) {
  for (;;) {
    const std::size_t p = job.next.fetch_add(1);
    if (p >= job.pieces.size() || job.given_up(p)) return;  // pieces ascend: the rest are given up too
    job.outcomes[p].worker = id_;
    try {
      if (job.exporters != nullptr && sightings_.slots.empty()) sightings_ = job.exporters->no_sightings();
      if (job.journal)
        count_piece<true>(job, p);
      else
        count_piece<false>(job, p);
    } catch (const std::bad_alloc&) {
      job.fail(p, {failure_kind::out_of_memory, "out of memory"});
    }
  }
}

// With Journal the records are also digested and summed for the load journal; a
// template, so that the loop without it stays as it was.
template <bool Journal>
void count_worker::count_piece(count_job& job, std::size_t p) {
  const piece& pc = job.pieces[p];
  if (pc.is == piece::form::failed) {
    job.fail(p, *job.inputs.error);
    return;
  }
  const input_file& in = job.inputs.files[pc.input];
  const range_over over{pc.is == piece::form::range ? &job.ranged[pc.input] : nullptr};  // after the reader goes
  result<opened_stream> opened = open_piece(job, pc, buffer_);
  if (!opened) {
    job.fail(p, std::move(opened).error());
    return;
  }
  if (!*opened) {
    job.outcomes[p].left_out = true;
    return;
  }
  ft::reader& r = **opened;
  if (!r.has_fields(required_fields)) {
    job.fail(p, {failure_kind::lacks_fields, named(in, "Flow record missing required field for format.")});
    return;
  }
  if (job.exporters != nullptr) {
    if (std::optional<std::string> lacking = job.exporters->lacks(r.header(), r.layout())) {
      job.fail(p, {failure_kind::lacks_fields, named(in, *lacking)});
      return;
    }
    count_records<Journal, true>(job, p, r, in);
  } else {
    count_records<Journal, false>(job, p, r, in);
  }
}

// With Exporters the selected flows are judged and scaled by the exporter table; a
// template, so that the loop without it does not test for it per record.
template <bool Journal, bool Exporters>
void count_worker::count_records(count_job& job, std::size_t p, ft::reader& r, const input_file& in) {
  const record_fields f = record_fields::of(r.layout());
  const local_networks& nets = job.nets;
  address_counter& counter = counter_;
  counter.start_piece(static_cast<std::uint32_t>(p));
  flow_counts accepted[address_counter::batch_size];
  std::uint64_t counted = 0;
  std::optional<run_digester> digester;
  [[maybe_unused]] piece_load& journal = job.loads[p];
  if constexpr (Journal) digester.emplace();
  [[maybe_unused]] const exporter_fields ef = Exporters ? exporter_fields::of(r.layout()) : exporter_fields{};
  [[maybe_unused]] std::vector<std::uint64_t> tally;
  if constexpr (Exporters) tally.resize(job.exporters->slots());
  for (;;) {
    if (job.given_up(p)) return;
    const ft::batch b = r.next_batch(read_batch);
    if (b.count == 0) break;
    // A batch's sums cannot pass 2^64 - 1: at most read_batch records of 32-bit counts.
    [[maybe_unused]] std::uint64_t batch_octets = 0, batch_packets = 0;
    [[maybe_unused]] std::uint32_t first_secs = journal.first_flow, last_secs = journal.last_flow;
    if constexpr (Journal) digester->add(b.data, b.count, b.stride);
    // The journal's share of a record: its own counts, before any rate.
    [[maybe_unused]] const auto note = [&](const std::uint8_t* rec, std::uint64_t octets, std::uint64_t packets) {
      batch_octets += octets;
      batch_packets += packets;
      const std::uint32_t secs = load_u32(rec + f.unix_secs);
      first_secs = std::min(first_secs, secs);
      last_secs = std::max(last_secs, secs);
    };
    for (std::size_t i = 0; i < b.count; i += address_counter::batch_size) {
      const std::size_t end = std::min(b.count, i + address_counter::batch_size);
      std::size_t n = 0;
      if constexpr (Exporters) {
        // A run of records from one exporter at a time, judged as the table says.
        const exporter_table& table = *job.exporters;
        for (std::size_t j = i; j < end;) {
          const std::uint32_t exaddr = load_u32(b[j] + ef.exaddr);
          const exporter_table::judge& e = table.judge_of(exaddr);
          const std::uint64_t rate = e.rate;
          const std::size_t first_n = n;
          sightings_.slots[e.slot] = 1;
          if (e.interfaces != nullptr && e.passed_at == exporter_table::judge::no_place) {
            // At the interfaces named, a bit each: those the run passed kept in a register.
            std::uint8_t passed = 0;
            for (; j < end && load_u32(b[j] + ef.exaddr) == exaddr; ++j) {
              const bool local = select_flow(accepted[n], b[j], f, nets, rate);
              if constexpr (Journal) note(b[j], load_u32(b[j] + f.doctets), load_u32(b[j] + f.dpkts));
              const std::uint8_t named = e.named_at(load_u32(b[j] + ef.interfaces));
              n += static_cast<std::size_t>(local & (named != 0));
              passed |= named;
            }
            sightings_.interface_bits[e.slot] |= passed;
          } else if (e.interfaces != nullptr) {  // at the interfaces named, more than a byte has bits
            std::uint8_t* const passed = sightings_.interfaces.data() + e.passed_at;
            for (; j < end && load_u32(b[j] + ef.exaddr) == exaddr; ++j) {
              const bool local = select_flow(accepted[n], b[j], f, nets, rate);
              if constexpr (Journal) note(b[j], load_u32(b[j] + f.doctets), load_u32(b[j] + f.dpkts));
              const std::uint32_t io = load_u32(b[j] + ef.interfaces);
              passed[io & 0xFFFF] = 1;
              passed[io >> 16] = 1;
              n += static_cast<std::size_t>(local & (e.named_at(io) != 0));
            }
          } else if (e.observed) {  // all the exporter's flows
            for (; j < end && load_u32(b[j] + ef.exaddr) == exaddr; ++j) {
              const bool local = select_flow(accepted[n], b[j], f, nets, rate);
              if constexpr (Journal) note(b[j], load_u32(b[j] + f.doctets), load_u32(b[j] + f.dpkts));
              n += local;
            }
          } else {  // none of them
            for (; j < end && load_u32(b[j] + ef.exaddr) == exaddr; ++j)
              if constexpr (Journal) note(b[j], load_u32(b[j] + f.doctets), load_u32(b[j] + f.dpkts));
          }
          tally[e.slot] += n - first_n;
        }
      } else {
        for (std::size_t j = i; j < end; ++j) {
          const bool local = select_flow(accepted[n], b[j], f, nets);
          if constexpr (Journal) note(b[j], accepted[n].octets, accepted[n].packets);
          n += local;  // a rejected record's place goes to the next
        }
      }
      counter.add({accepted, n});
      counted += n;
    }
    if constexpr (Journal) {
      if (add_overflows(journal.octets, batch_octets, journal.packets, batch_packets)) journal.overflowed = true;
      journal.first_flow = first_secs;
      journal.last_flow = last_secs;
    }
    if (counter.overflowed()) break;
  }
  counter.flush();
  if (counter.overflowed()) {
    job.fail(p, {failure_kind::sum_overflow,
                 dotted(counter.overflow_ip()) + ": the sum of octets or packets passes 2^64 - 1"});
    return;
  }
  if (r.end() != ft::end_reason::eof) {
    job.fail(p, {r.end() == ft::end_reason::out_of_memory ? failure_kind::out_of_memory : failure_kind::damaged,
                 named(in, r.end_message())});
    return;
  }
  job.outcomes[p].flows_read = r.records_read();
  job.outcomes[p].flows_counted = counted;
  if constexpr (Journal) {
    journal.flows = r.records_read();
    journal.runs = digester->finish();
  }
  if constexpr (Exporters) job.outcomes[p].exporter_flows = std::move(tally);
}

}  // namespace kavro
