/*
 * Holds sets of style marks grouped by key and compares, merges and reads them. Keys sit in a
 * plain vector in the order they were first added and are found by linear scan, while the marks
 * under a key are kept sorted. Adding and removing preserve that sorting and leave no key without
 * marks; the binary searches, the choice of the winning mark and the pairwise comparison all
 * depend on it.
 */
#include "docengine/container/richtext/styles.h"

#include <algorithm>

#include "docengine/common/debug_text.h"

namespace velkor::docengine {

namespace {

// Position of the first mark not ordered before `style`.
std::vector<SharedStyleOp>::const_iterator lower_bound_of(const std::vector<SharedStyleOp>& marks,
                                                          const StyleOp& style) {
  // Gives the end when all marks order before `style`, so callers check for that before
  // dereferencing, then test for an exact match.
  return std::lower_bound(marks.begin(), marks.end(), style,
                          [](const SharedStyleOp& m, const StyleOp& s) { return style_order(*m, s) < 0; });
}

}  // namespace

Styles::Entry* Styles::find_entry(const InternalString& key) {
  for (Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

const Styles::Entry* Styles::find_entry(const InternalString& key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

const std::vector<SharedStyleOp>* Styles::find(const InternalString& key) const {
  const Entry* e = find_entry(key);
  return e == nullptr ? nullptr : &e->marks;
}

void Styles::add(const SharedStyleOp& style) {
  Entry* e = find_entry(style->key);
  if (e == nullptr) {
    entries_.push_back(Entry{style->key, {style}});
    return;
  }
  const auto it = lower_bound_of(e->marks, *style);
  if (it != e->marks.end() && style_order(**it, *style) == 0) return;
  // Inserting at the found place keeps the marks ascending, even when an older mark arrives late:
  // adding lamport 3 to {2, 5} gives {2, 3, 5}.
  e->marks.insert(it, style);
}

bool Styles::remove(const StyleOp& style) {
  Entry* e = find_entry(style.key);
  if (e == nullptr) return false;
  const auto it = lower_bound_of(e->marks, style);
  if (it == e->marks.end() || style_order(**it, style) != 0) return false;
  e->marks.erase(it);
  // Turns the entry pointer into an index for the erase; `e` must not be used afterwards, as later
  // entries shift down.
  if (e->marks.empty()) entries_.erase(entries_.begin() + (e - entries_.data()));
  return true;
}

bool Styles::contains(const StyleOp& style) const {
  const Entry* e = find_entry(style.key);
  if (e == nullptr) return false;
  const auto it = lower_bound_of(e->marks, style);
  return it != e->marks.end() && style_order(**it, style) == 0;
}

Styles Styles::intersect(const Styles& other) const {
  Styles out;
  for (const Entry& e : entries_) {
    const Entry* o = other.find_entry(e.key);
    if (o == nullptr) continue;
    Entry kept{e.key, {}};
    // Marks are visited in ascending order, so the kept ones are already sorted.
    for (const SharedStyleOp& m : e.marks) {
      const auto it = lower_bound_of(o->marks, *m);
      if (it != o->marks.end() && style_order(**it, *m) == 0) kept.marks.push_back(m);
    }
    if (!kept.marks.empty()) out.entries_.push_back(std::move(kept));
  }
  return out;
}

TextMeta Styles::to_attributes() const {
  TextMeta meta;
  // The last mark is the greatest, and back() is valid because an entry is never left empty.
  for (const Entry& e : entries_) meta.map.insert_or_assign(std::string(e.key.as_str()), e.marks.back()->value);
  return meta;
}

std::string Styles::debug_string() const {
  std::string out = "Styles { styles: {";
  bool first_key = true;
  for (const Entry& e : entries_) {
    if (!first_key) out += ", ";
    first_key = false;
    out += debug_quoted(e.key.as_str()) + ": [";
    for (std::size_t i = 0; i < e.marks.size(); ++i) {
      if (i > 0) out += ", ";
      out += e.marks[i]->debug_string();
    }
    out += "]";
  }
  return out + "} }";
}

bool style_map_eq(const Styles& left, const Styles& right) {
  // Keys are unique within a set, so equal counts plus finding each left key on the right prove
  // the key sets match, whatever their order.
  if (left.key_count() != right.key_count()) return false;
  for (const Styles::Entry& e : left.entries()) {
    const std::vector<SharedStyleOp>* other = right.find(e.key);
    if (other == nullptr || other->size() != e.marks.size()) return false;
    for (std::size_t i = 0; i < e.marks.size(); ++i) {
      // Both lists are sorted, so equal sets line up by index; the pointer test spares comparing
      // fields when the mark is shared.
      if (e.marks[i] != (*other)[i] && !same_style(*e.marks[i], *(*other)[i])) return false;
    }
  }
  return true;
}

}  // namespace velkor::docengine
