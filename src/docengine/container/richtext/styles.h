// The style marks in force on one stretch of a text: per key, the marks of that key
// ordered by (lamport, peer). A value; not thread-safe (marks are shared and immutable).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "docengine/common/internal_string.h"
#include "docengine/delta_rope/text_meta.h"
#include "docengine/richtext/style_op.h"

namespace velkor::docengine {

class Styles {
 public:
  struct Entry {
    InternalString key;
    std::vector<SharedStyleOp> marks;  // ascending (lamport, peer), never empty
  };

  bool empty() const { return entries_.empty(); }
  std::size_t key_count() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The marks of `key`; none when the key has no mark here.
  const std::vector<SharedStyleOp>* find(const InternalString& key) const;

  // Adds the mark to its key's set; a mark equal in (lamport, peer) to one
  // already there is not added again.
  void add(const SharedStyleOp& style);
  // Removes the mark equal in (lamport, peer) from its key's set, dropping the
  // key when its set empties. False when the mark was not there.
  bool remove(const StyleOp& style);
  bool contains(const StyleOp& style) const;

  // For each key, the marks that `other` also holds under that key; keys that
  // come out empty are dropped.
  Styles intersect(const Styles& other) const;
  // The value of the winning (greatest) mark of every key.
  TextMeta to_attributes() const;

  // Styles { styles: {"bold": [StyleOp { … }]} }
  std::string debug_string() const;

 private:
  Entry* find_entry(const InternalString& key);
  const Entry* find_entry(const InternalString& key) const;

  std::vector<Entry> entries_;
};

// Same keys, and under every key the same number of marks, pairwise the same
// shared mark or equal in every field.
bool style_map_eq(const Styles& left, const Styles& right);
inline bool operator==(const Styles& a, const Styles& b) { return style_map_eq(a, b); }

}  // namespace velkor::docengine
