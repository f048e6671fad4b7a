// Where a new local transaction starts: its peer's next counter and Lamport
// and the newest timestamp it builds on, read from the operation log.
// Not thread-safe: runs under the document's oplog and state locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

class DocState;
class OpLog;
class SharedArena;

struct TransactionStart {
  PeerID peer = 0;
  InternalString origin;
  Frontiers start_frontiers;
  Counter start_counter = 0;
  Counter next_counter = 0;
  Lamport next_lamport = 0;
  std::int64_t latest_timestamp = 0;
  std::shared_ptr<SharedArena> arena;
};

// Marks the state as in a transaction and reads where it starts. Refused
// when the state already is in one; with detached editing, also when the
// state's version does not hold the peer's latest op (another branch of
// the same peer would fork its counters). A refused start leaves the state
// without a transaction.
std::expected<TransactionStart, SorvError> open_transaction(OpLog& oplog, DocState& state, InternalString origin,
                                                            bool detached_editing);

}  // namespace velkor::docengine
