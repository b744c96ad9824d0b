#include "core/count_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "core/count_merge.h"
#include "core/record_select.h"
#include "core/stream_identity.h"
#include "core/threads.h"
#include "ftio/reader.h"

namespace kavro {

namespace {

// Ranges start at multiples of this many records, so that what is worked out per
// run of records does not depend on how a stream was cut.
constexpr std::uint64_t chunk_records = std::uint64_t{1} << 16;
static_assert(chunk_records % identity_run_records == 0, "a range starts at a run of the stream's identity");
// Records asked of the reader at a time.
constexpr std::size_t read_batch = 256;
// Bytes a counting thread reads at a time when other threads count beside it.
constexpr std::size_t shared_block_size = std::size_t{256} << 10;
constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

struct piece {
  std::size_t input = 0;
  // A range of a stream opened while planning, or that stream read whole.
  std::shared_ptr<const ft::reader> parent;
  int parent_fd = -1;  // the parent's file, for the part's own descriptor
  std::uint64_t first = 0;
  std::optional<std::uint64_t> records;
  std::shared_ptr<ft::reader> opened;  // a stream opened while planning, read whole
  std::optional<failure> failed;       // known while planning
};

piece whole_piece(std::size_t input) {
  piece p;
  p.input = input;
  return p;
}

piece failed_piece(std::size_t input, failure f) {
  piece p = whole_piece(input);
  p.failed = std::move(f);
  return p;
}

struct outcome {
  std::optional<failure> failed;
  unsigned worker = 0;
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
};

// An input that cannot be opened (or standard input that cannot be had).
failure open_failure(const input_file& in, int err) {
  return {failure_kind::input,
          (in.standard_input ? std::string("standard input") : in.path) + ": " + std::strerror(err)};
}

failure header_failure(const input_file& in, const ft::error& e) {
  return {failure_kind::input, named(in, e.message + "; ftio_init(): failed")};
}

class plan {
 public:
  plan(const input_list& inputs, int in_fd, const count_options& opts) : inputs_(inputs), in_fd_(in_fd), opts_(opts) {}

  std::vector<piece> make() {
    // Cutting streams pays when there are fewer files than threads to share them.
    const bool cut = opts_.threads > 1 && inputs_.files.size() < 2 * std::size_t{opts_.threads};
    for (std::size_t i = 0; i < inputs_.files.size(); ++i) {
      if (cut)
        add_cut(i);
      else
        pieces_.push_back(whole_piece(i));
    }
    if (inputs_.error) {
      pieces_.push_back(failed_piece(inputs_.files.size(), *inputs_.error));
    }
    return std::move(pieces_);
  }

 private:
  void add_cut(std::size_t i) {
    const input_file& in = inputs_.files[i];
    // Only a regular file is opened here: opening a FIFO twice would lose what its
    // writer put in between.
    struct stat st {};
    const bool big = (in.standard_input ? ::fstat(in_fd_, &st) : ::stat(in.path.c_str(), &st)) == 0 &&
                     S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= opts_.min_split_bytes;
    if (!big) {
      pieces_.push_back(whole_piece(i));  // read whole, opened by the thread that reads it
      return;
    }
    const int fd = in.standard_input ? ::dup(in_fd_) : ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      pieces_.push_back(failed_piece(i, open_failure(in, errno)));
      return;
    }
    const int keep = ::dup(fd);  // the parts' descriptors are made from this one
    ft::result<ft::reader> r = ft::reader::open(kavro::unique_fd(fd));
    if (!r) {
      if (keep >= 0) ::close(keep);
      pieces_.push_back(failed_piece(i, header_failure(in, r.error())));
      return;
    }
    const std::uint64_t total = r->splittable() && keep >= 0 ? r->records_stored() : 0;
    if (total < 2 * chunk_records) {
      if (keep >= 0) ::close(keep);
      piece p = whole_piece(i);
      p.opened = std::make_shared<ft::reader>(std::move(r).value());
      pieces_.push_back(std::move(p));
      return;
    }
    fds_.push_back(keep);
    auto parent = std::make_shared<const ft::reader>(std::move(r).value());
    const std::uint64_t parts =
        std::clamp<std::uint64_t>(total / (2 * chunk_records), 1, 4 * std::uint64_t{opts_.threads});
    const std::uint64_t per = (total / parts + chunk_records - 1) / chunk_records * chunk_records;
    for (std::uint64_t first = 0; first < total; first += per) {
      piece p = whole_piece(i);
      p.parent = parent;
      p.parent_fd = keep;
      p.first = first;
      if (first + per < total) p.records = per;  // the last reads to the end
      pieces_.push_back(std::move(p));
    }
  }

