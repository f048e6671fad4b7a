// A document with scripted peer ids and a hand-stepped clock, and readers
// of what it stored, for the document tests. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/oplog/change.h"
#include "platform/time/clock.h"

namespace velkor::docengine::testing {

inline constexpr PeerID kDocPeer = 0x1111;
inline constexpr PeerID kOtherPeer = 0x2222;

struct DocFixture {
  // Declared before the document, which may draw and read them to its end.
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  ScriptedRandom random{{kDocPeer}};
  SorvDoc doc{DocServices{&random, clock}};

  TextHandler text(std::string_view name = "text") const { return *doc.get_text(name); }
};

// Moves the state to `to` (latest when absent) as a user's checkout does,
// with the pending transaction held back, then delivers the events.
inline auto checkout_and_emit(SorvDoc& doc, const std::optional<Frontiers>& to) {
  CommitOptions options;
  options.renew_after_commit = false;
  SorvDoc::CommitOutcome held = doc.commit_internal(std::move(options), true);
  auto moved = to ? doc.checkout_state(*to, false, InternalString("checkout"), TriggerKind::Checkout)
                  : doc.checkout_to_latest(InternalString(), TriggerKind::Import);
  held.slot.reset();
  if (moved) doc.emit_events();
  return moved;
}

// Every stored change, in the store's order.
inline std::vector<Change> stored_changes(const SorvDoc& doc) {
  std::vector<Change> changes;
  doc.with_oplog([&](const OpLog& oplog) {
    oplog.change_store().visit_all_changes([&](const Change& change) { changes.push_back(change); });
  });
  return changes;
}

// Runs `f` on the transaction in the slot (opened when empty).
template <typename F>
void with_slot_txn(const SorvDoc& doc, F&& f) {
  const auto ran = doc.with_txn([&](Transaction& txn) -> std::expected<void, SorvError> {
    f(txn);
    return {};
  });
  ASSERT_TRUE(ran.has_value());
}

}  // namespace velkor::docengine::testing
