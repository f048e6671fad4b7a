/*
 * Picks peers by hashing both keys into a seed and running only the first `limit` steps of a
 * shuffle over indices, so equal inputs in equal order give equal picks.
 */
#include "services/fanout.h"

#include <cstdint>
#include <numeric>
#include <utility>

namespace velkor::services {

std::vector<std::string> select_fanout_peers(std::span<const std::string> candidates, std::size_t limit,
                                             std::string_view first_key, std::string_view second_key) {
  const std::size_t n = candidates.size();
  if (n <= limit) return {candidates.begin(), candidates.end()};

  // Unsigned arithmetic wraps, which the seed relies on.
  std::uint64_t h = 0;
  // For keys "a" and "b", h is 97, then 97 * 31 + 98 = 3105; with three candidates s = 3105 ^ 3 =
  // 3106 and v = 21742.
  for (std::string_view key : {first_key, second_key}) {
    for (char c : key) h = h * 31 + static_cast<unsigned char>(c);
  }
  const std::uint64_t s = h ^ static_cast<std::uint64_t>(n);
  std::uint64_t v = 7 * s;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t k = 0; k < limit; ++k) {
    // Here k < limit < n, so the modulus is never zero. Swapping keeps `order` a permutation, so
    // no index is drawn twice.
    const std::uint64_t remaining = n - k;
    const std::size_t i = k + static_cast<std::size_t>(v % remaining);
    std::swap(order[k], order[i]);
    v += s;
  }

  std::vector<std::string> chosen;
  chosen.reserve(limit);
  for (std::size_t k = 0; k < limit; ++k) chosen.push_back(candidates[order[k]]);
  return chosen;
}

}  // namespace velkor::services
