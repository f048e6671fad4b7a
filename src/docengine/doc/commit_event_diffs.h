// The events of a committed local transaction: its event hints matched with
// the ops of the new change and turned into per-container event diffs.
// Runs under the commit's op-log and state locks.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/doc/event_hint.h"
#include "docengine/oplog/change.h"
#include "docengine/state/doc_diff.h"
#include "docengine/state/event_diff.h"

namespace velkor::docengine {

class SharedArena;

// Style key text -> value, the marks' Lamport times and peers dropped.
std::optional<TextMeta> text_styles_to_attributes(const std::optional<TextStyleMap>& styles);

// One entry per converted hint, containers in index order, hints in order.
// Every op must be claimed by exactly one hint (else InternalFault). Each
// hint gets the Lamport of its first claimed op.
// Child containers stay container values (the state resolves them when it
// hands the events out).
std::vector<ContainerDiffEntry> build_commit_event_diffs(
    const std::unordered_map<ContainerIdx, std::vector<EventHint>>& hints, const Change& change,
    const SharedArena& arena);

}  // namespace velkor::docengine
