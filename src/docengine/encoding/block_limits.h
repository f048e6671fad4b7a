// Bounds on what one change block from a peer may make the decoder build, so
// memory grows linearly with the bytes received. Blocks close at about 4,096
// estimated bytes and every op counts at least one, so the engine itself
// never writes more than about 4,100 op rows; the limits leave a fourfold
// margin. Positions are tree ops' fractional indexes (at most ~512 fit a block).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::docengine {

inline constexpr std::size_t kMaxOpRowsPerBlock = 16384;
inline constexpr std::size_t kMaxPositionsPerBlock = 16384;
inline constexpr std::size_t kMaxPositionBytesPerBlock = std::size_t{4} << 20;  // decoded, all positions together

// How much a position table may decode into.
struct PositionArenaBudget {
  std::size_t max_positions = SIZE_MAX;
  std::size_t max_bytes = SIZE_MAX;
};

inline constexpr PositionArenaBudget kBlockPositionBudget{kMaxPositionsPerBlock, kMaxPositionBytesPerBlock};

}  // namespace velkor::docengine
