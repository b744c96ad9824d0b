#include "core/count_inputs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "base/text.h"
#include "core/record_select.h"
#include "core/stream_identity.h"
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

// What the journal learns of a piece: the digests of its runs and its records' sums.
struct piece_journal {
  std::vector<digest128> runs;
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
  std::uint32_t first_secs = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_secs = 0;
  bool overflowed = false;  // a sum passed 2^64 - 1
};

struct outcome {
  std::optional<failure> failed;
  unsigned worker = 0;
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
  piece_journal journal;
};

// Messages name the file; standard input's keep the words they had before files
// could be named.
std::string named(const input_file& in, const std::string& what) {
  return in.standard_input ? what : in.path + ": " + what;
}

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
  [[maybe_unused]] piece_journal& journal = s.outcomes[p].journal;
  if constexpr (Journal) digester.emplace();
  for (;;) {
    if (s.given_up(p)) return;
    const ft::batch b = r.next_batch(read_batch);
    if (b.count == 0) break;
    // A batch's sums cannot pass 2^64 - 1: at most read_batch records of 32-bit counts.
    [[maybe_unused]] std::uint64_t batch_octets = 0, batch_packets = 0;
    [[maybe_unused]] std::uint32_t first_secs = journal.first_secs, last_secs = journal.last_secs;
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
      journal.first_secs = first_secs;
      journal.last_secs = last_secs;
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
  if constexpr (Journal) journal.runs = digester->finish();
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

// A thread with a small stack, joined when it goes. The counting needs little
// stack, and fifteen threads of the default 8 MiB would take 120 MiB of an
// address-space limit (ulimit -v) that the run's memory is nowhere near.
class small_thread {
 public:
  static constexpr std::size_t stack_bytes = std::size_t{1} << 20;

  // Runs body in a new thread; nullptr when none can be had.
  static std::unique_ptr<small_thread> start(std::function<void()> body) {
    auto t = std::unique_ptr<small_thread>(new small_thread(std::move(body)));
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, stack_bytes);
    const int rc = pthread_create(&t->id_, &attr, &small_thread::run, t.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return nullptr;
    t->started_ = true;
    return t;
  }
  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;
  ~small_thread() {
    if (started_) pthread_join(id_, nullptr);
  }

 private:
  explicit small_thread(std::function<void()> body) : body_(std::move(body)) {}
  static void* run(void* self) {
    static_cast<small_thread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t id_{};
  bool started_ = false;
};

// Folds the counters into one, piece by piece: each node goes where its address
// first appeared. A counter is released as soon as its last piece is folded.
std::optional<failure> merge(std::vector<std::optional<address_counter>>& counters,
                             const std::vector<outcome>& outcomes, address_counter& into) {
  std::vector<std::size_t> cursor(counters.size(), 0);
  for (std::size_t p = 0; p < outcomes.size(); ++p) {
    const unsigned w = outcomes[p].worker;
    if (!counters[w]) continue;
    address_counter& c = *counters[w];
    const auto& runs = c.pieces();
    std::size_t& at = cursor[w];
    if (at >= runs.size() || runs[at].piece != p) continue;  // no new address in this piece
    const std::size_t end = at + 1 < runs.size() ? runs[at + 1].first_node : c.nodes().size();
    for (std::size_t k = runs[at].first_node; k < end; ++k)
      if (!into.merge(c.nodes()[k]))
        return failure{failure_kind::sum_overflow,
                       dotted(into.overflow_ip()) + ": the sum of octets or packets passes 2^64 - 1"};
    if (++at == runs.size()) counters[w].reset();
  }
  return std::nullopt;
}

// The journal's record of each input with records, from its pieces in order.
std::optional<failure> gather_loads(const input_list& inputs, const std::vector<piece>& pieces,
                                    const std::vector<outcome>& outcomes, std::vector<stream_load>& loads) {
  std::vector<digest128> runs;
  for (std::size_t p = 0; p < pieces.size();) {
    const input_file& in = inputs.files[pieces[p].input];
    stream_load l;
    std::uint32_t first_secs = std::numeric_limits<std::uint32_t>::max(), last_secs = 0;
    bool overflowed = false;
    runs.clear();
    for (const std::size_t input = pieces[p].input; p < pieces.size() && pieces[p].input == input; ++p) {
      const piece_journal& j = outcomes[p].journal;
      l.flows += outcomes[p].flows_read;
      if (add_overflows(l.octets, j.octets, l.packets, j.packets) || j.overflowed) overflowed = true;
      first_secs = std::min(first_secs, j.first_secs);
      last_secs = std::max(last_secs, j.last_secs);
      runs.insert(runs.end(), j.runs.begin(), j.runs.end());
    }
    if (overflowed)
      return failure{failure_kind::sum_overflow,
                     named(in, "the sum of octets or packets of its flows passes 2^64 - 1")};
    if (l.flows == 0) continue;
    l.file = in.path;
    l.identity = stream_identity(runs);
    l.first_flow = first_secs;
    l.last_flow = last_secs;
    loads.push_back(std::move(l));
  }
  return std::nullopt;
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

  const unsigned threads = std::max(1u, opts.threads);
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads));
  shared_run s{inputs, pieces, outcomes, nets, in_fd, 2 * workers <= threads, opts.journal, workers, {0}, {no_failure}};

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
    if (auto f = gather_loads(inputs, pieces, outcomes, res.loads)) return std::move(*f);
  }

  std::size_t used = 0;
  for (const auto& c : counters) used += !c->pieces().empty();
  if (used <= 1) {
    // One counter saw every address: its order is already that of the joined stream.
    for (auto& c : counters) {
      if (c->pieces().empty() && used == 1) continue;
      res.nodes = c->take_nodes();
      res.index.emplace(c->take_index());
      break;
    }
    return res;
  }
  // The merge reads the counters' nodes only: their indexes go back first.
  std::size_t nodes = 0;
  for (auto& c : counters) {
    c->drop_index();
    nodes += c->nodes().size();
  }
  address_counter all(nets, opts.flat_from);
  // As many as all the counters hold at most: the untouched rest costs no memory.
  all.reserve(std::min<std::size_t>(nodes, static_cast<std::size_t>(nets.size())));
  all.start_piece(0);
  if (auto f = merge(counters, outcomes, all)) return std::move(*f);
  res.nodes = all.take_nodes();
  res.index.emplace(all.take_index());
  return res;
}

}  // namespace kavro
