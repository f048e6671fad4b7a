/*
 * Builds a sequence diff one item at a time and keeps it in normal form as it grows. Each push
 * looks only at the tail: it merges the new item into the last one, slips an insert in front of a
 * trailing deletion, or appends. This local work is enough as long as the items already there are
 * in normal form, so changes made through items_mut can undo that.
 */
#include "docengine/container/list_state/seq_delta.h"

#include <utility>

#include <fmt/format.h>

namespace velkor::docengine {

namespace {

// `next` takes up where `last` ends: same peer, counter and Lamport advanced
// by last's value count, and both stored ranges meeting.
bool continues(const SeqDelta::Insert& last, const SeqDelta::Insert& next) {
  const auto* a = std::get_if<SliceRange>(&last.value.values);
  const auto* b = std::get_if<SliceRange>(&next.value.values);
  // A value held directly has no range to extend, so such inserts stay separate.
  if (a == nullptr || b == nullptr) return false;
  const std::uint64_t n = last.value.atom_len();
  const IdFull& x = last.value.id;
  const IdFull& y = next.value.id;
  // An insert of range 3..5 with counter 10 and Lamport 20 is continued by range 5..6 with counter
  // 11 + 1 = 12 and Lamport 22 from the same peer. The sums are taken in 64 bits so that they
  // cannot wrap.
  return x.peer == y.peer && static_cast<std::int64_t>(x.counter) + static_cast<std::int64_t>(n) == y.counter &&
         std::uint64_t{x.lamport} + n == y.lamport && a->end == b->start;
}

}  // namespace

std::uint64_t SliceWithId::atom_len() const {
  if (const auto* r = std::get_if<SliceRange>(&values)) return r->atom_len();
  return 1;
}

std::uint64_t SeqDelta::atom_len(const Item& item) {
  if (const auto* r = std::get_if<Retain>(&item)) return r->len;
  if (const auto* d = std::get_if<Delete>(&item)) return d->len;
  return std::get<Insert>(item).value.atom_len();
}

void SeqDelta::push(Item item) {
  if (items_.empty()) {
    items_.push_back(std::move(item));
    return;
  }
  // The last item is taken out while it is compared, so every path below has to put it back.
  SeqDelta::Item last = std::move(items_.back());
  items_.pop_back();
  if (auto* ld = std::get_if<SeqDelta::Delete>(&last)) {
    if (const auto* d = std::get_if<SeqDelta::Delete>(&item)) {
      ld->len += d->len;
      items_.push_back(std::move(last));
      return;
    }
  }
  std::optional<SeqDelta::Item> set_aside;
  if (std::holds_alternative<SeqDelta::Delete>(last) && std::holds_alternative<SeqDelta::Insert>(item)) {
    if (items_.empty()) {
      items_.push_back(std::move(item));
      items_.push_back(std::move(last));
      return;
    }
    set_aside = std::move(last);
    last = std::move(items_.back());
    items_.pop_back();
  }
  auto* li = std::get_if<SeqDelta::Insert>(&last);
  const auto* ii = std::get_if<SeqDelta::Insert>(&item);
  auto* lr = std::get_if<SeqDelta::Retain>(&last);
  const auto* ir = std::get_if<SeqDelta::Retain>(&item);
  if (li != nullptr && ii != nullptr && continues(*li, *ii)) {
    // Only the end moves; the joined insert keeps the ids of its first value.
    std::get<SliceRange>(li->value.values).end = std::get<SliceRange>(ii->value.values).end;
    items_.push_back(std::move(last));
  } else if (lr != nullptr && ir != nullptr) {
    lr->len += ir->len;
    items_.push_back(std::move(last));
  } else {
    items_.push_back(std::move(last));
    items_.push_back(std::move(item));
  }
  // Goes back last, which keeps the deletion behind the insert.
  if (set_aside) items_.push_back(std::move(*set_aside));
}

std::string SeqDelta::debug_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    const SeqDelta::Item& it = items_[i];
    if (const auto* r = std::get_if<SeqDelta::Retain>(&it)) {
      out += fmt::format("R{}", r->len);
    } else if (const auto* d = std::get_if<SeqDelta::Delete>(&it)) {
      out += fmt::format("D{}", d->len);
    } else {
      const SliceWithId& s = std::get<SeqDelta::Insert>(it).value;
      const std::string values = std::holds_alternative<SliceRange>(s.values)
                                     ? std::get<SliceRange>(s.values).debug_string()
                                     : std::get<SorvValue>(s.values).debug_string();
      out += fmt::format("I({} from {}@{} L{})", values, s.id.counter, s.id.peer, s.id.lamport);
    }
  }
  return out + "]";
}

}  // namespace velkor::docengine
