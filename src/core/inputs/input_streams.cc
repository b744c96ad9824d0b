#include "core/inputs/input_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/long_path.h"

namespace kavro {

namespace {

// The input's file: a descriptor of its own, or one made from standard_input.
// Without one, errno says why. A path of any length: one found deep below a
// directory may be longer than PATH_MAX.
unique_fd open_file(const input_file& in, const unique_fd& standard_input) {
  if (in.standard_input) return unique_fd(::dup(standard_input.get()));
  return open_path(AT_FDCWD, in.path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// An input that cannot be opened (or standard input that cannot be had).
failure open_failure(const input_file& in, int err) {
  return {failure_kind::input,
          (in.standard_input ? std::string("standard input") : in.path) + ": " + std::strerror(err)};
}

// Damaged when what the input holds is at fault, not memory or how it was asked for.
failure header_failure(const input_file& in, const ft::error& e) {
  failure_kind kind = failure_kind::input;
  switch (e.kind) {
    case ft::error_kind::bad_header:
    case ft::error_kind::unsupported:
    case ft::error_kind::io: kind = failure_kind::damaged; break;
    case ft::error_kind::out_of_memory: kind = failure_kind::out_of_memory; break;
    case ft::error_kind::bad_argument: break;
  }
  return {kind, named(in, e.message + "; ftio_init(): failed")};
}

// A file found below a directory may go before it is read: a collector's expiry
// removes old files while the run reads the directory.
bool left_out_when_gone(const input_file& in, int err) { return in.listed && err == ENOENT; }

// The facts of one input, from what opening it shows; the file is closed again.
void look_at(const input_file& in, const unique_fd& standard_input, const plan_options& opts, input_facts& facts) {
  struct stat st {};
  if ((in.standard_input ? ::fstat(standard_input.get(), &st) : stat_path(AT_FDCWD, in.path, st)) == 0) {
    facts.regular = S_ISREG(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
  }
  if (!worth_opening(facts, opts)) return;  // read whole, opened by the thread that reads it
  // Standard input's descriptors share one offset: it goes back to where the
  // stream starts, for the piece that opens it again.
  const off_t start = in.standard_input ? ::lseek(standard_input.get(), 0, SEEK_CUR) : 0;
  {
    const ft::result<ft::reader> r = ft::reader::open(open_file(in, standard_input));
    // A file that cannot be opened, or its header read, is read whole: its piece
    // fails, or leaves it out, in its turn.
    if (r) facts.split_records = r->splittable() ? r->records_stored() : 0;
  }
  if (in.standard_input && (start < 0 || ::lseek(standard_input.get(), start, SEEK_SET) != start))
    facts.split_records = 0;  // read whole from where it is: its piece tells what that gives
}

}  // namespace

std::vector<input_facts> look_at_inputs(const input_list& inputs, const unique_fd& standard_input,
                                        const plan_options& opts) {
  std::vector<input_facts> facts(inputs.files.size());
  if (!cuts_inputs(inputs.files.size(), opts)) return facts;
  for (std::size_t i = 0; i < inputs.files.size(); ++i) look_at(inputs.files[i], standard_input, opts, facts[i]);
  return facts;
}

result<opened_stream> open_input(const input_file& in, const unique_fd& standard_input, const ft::read_options& ro) {
  unique_fd fd = open_file(in, standard_input);
  if (!fd) {
    const int err = errno;
    if (left_out_when_gone(in, err)) return opened_stream();
    return open_failure(in, err);
  }
  ft::result<ft::reader> r = ft::reader::open(std::move(fd), ro);
  if (!r) return header_failure(in, r.error());
  return opened_stream(std::move(r).value());
}

result<opened_stream> ranged_input::open_range(const input_file& in, const unique_fd& standard_input,
                                               std::uint64_t first, std::optional<std::uint64_t> records,
                                               ft::read_buffer* buffer) {
  const std::lock_guard lock(m_);
  if (!opened_) {
    opened_ = true;
    result<opened_stream> s = open_input(in, standard_input, {});
    if (!s)
      failed_ = std::move(s).error();
    else
      stream_ = std::move(*s);
  }
  if (failed_) return *failed_;
  if (!stream_) return opened_stream();  // gone: every range leaves it out
  ft::result<ft::reader> r = stream_->part(first, records, buffer);
  if (!r) return header_failure(in, r.error());
  return opened_stream(std::move(r).value());
}

void ranged_input::done() {
  const std::lock_guard lock(m_);
  if (left_ > 0 && --left_ == 0) stream_.reset();
}

}  // namespace kavro
