// A transaction's document held for a run of edits: the op log and the state
// locked once, the state readable for the edits' checks, each edit applied
// and recorded as `Transaction::apply_local_op` does. Lives only while its
// transaction's slot is held, on that thread.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/doc/doc_block.h"
#include "docengine/doc/event_hint.h"
#include "docengine/oplog/op.h"

namespace velkor::docengine {

class RichtextState;
struct EntityRangeInfo;

class LockedTxnDoc {
 public:
  // Runs f(LockedTxnDoc&) holding the op log and the state, locked in that
  // order, and returns what it returns; a failure leaving `f` poisons both.
  // REQUIRES: txn.belongs_to(block).
  template <typename F>
  static decltype(auto) run(Transaction& txn, DocBlock& block, F&& f) {
    return block.oplog.with([&](std::unique_ptr<OpLog>& oplog) -> decltype(auto) {
      return block.state.with([&](std::unique_ptr<DocState>& state) -> decltype(auto) {
        LockedTxnDoc locked(txn, block, *oplog, *state);
        return std::forward<F>(f)(locked);
      });
    });
  }

  DocState& state() const { return state_; }
  // The text state of container `idx`. REQUIRES: a text container.
  RichtextState& text_state(ContainerIdx idx) const {
    // Inline: a run of keystrokes finds the state the transaction remembers.
    if (txn_.locked_text_idx_ == idx) return *txn_.locked_text_;
    return find_text_state(idx);
  }
  // Applies one edit of container `idx` now and records it in the
  // transaction. On an error nothing changed.
  std::expected<void, SorvError> apply(ContainerIdx idx, RawOpContent&& content, EventHint&& hint);

  // A keystroke of a typing run in text `idx` of `block`: `chars` (valid
  // UTF-8) typed right behind the run's last insert, at `pos` where entity,
  // event and Unicode positions coincide (a text without marks), where the
  // cached chunk ends and the arena's text can grow behind the run's. Under
  // one hold of the op log and the state the arena's text, the cached chunk,
  // the run's op and hint, the pending DAG node, the counters and the
  // frontiers grow in place and true comes back; false, with nothing changed,
  // for any other edit (another document's transaction among them).
  static bool extend_typing_run(Transaction& txn, const std::shared_ptr<DocBlock>& block, ContainerIdx idx,
                                std::uint64_t pos, std::string_view chars);
  // Text `chars` (valid UTF-8, not empty) typed at `pos` of text `idx`
  // (state `text`) without marks, where entity, event and Unicode positions
  // coincide: `apply` of its insert op, stored and recorded directly.
  std::expected<void, SorvError> insert_plain(ContainerIdx idx, RichtextState& text, std::uint64_t pos,
                                              std::string_view chars);
  // The same keystroke (state `text`) when the run cannot grow in place: the
  // text is stored anew and merged into the run's op where it continues it;
  // or `range`, at event position `event_pos`, deleted where the run's last
  // delete was (Delete key) or right before it (Backspace). The run's op and
  // hint grow and true comes back; false when the edit does not continue the
  // run (nothing changed then).
  bool extend_typed_insert(ContainerIdx idx, RichtextState& text, std::uint64_t pos, std::string_view chars);
  bool extend_typed_delete(ContainerIdx idx, RichtextState& text, const EntityRangeInfo& range,
                           std::uint64_t event_pos);
  // The common case of the latter, checked and applied in one go: characters
  // [pos, pos + len) at either end of the cached chunk of a text without
  // marks, cut in place, their delete merged into the run's op and hint
  // without building either. False when that does not apply (nothing
  // changed then).
  bool continue_typed_delete(ContainerIdx idx, RichtextState& text, std::uint64_t pos, std::uint64_t len);

 private:
  // Advances the transaction past an edit of `len` atoms: the DAG, the
  // counters and the state's frontiers. Before the edit's op is recorded.
  void step(std::uint64_t len);
  // The same for an edit continuing the transaction's last op.
  void step_run(std::uint64_t len);
  // The counters and the state's frontiers past an edit of `len` atoms.
  void advance(std::uint64_t len);
  // text_state's look-up in the store, remembered by the transaction.
  RichtextState& find_text_state(ContainerIdx idx) const;
  // The error of an edit of `idx`, a deleted container.
  SorvError container_deleted(ContainerIdx idx) const;
  // The open op of `txn`'s typing run in `idx`, if the last edit made it.
  static InnerListOp* typing_run_op(Transaction& txn, ContainerIdx idx);
  // The open text insert of `txn`'s typing run in `idx`, if the last edit
  // made it, when text typed at `pos` continues it and its hint. Reads the
  // transaction alone: no lock needed.
  static InnerListOp::InsertText* typing_run_insert(Transaction& txn, ContainerIdx idx, std::uint64_t pos);
  // extend_typing_run's growth under the locks, of the run's insert `typed`.
  bool grow_typing_run(ContainerIdx idx, InnerListOp::InsertText& typed, std::uint64_t pos, std::string_view chars);

  LockedTxnDoc(Transaction& txn, DocBlock& block, OpLog& oplog, DocState& state)
      : txn_(txn), block_(block), oplog_(oplog), state_(state) {}

  Transaction& txn_;
  DocBlock& block_;
  OpLog& oplog_;
  DocState& state_;
};

// Atoms `content` takes: characters of a text insert, values of a list
// insert, the span of a delete, 1 for any other op.
std::uint64_t raw_content_len(const RawOpContent& content);

}  // namespace velkor::docengine
