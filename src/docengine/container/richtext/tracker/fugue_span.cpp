/*
 * Cuts runs of atoms and joins them again. A piece that starts after the first atom takes the atom
 * before it as its left origin, and can_merge looks for just that link, along with consecutive ids
 * and equal status and right origin. The merge functions do not check any of this themselves, so
 * can_merge has to be asked first.
 */
#include "docengine/container/richtext/tracker/fugue_span.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

std::string debug_compact(const OptionalCompactId& id) {
  return id ? "Some(" + id->debug_string() + ")" : "None";
}

}  // namespace

std::string Status::debug_string() const {
  return std::string("Status { future: ") + (future ? "true" : "false") +
         ", delete_times: " + std::to_string(delete_times) + " }";
}

// The end is computed in 64 bits, so a run close to the largest counter cannot overflow.
bool FugueSpan::contains_id(ID other) const {
  return other.peer == id.peer && other.counter >= id.counter &&
         static_cast<std::int64_t>(other.counter) < static_cast<std::int64_t>(id.counter) + rle_len();
}

FugueSpan FugueSpan::slice(std::uint32_t from, std::uint32_t to) const {
  FugueSpan out = *this;
  out.content = content.slice(from, to);
  // The first piece keeps its ids and left origin; going on would also make from - 1 wrap around.
  if (from == 0) return out;
  out.id = IdFull{id.peer, id.lamport + from, id.counter + static_cast<Counter>(from)};
  if (real_id) out.real_id = real_id->inc(static_cast<std::int32_t>(from));
  out.origin_left = id_at(from - 1);
  return out;
}

bool FugueSpan::can_merge(const FugueSpan& left, const FugueSpan& right) {
  const std::uint32_t n = left.rle_len();
  if (left.id.peer != right.id.peer || left.status != right.status || left.diff_status != right.diff_status) {
    return false;
  }
  if (static_cast<std::int64_t>(left.id.counter) + n != right.id.counter ||
      static_cast<std::uint64_t>(left.id.lamport) + n != right.id.lamport) {
    return false;
  }
  // n == 0 is ruled out before n - 1 is formed, which would wrap. With left at counter 10 and
  // three atoms, right starts at 13 and must have atom 12 as its left origin.
  if (!right.origin_left || n == 0 || right.origin_left->to_id() != ID{left.id.peer, left.id.counter + static_cast<Counter>(n - 1)}) {
    return false;
  }
  if (left.origin_right != right.origin_right || !RichtextChunk::can_merge(left.content, right.content)) return false;
  if (!left.real_id && !right.real_id) return true;
  if (!left.real_id || !right.real_id) return false;
  return left.real_id->to_id().counter + static_cast<Counter>(n) == right.real_id->to_id().counter &&
         left.real_id->peer == right.real_id->peer;
}

void FugueSpan::merge_right(const FugueSpan& right) { content.merge_right(right.content); }

// The ids and the left origin belong to the first atom, so they come from the new front; status
// and right origin are equal already.
void FugueSpan::merge_left(const FugueSpan& left) {
  content.merge_left(left.content);
  id = left.id;
  real_id = left.real_id;
  origin_left = left.origin_left;
}

std::string FugueSpan::debug_string() const {
  return "FugueSpan { id: " + id.debug_string() + ", real_id: " + debug_compact(real_id) +
         ", status: " + status.debug_string() +
         ", diff_status: " + (diff_status ? "Some(" + diff_status->debug_string() + ")" : std::string("None")) +
         ", origin_left: " + debug_compact(origin_left) + ", origin_right: " + debug_compact(origin_right) +
         ", content: " + content.debug_string() + " }";
}

}  // namespace velkor::docengine