  const input_list& inputs_;
  int in_fd_;
  const count_options& opts_;
  std::vector<piece> pieces_;

 public:
  std::vector<int> fds_;  // closed when the run is over
};

struct shared_run {
  const input_list& inputs;
  std::vector<piece>& pieces;
  std::vector<outcome>& outcomes;
  std::vector<piece_load>& loads;  // one per piece, filled with journal
  const local_networks& nets;
  int in_fd;
  bool inflate_ahead;
  bool journal;
  unsigned workers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{no_failure};

  bool given_up(std::size_t p) const { return p > first_failure.load(std::memory_order_relaxed); }

  void fail(std::size_t p, failure f) {
    outcomes[p].failed = std::move(f);
    std::size_t cur = first_failure.load();
    while (p < cur && !first_failure.compare_exchange_weak(cur, p)) {
    }
  }
};

// The piece's reader, or why there is none.
std::variant<ft::reader, failure> open_piece(shared_run& s, piece& pc, ft::read_buffer& buffer) {
  const input_file& in = s.inputs.files[pc.input];
  if (pc.opened) {
    ft::reader whole = std::move(*pc.opened);
    pc.opened.reset();
    return whole;
  }
  const int fd = pc.parent           ? ::dup(pc.parent_fd)
                 : in.standard_input ? ::dup(s.in_fd)
                                     : ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return open_failure(in, errno);
  ft::read_options ro;
  ro.inflate_ahead = s.inflate_ahead;
  ro.buffer = &buffer;
  ft::result<ft::reader> r = pc.parent ? pc.parent->part(kavro::unique_fd(fd), pc.first, pc.records, &buffer)
                                       : ft::reader::open(kavro::unique_fd(fd), ro);
  if (!r) return header_failure(in, r.error());
  return std::move(r).value();
}

// With Journal the records are also digested and summed for the load journal; a
// template, so that the loop without it stays as it was.
template <bool Journal>
void count_piece(shared_run& s, std::size_t p, address_counter& counter, ft::read_buffer& buffer) {
  piece& pc = s.pieces[p];
  if (pc.failed) {
    s.fail(p, *pc.failed);
    return;
  }
  const input_file& in = s.inputs.files[pc.input];
  std::variant<ft::reader, failure> opened = open_piece(s, pc, buffer);
  if (auto* f = std::get_if<failure>(&opened)) {
    s.fail(p, std::move(*f));
    return;
  }
  ft::reader& r = std::get<ft::reader>(opened);
  if (!r.has_fields(required_fields)) {
    s.fail(p, {failure_kind::lacks_fields, named(in, "Flow record missing required field for format.")});
    return;
  }
  const record_fields f = record_fields::of(r.layout());
  const local_networks& nets = s.nets;
  counter.start_piece(static_cast<std::uint32_t>(p));
  flow_counts accepted[address_counter::batch_size];
  std::uint64_t counted = 0;
  std::optional<run_digester> digester;
  [[maybe_unused]] piece_load& journal = s.loads[p];
  if constexpr (Journal) digester.emplace();
  for (;;) {
    if (s.given_up(p)) return;
    const ft::batch b = r.next_batch(read_batch);
    if (b.count == 0) break;
    // A batch's sums cannot pass 2^64 - 1: at most read_batch records of 32-bit counts.
    [[maybe_unused]] std::uint64_t batch_octets = 0, batch_packets = 0;
    [[maybe_unused]] std::uint32_t first_secs = journal.first_flow, last_secs = journal.last_flow;
    if constexpr (Journal) digester->add(b.data, b.count, b.stride);
    for (std::size_t i = 0; i < b.count; i += address_counter::batch_size) {
      const std::size_t end = std::min(b.count, i + address_counter::batch_size);
      std::size_t n = 0;
      for (std::size_t j = i; j < end; ++j) {
        const bool local = select_flow(accepted[n], b[j], f, nets);
        if constexpr (Journal) {
          batch_octets += accepted[n].octets;
          batch_packets += accepted[n].packets;
          const std::uint32_t secs = load_u32(b[j] + f.unix_secs);
          first_secs = std::min(first_secs, secs);
          last_secs = std::max(last_secs, secs);
        }
        n += local;  // a rejected record's place goes to the next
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
    s.fail(p, {failure_kind::sum_overflow,
               dotted(counter.overflow_ip()) + ": the sum of octets or packets passes 2^64 - 1"});
    return;
  }
  if (r.end() != ft::end_reason::eof) {
    s.fail(p, {r.end() == ft::end_reason::out_of_memory ? failure_kind::out_of_memory : failure_kind::input,
               named(in, r.end_message())});
    return;
  }
  s.outcomes[p].flows_read = r.records_read();
  s.outcomes[p].flows_counted = counted;
  if constexpr (Journal) {
    journal.flows = r.records_read();
    journal.runs = digester->finish();
  }
}

void work(shared_run& s, unsigned worker, address_counter& counter) {
  // One buffer for all the pieces this thread reads: allocated, and its pages
  // faulted in, once. With other threads counting beside it, a smaller block
  // leaves room in the core's cache for the counter's tables.
  ft::read_buffer buffer;
  if (s.workers > 1) buffer.allocate(shared_block_size);  // if not, the reader tries its own
  for (;;) {
    const std::size_t p = s.next.fetch_add(1);
    if (p >= s.pieces.size() || s.given_up(p)) return;  // pieces ascend: the rest are given up too
    s.outcomes[p].worker = worker;
    try {
      if (s.journal)
        count_piece<true>(s, p, counter, buffer);
      else
        count_piece<false>(s, p, counter, buffer);
    } catch (const std::bad_alloc&) {
      s.fail(p, {failure_kind::out_of_memory, "out of memory"});
    }
  }
}

}  // namespace

result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in, const local_networks& nets,
                                    const count_options& opts) {
  const int in_fd = in.get();
  counted_inputs res;
  struct closer {
    std::vector<int> fds;
    ~closer() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } close_after{{in.release()}};

  plan pl(inputs, in_fd, opts);
  std::vector<piece> pieces = pl.make();
  close_after.fds.insert(close_after.fds.end(), pl.fds_.begin(), pl.fds_.end());
  std::vector<outcome> outcomes(pieces.size());
  std::vector<piece_load> loads(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) loads[p].input = pieces[p].input;

  const unsigned threads = std::max(1u, opts.threads);
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads));
  shared_run s{inputs,       pieces,  outcomes, loads,       nets, in_fd, 2 * workers <= threads,
               opts.journal, workers, {0},      {no_failure}};

  std::vector<std::optional<address_counter>> counters;
  counters.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) counters.emplace_back(std::in_place, nets, opts.flat_from);
  {
    std::vector<std::unique_ptr<small_thread>> others;
    for (unsigned w = 1; w < workers; ++w) {
      auto t = small_thread::start([&s, &counters, w] { work(s, w, *counters[w]); });
      if (!t) break;  // fewer threads: the ones there are take every piece
      others.push_back(std::move(t));
    }
    work(s, 0, *counters[0]);
  }  // the threads are joined here

  if (const std::size_t f = s.first_failure.load(); f != no_failure) return *outcomes[f].failed;
  for (const outcome& o : outcomes) {
    res.flows_read += o.flows_read;
    res.flows_counted += o.flows_counted;
  }
  res.files_read = inputs.files.size();
  if (opts.journal) {
    result<std::vector<stream_load>> l = gather_loads(inputs.files, loads);
    if (!l) return std::move(l).error();
    res.loads = std::move(l).value();
  }

  std::vector<unsigned> taken_by(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) taken_by[p] = outcomes[p].worker;
  result<address_counter> all = merge_counters(std::move(counters), taken_by, nets, opts.flat_from);
  if (!all) return std::move(all).error();
  res.nodes = all->take_nodes();
  res.index.emplace(all->take_index());
  return res;
}

}  // namespace kavro
