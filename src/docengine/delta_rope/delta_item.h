// One item of a delta (keep positions, or insert a value and delete after it), generic
// over the list, text and raw rich-text instances. A plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "docengine/btree/btree_fault.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

enum class DeltaKind { kList, kText, kRawText };

// What an instance P supplies, as static members:
//   Value, Attr (Attr{} is the default attribute), kKind
//   value_len(const Value&) -> uint64                 the output length of an inserted value
//   empty_value() -> Value                            the value of a pure delete
//   split_value(Value&, uint64 p) -> Value            REQUIRES 0 < p < value_len; keeps the head
//   attrs_eq(const Attr&, const Attr&) -> bool
//   values_join(const Value& left, const Value& right) -> bool
//   append_value(Value& left, Value&& right)          REQUIRES values_join(left, right)
//   prepend_value(Value& right, Value&& left)         REQUIRES values_join(left, right)
//   try_insert_value(Value& into, uint64 at, Value& v) -> bool
//                                                     in-place insertion without growing; false
//                                                     (v untouched) when the instance has none
//   attrs_nonempty(const Attr&) -> bool, merge_attrs(Attr& into, const Attr& from)
//   debug_value(const Value&), debug_attr(const Attr&) -> string
template <class P>
class DeltaItem {
 public:
  using Policy = P;
  using Value = typename P::Value;
  using Attr = typename P::Attr;

  struct Retain {
    std::uint64_t len = 0;
    Attr attr{};
  };
  struct Replace {
    Value value;
    Attr attr{};
    std::uint64_t delete_len = 0;  // positions of the source deleted after the insertion
  };

  DeltaItem() = default;  // an empty Retain
  DeltaItem(Retain r) : v_(std::move(r)) {}   // NOLINT: an item is either kind
  DeltaItem(Replace r) : v_(std::move(r)) {}  // NOLINT

  static DeltaItem retain(std::uint64_t len, Attr attr = {}) { return Retain{len, std::move(attr)}; }
  static DeltaItem replace(Value value, Attr attr = {}, std::uint64_t delete_len = 0) {
    return Replace{std::move(value), std::move(attr), delete_len};
  }
  // `Replace` {empty value, default attributes, n}.
  static DeltaItem pure_delete(std::uint64_t n) { return Replace{P::empty_value(), Attr{}, n}; }

  bool is_retain() const { return v_.index() == 0; }
  bool is_replace() const { return v_.index() == 1; }
  Retain* as_retain() { return std::get_if<Retain>(&v_); }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }
  Replace* as_replace() { return std::get_if<Replace>(&v_); }
  const Replace* as_replace() const { return std::get_if<Replace>(&v_); }
  Attr& attr() { return is_retain() ? as_retain()->attr : as_replace()->attr; }
  const Attr& attr() const { return is_retain() ? as_retain()->attr : as_replace()->attr; }

  // Length in the delta's output: a retain's length, an insert's value length.
  std::uint64_t data_len() const { return is_retain() ? as_retain()->len : P::value_len(as_replace()->value); }
  // The item's own length: the output length plus the deletes.
  std::uint64_t delta_len() const {
    if (const Retain* r = as_retain()) return r->len;
    return P::value_len(as_replace()->value) + as_replace()->delete_len;
  }
  bool is_empty() const {
    if (const Retain* r = as_retain()) return r->len == 0;
    return as_replace()->delete_len == 0 && P::value_len(as_replace()->value) == 0;
  }

  // Keeps [0, p) and returns [p, delta_len). The delete count travels with the
  // right part; a cut inside the deletes gives it the empty value and default
  // attributes. REQUIRES: 0 < p < delta_len.
  DeltaItem split(std::uint64_t p) {
    if (p == 0 || p >= delta_len()) {
      throw InternalFault("delta item split at " + std::to_string(p) + " outside (0, " + std::to_string(delta_len()) +
                          ")");
    }
    if (Retain* r = as_retain()) {
      Retain right{r->len - p, r->attr};
      r->len = p;
      return right;
    }
    Replace& r = *as_replace();
    const std::uint64_t m = P::value_len(r.value);
    if (p < m) {
      Replace right{P::split_value(r.value, p), r.attr, r.delete_len};
      r.delete_len = 0;
      return right;
    }
    Replace right{P::empty_value(), Attr{}, r.delete_len + m - p};
    r.delete_len = p - m;
    return right;
  }

  // The merge rule: may `left` followed by `right` become one item. Delete
  // counts play no part.
  static bool can_merge(const DeltaItem& left, const DeltaItem& right) {
    if (const Retain* l = left.as_retain()) {
      const Retain* r = right.as_retain();
      return r != nullptr && P::attrs_eq(l->attr, r->attr);
    }
    const Replace* r = right.as_replace();
    if (r == nullptr) return false;
    const Replace& l = *left.as_replace();
    return P::attrs_eq(l.attr, r->attr) && P::values_join(l.value, r->value);
  }

  // Takes `right` at the end (`TextDeltaItem::merge_right`). REQUIRES: can_merge(*this, right).
  void merge_right(DeltaItem&& right) {
    if (Retain* l = as_retain()) {
      const Retain* r = right.as_retain();
      if (r == nullptr) btree_fault::unreachable();
      l->len += r->len;
      return;
    }
    Replace* r = right.as_replace();
    if (r == nullptr) btree_fault::unreachable();
    Replace& l = *as_replace();
    P::append_value(l.value, std::move(r->value));
    l.delete_len += r->delete_len;
  }

  // Takes `left` in front (`ListDeltaItem::merge_left`). REQUIRES: can_merge(left, *this).
  void merge_left(DeltaItem&& left) {
    if (Retain* r = as_retain()) {
      const Retain* l = left.as_retain();
      if (l == nullptr) btree_fault::unreachable();
      r->len += l->len;
      return;
    }
    Replace* l = left.as_replace();
    if (l == nullptr) btree_fault::unreachable();
    Replace& r = *as_replace();
    P::prepend_value(r.value, std::move(l->value));
    r.delete_len += l->delete_len;
  }

  // Overwrites the item with `Replace` {copy of value, copy of attr, delete_len}.
  void assign_replace_from_parts(const Value& value, const Attr& attr, std::uint64_t delete_len) {
    v_ = Replace{value, attr, delete_len};
  }
  void assign_replace(const Value& value, const Attr& attr) { assign_replace_from_parts(value, attr, 0); }

  // "Retain { len: 3, attr: … }", "Replace { value: …, attr: …, delete: 4 }".
  std::string debug_string() const {
    if (const Retain* r = as_retain()) {
      return "Retain { len: " + std::to_string(r->len) + ", attr: " + P::debug_attr(r->attr) + " }";
    }
    const Replace& r = *as_replace();
    return "Replace { value: " + P::debug_value(r.value) + ", attr: " + P::debug_attr(r.attr) +
           ", delete: " + std::to_string(r.delete_len) + " }";
  }

 private:
  std::variant<Retain, Replace> v_;
};

}  // namespace velkor::docengine
