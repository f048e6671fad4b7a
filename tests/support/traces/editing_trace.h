// Sequential editing traces (gzip-compressed JSON) read into patches, for tests and
// benchmarks. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::test_support {

// Replace `del` code points at `pos` by `text`.
struct TracePatch {
  std::uint32_t pos = 0;
  std::uint32_t del = 0;
  std::string text;
};

struct EditingTrace {
  std::string end_content;
  std::vector<TracePatch> patches;  // every txn's patches, in order
  std::vector<std::size_t> txn_ends;  // one past each txn's last patch
};

// Reads a sequential trace; throws std::runtime_error on a bad file.
EditingTrace read_editing_trace(const std::string& path);

// One transaction of a concurrent trace: made by `agent` on top of the
// transactions `parents` (indices of earlier ones).
struct TraceTxn {
  std::vector<std::uint32_t> parents;
  std::uint32_t agent = 0;
  std::vector<TracePatch> patches;
};

struct ConcurrentTrace {
  std::string end_content;
  std::uint32_t num_agents = 0;
  std::vector<TraceTxn> txns;
};

// Reads a concurrent trace; throws std::runtime_error on a bad file.
ConcurrentTrace read_concurrent_trace(const std::string& path);

}  // namespace velkor::test_support
