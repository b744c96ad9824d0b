#include "core/inputs/count_plan.h"

#include <algorithm>

namespace kavro {

bool cuts_inputs(std::size_t files, const plan_options& opts) {
  // Cutting streams pays when there are fewer files than threads to share them.
  return opts.threads > 1 && files < 2 * std::size_t{opts.threads};
}

bool worth_opening(const input_facts& in, const plan_options& opts) {
  // Only a regular file: opening a FIFO twice would lose what its writer put in between.
  return in.regular && in.size >= opts.min_split_bytes;
}

bool cuts_into_ranges(const input_facts& in, const plan_options& opts) {
  return worth_opening(in, opts) && in.split_records >= 2 * chunk_records;
}

std::vector<piece> plan_pieces(std::span<const input_facts> facts, bool listing_failed, const plan_options& opts) {
  std::vector<piece> pieces;
  const bool cut = cuts_inputs(facts.size(), opts);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const input_facts& in = facts[i];
    if (!cut || !cuts_into_ranges(in, opts)) {
      pieces.push_back(piece::whole(i));
      continue;
    }
    const std::uint64_t total = in.split_records;
    const std::uint64_t parts =
        std::clamp<std::uint64_t>(total / (2 * chunk_records), 1, 4 * std::uint64_t{opts.threads});
    const std::uint64_t per = (total / parts + chunk_records - 1) / chunk_records * chunk_records;
    for (std::uint64_t first = 0; first < total; first += per) {
      // The last reads to the end.
      pieces.push_back(piece::range(i, first, first + per < total ? std::optional(per) : std::nullopt));
    }
  }
  if (listing_failed) pieces.push_back(piece::failed(facts.size()));
  return pieces;
}

}  // namespace kavro
