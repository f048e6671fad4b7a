// The summary of a change without its ops, for the commit path and the
// blob metadata. A value; thread-safe to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "docengine/oplog/change.h"

namespace velkor::docengine {

struct ChangeMeta {
  ID id;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> message;  // shared with the change
  Frontiers deps;
  std::uint64_t len = 0;  // atoms

  static ChangeMeta from_change(const Change& change);
};

}  // namespace velkor::docengine
