// The shared block behind every handle of one document: its operation log,
// state, transaction slot, configuration and subscriber sets. Thread-safe
// through its locks, always taken in the order txn, oplog, state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "docengine/arena/shared_arena.h"
#include "docengine/common/engine_lock.h"
#include "docengine/common/ids.h"
#include "docengine/dag/op_log.h"
#include "docengine/doc/change_modifier.h"
#include "docengine/doc/observer.h"
#include "docengine/doc/subscriber_set.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/configure.h"
#include "docengine/state/doc_state.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"

namespace velkor::docengine {

inline constexpr std::string_view kDocLogTarget = "sorv_internal::sorv_doc";

// A subscriber set with one key: every subscriber hears every event.
template <typename Event>
using DocSubscribers = SubscriberSet<std::monostate, std::function<bool(const Event&)>, Event>;

// The steps of an import, in order.
enum class ImportStep : std::uint8_t { Decode, Pending, DiffCalc, Apply };
// The places outside imports where a fault must leave the document usable.
enum class FaultSeam : std::uint8_t { Export, TransactionStart };

// Where a document draws its peer ids and reads the wall clock.
struct DocServices {
  platform::crypto::RandomSource* random = nullptr;    // null: the system source
  std::shared_ptr<const platform::time::Clock> clock;  // null: the system clock
};

using TxnSlot = SorvMutex<std::optional<Transaction>>;
using TxnGuard = TxnSlot::Guard;

class DiffCalculator;
class HistoryCache;

struct DocBlock {
  DocBlock(DocServices services, PeerID first_peer);

  std::shared_ptr<SharedArena> arena;
  Configure config;
  SorvMutex<std::unique_ptr<OpLog>> oplog;
  PeerCell peer;
  SorvMutex<std::unique_ptr<DocState>> state;
  // The op log's own count cell; local ops add to it as they are applied.
  std::shared_ptr<std::atomic<std::int64_t>> operation_count;
  TxnSlot txn;
  // The imports' diff calculator, used only under the oplog lock; made on
  // the first import.
  std::shared_ptr<DiffCalculator> diff_calc;
  // The op log's history cache (fed through its change hook), read by the
  // diff calculation.
  std::shared_ptr<HistoryCache> history_cache;
  // Subscribers of the document's events; the state records while it has any.
  Observer observer;
  DocSubscribers<ID> peer_change_subscribers;
  DocSubscribers<PeerID> first_commit_subscribers;
  DocSubscribers<PreCommitPayload> pre_commit_subscribers;
  // Hear each local commit as an updates blob of its ops.
  DocSubscribers<Bytes> local_update_subscribers;
  std::atomic<bool> auto_commit{false};
  // The state is not at the op log's latest version (checkout).
  std::atomic<bool> detached{false};
  // Counted handles; the last one to go commits pending edits.
  std::atomic<std::uint64_t> handles{0};
  platform::crypto::RandomSource& random;
  std::shared_ptr<const platform::time::Clock> clock;
  // Tests: called inside each step of an import, under the oplog lock; an
  // InternalFault thrown there stands for a fault of that step.
  std::function<void(ImportStep)> import_probe;
  // Tests: called inside each export while it holds the locks its encoding
  // runs under, and inside the opening of each transaction once the state
  // has entered it; an InternalFault thrown there stands for a fault there.
  std::function<void(FaultSeam)> fault_probe;

  void probe_fault(FaultSeam seam) const {
    if (fault_probe) fault_probe(seam);
  }

  bool can_edit() const {
    return !detached.load(std::memory_order_acquire) || config.detached_editing->load(std::memory_order_acquire);
  }
};

// Delivers one event to every subscriber of a one-key set. A delivery the
// same thread is already making is skipped: subscribers must not re-enter.
template <typename Event>
void notify_all(DocSubscribers<Event>& subscribers, const Event& event) {
  (void)subscribers.emit(std::monostate{},
                         [&](std::function<bool(const Event&)>& callback) { return callback(event); });
}

}  // namespace velkor::docengine
