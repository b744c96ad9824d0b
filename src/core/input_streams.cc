#include "core/input_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kavro {

namespace {

// The input's file: a descriptor of its own, or one made from standard_input.
// Without one, errno says why.
unique_fd open_file(const input_file& in, const unique_fd& standard_input) {
  return unique_fd(in.standard_input ? ::dup(standard_input.get())
                                     : ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// An input that cannot be opened (or standard input that cannot be had).
failure open_failure(const input_file& in, int err) {
  return {failure_kind::input,
          (in.standard_input ? std::string("standard input") : in.path) + ": " + std::strerror(err)};
}

failure header_failure(const input_file& in, const ft::error& e) {
  return {failure_kind::input, named(in, e.message + "; ftio_init(): failed")};
}

// Fills in the facts of one input and what was opened to learn them.
void look_at(const input_file& in, const unique_fd& standard_input, const plan_options& opts, input_facts& facts,
             looked_input& found) {
  struct stat st {};
  if ((in.standard_input ? ::fstat(standard_input.get(), &st) : ::stat(in.path.c_str(), &st)) == 0) {
    facts.regular = S_ISREG(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
  }
  if (!worth_opening(facts, opts)) return;  // read whole, opened by the thread that reads it
  unique_fd fd = open_file(in, standard_input);
  if (!fd) {
    facts.failed = true;
    found.failed = open_failure(in, errno);
    return;
  }
  unique_fd parts_fd(::dup(fd.get()));  // without it the stream is read whole
  ft::result<ft::reader> r = ft::reader::open(std::move(fd));
  if (!r) {
    facts.failed = true;
    found.failed = header_failure(in, r.error());
    return;
  }
  facts.split_records = r->splittable() && parts_fd ? r->records_stored() : 0;
  if (cuts_into_ranges(facts, opts)) found.parts_fd = std::move(parts_fd);
  found.stream.emplace(std::move(r).value());
}

}  // namespace

looked_inputs look_at_inputs(const input_list& inputs, const unique_fd& standard_input, const plan_options& opts) {
  looked_inputs l;
  l.facts.resize(inputs.files.size());
  l.found.resize(inputs.files.size());
  if (!cuts_inputs(inputs.files.size(), opts)) return l;
  for (std::size_t i = 0; i < inputs.files.size(); ++i)
    look_at(inputs.files[i], standard_input, opts, l.facts[i], l.found[i]);
  return l;
}

result<ft::reader> open_input(const input_file& in, const unique_fd& standard_input, const ft::read_options& ro) {
  unique_fd fd = open_file(in, standard_input);
  if (!fd) return open_failure(in, errno);
  ft::result<ft::reader> r = ft::reader::open(std::move(fd), ro);
  if (!r) return header_failure(in, r.error());
  return std::move(r).value();
}

result<ft::reader> open_range(const input_file& in, const looked_input& looked, std::uint64_t first,
                              std::optional<std::uint64_t> records, ft::read_buffer* buffer) {
  unique_fd fd(::dup(looked.parts_fd.get()));
  if (!fd) return open_failure(in, errno);
  ft::result<ft::reader> r = looked.stream->part(std::move(fd), first, records, buffer);
  if (!r) return header_failure(in, r.error());
  return std::move(r).value();
}

}  // namespace kavro
