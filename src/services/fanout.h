// Deterministic choice of the peers a discovery query goes to: a partial
// shuffle keyed by two texts, so a node draws the same peers for the same
// query every time. Pure function.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::services {

// At most `limit` of the candidates: all of them in their order when there
// are no more than `limit`, otherwise the first `limit` entries of a
// partial shuffle seeded from the keys and the candidate count.
std::vector<std::string> select_fanout_peers(std::span<const std::string> candidates, std::size_t limit,
                                             std::string_view first_key, std::string_view second_key);

}  // namespace velkor::services
