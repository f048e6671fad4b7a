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
};

// Reads a sequential trace; throws std::runtime_error on a bad file.
EditingTrace read_editing_trace(const std::string& path);

}  // namespace velkor::test_support
