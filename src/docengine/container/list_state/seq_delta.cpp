#include "docengine/container/list_state/seq_delta.h"

#include <utility>

#include <fmt/format.h>

namespace velkor::docengine {

namespace {

// `next` takes up where `last` ends: same peer, counter and Lamport advanced
// by last's value count, and both stored ranges meeting.
bool continues(const SeqInsert& last, const SeqInsert& next) {
  const auto* a = std::get_if<SliceRange>(&last.slice.values);
  const auto* b = std::get_if<SliceRange>(&next.slice.values);
  if (a == nullptr || b == nullptr) return false;
  const std::uint64_t n = last.slice.value_count();
  const IdFull& x = last.slice.id;
  const IdFull& y = next.slice.id;
  return x.peer == y.peer && static_cast<std::int64_t>(x.counter) + static_cast<std::int64_t>(n) == y.counter &&
         std::uint64_t{x.lamport} + n == y.lamport && a->end == b->start;
}

}  // namespace

std::uint64_t SliceWithId::value_count() const {
  if (const auto* r = std::get_if<SliceRange>(&values)) return r->end < r->start ? 0 : r->end - r->start;
  return 1;
}

void SeqDelta::push(SeqDeltaItem item) {
  if (items_.empty()) {
    items_.push_back(std::move(item));
    return;
  }
  SeqDeltaItem last = std::move(items_.back());
  items_.pop_back();
  if (auto* ld = std::get_if<SeqDelete>(&last)) {
    if (const auto* d = std::get_if<SeqDelete>(&item)) {
      ld->len += d->len;
      items_.push_back(std::move(last));
      return;
    }
  }
  std::optional<SeqDeltaItem> set_aside;
  if (std::holds_alternative<SeqDelete>(last) && std::holds_alternative<SeqInsert>(item)) {
    if (items_.empty()) {
      items_.push_back(std::move(item));
      items_.push_back(std::move(last));
      return;
    }
    set_aside = std::move(last);
    last = std::move(items_.back());
    items_.pop_back();
  }
  auto* li = std::get_if<SeqInsert>(&last);
  const auto* ii = std::get_if<SeqInsert>(&item);
  auto* lr = std::get_if<SeqRetain>(&last);
  const auto* ir = std::get_if<SeqRetain>(&item);
  if (li != nullptr && ii != nullptr && continues(*li, *ii)) {
    std::get<SliceRange>(li->slice.values).end = std::get<SliceRange>(ii->slice.values).end;
    items_.push_back(std::move(last));
  } else if (lr != nullptr && ir != nullptr) {
    lr->len += ir->len;
    items_.push_back(std::move(last));
  } else {
    items_.push_back(std::move(last));
    items_.push_back(std::move(item));
  }
  if (set_aside) items_.push_back(std::move(*set_aside));
}

std::string SeqDelta::debug_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ", ";
    const SeqDeltaItem& it = items_[i];
    if (const auto* r = std::get_if<SeqRetain>(&it)) {
      out += fmt::format("R{}", r->len);
    } else if (const auto* d = std::get_if<SeqDelete>(&it)) {
      out += fmt::format("D{}", d->len);
    } else {
      const SliceWithId& s = std::get<SeqInsert>(it).slice;
      const std::string values = std::holds_alternative<SliceRange>(s.values)
                                     ? std::get<SliceRange>(s.values).debug_string()
                                     : std::get<SorvValue>(s.values).debug_string();
      out += fmt::format("I({} from {}@{} L{})", values, s.id.counter, s.id.peer, s.id.lamport);
    }
  }
  return out + "]";
}

}  // namespace velkor::docengine
