// The exception that stands for a broken invariant ("stop", "panic").
// Exported functions catch it and report a panic status; it never aborts.
#pragma once

#include <stdexcept>
#include <string>

namespace velkor {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& text) : std::runtime_error(text) {}
};

// Throws InternalFault with `text` unless `condition` holds.
inline void fault_unless(bool condition, const char* text) {
  if (!condition) throw InternalFault(text);
}

}  // namespace velkor
