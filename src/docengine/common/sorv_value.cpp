/*
 * Gives the dynamic value its nested payload ownership, equality, hashing, debug text and JSON.
 * Lists and maps sit behind counted pointers whose deleter queues them per thread, so even freeing
 * a deep value does not recurse. The walks that compare, hash or print follow the same idea: each
 * keeps a vector of pending work as its own stack and loops until that is empty. Since the last
 * item pushed is handled first, walks whose output depends on order push children in reverse.
 * Equality and hashing must stay in step, because equal values have to hash alike.
 */
#include "docengine/common/sorv_value.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "docengine/common/debug_text.h"
#include "platform/base/internal_fault.h"
#include "platform/json/writer.h"

namespace velkor::docengine {

namespace {

// Payloads whose last reference went while another payload of this thread
// was being freed: freed by the outermost deleter, one at a time, so that
// freeing a deeply nested value (nesting comes from peers) keeps the stack
// flat.
struct PayloadGraveyard {
  // Both vectors own what they point to: a payload in here has no references left and is waiting
  // for its delete.
  std::vector<const std::vector<SorvValue>*> lists;
  std::vector<const SorvMap*> maps;
  // True while the outermost bury() on this thread is looping; nested calls then only queue their
  // payload.
  bool draining = false;
};

// One queue per thread, so no lock is needed: a payload is freed on the thread that drops its last
// reference.
thread_local PayloadGraveyard graveyard;

// Deleter of the list and map payloads. Freeing [[[]]] runs as follows: the outer list is queued
// and deleted, its element drops the middle list, and that nested bury() call finds draining set,
// queues it and returns. The loop then picks up the middle list, and later the inner one, so the
// stack depth stays the same at any nesting.
template <typename Payload>
void bury(const Payload* payload) {
  if constexpr (std::is_same_v<Payload, SorvMap>) {
    graveyard.maps.push_back(payload);
  } else {
    graveyard.lists.push_back(payload);
  }
  if (graveyard.draining) return;
  graveyard.draining = true;
  // Both queues are tested again on each round, since the delete below may add to either of them.
  while (!graveyard.lists.empty() || !graveyard.maps.empty()) {
    if (!graveyard.lists.empty()) {
      const std::vector<SorvValue>* list = graveyard.lists.back();
      // The pointer leaves the queue before the delete, because the delete can push onto this same
      // vector and so move or hide its last element.
      graveyard.lists.pop_back();
      delete list;
    } else {
      const SorvMap* map = graveyard.maps.back();
      graveyard.maps.pop_back();
      delete map;
    }
  }
  graveyard.draining = false;
}

}  // namespace

// Even the empty list allocates a payload, so values() can dereference data_ without a null check.
// A moved-from list has no payload until it is assigned again.
SorvListValue::SorvListValue() : SorvListValue(std::vector<SorvValue>()) {}

// The payload must be created with bury as its deleter; std::make_shared would destroy nested
// lists recursively.
SorvListValue::SorvListValue(std::vector<SorvValue> values)
    : data_(new std::vector<SorvValue>(std::move(values)), &bury<std::vector<SorvValue>>) {}

SorvMapValue::SorvMapValue() : SorvMapValue(SorvMap()) {}

SorvMapValue::SorvMapValue(SorvMap entries) : data_(new SorvMap(std::move(entries)), &bury<SorvMap>) {}

const SorvMap& SorvMapValue::entries() const { return *data_; }

namespace {

// Plain == already treats 0.0 and -0.0 as equal; the second part adds that any NaN equals any
// other NaN. hash_into() folds the same cases together, so change both or neither.
bool doubles_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename Payload>
bool payloads_equal(const Payload& a, const Payload& b);

template <>
bool payloads_equal(const SorvBinaryValue& a, const SorvBinaryValue& b) {
  // Values sharing one payload are equal without reading the bytes, which makes comparing copies
  // cheap.
  return a.same_payload(b) || a.bytes() == b.bytes();
}
template <>
bool payloads_equal(const SorvStringValue& a, const SorvStringValue& b) {
  return a.same_payload(b) || a.str() == b.str();
}

// Non-finite values are spelled out here, so format_f64 receives finite numbers only.
std::string debug_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return platform::json::format_f64(d);
}

// Writes the value with an explicit stack. For [1,2] it opens the array, then pushes the closing
// mark, 2 and 1; these pop as 1, 2, close. The stacked pointers refer into payloads that root
// keeps alive for the whole walk.
void write_json(const SorvValue& root, platform::json::Writer& w) {
  // Values, map keys and closing brackets, in writing order.
  enum class Close { Array, Object };
  using Step = std::variant<const SorvValue*, const std::string*, Close>;
  std::vector<Step> pending{&root};
  while (!pending.empty()) {
    // Copied out before the pop, since pop_back destroys the element and later pushes may
    // reallocate the vector.
    const Step step = pending.back();
    pending.pop_back();
    if (const auto* key = std::get_if<const std::string*>(&step)) {
      w.key(**key);
      continue;
    }
    if (const auto* close = std::get_if<Close>(&step)) {
      if (*close == Close::Array) {
        w.end_array();
      } else {
        w.end_object();
      }
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w.null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.boolean(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.f64(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.i64(v);
          } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
            w.begin_array();
            // Binary has no JSON type of its own and becomes an array of numbers from 0 to 255.
            for (std::uint8_t b : v.bytes()) w.u64(b);
            w.end_array();
          } else if constexpr (std::is_same_v<T, SorvStringValue>) {
            w.string(v.str());
          } else if constexpr (std::is_same_v<T, SorvListValue>) {
            w.begin_array();
            // The closing mark goes in first so that it comes out after the last child.
            pending.emplace_back(Close::Array);
            for (auto item = v.values().rbegin(); item != v.values().rend(); ++item) pending.emplace_back(&*item);
          } else if constexpr (std::is_same_v<T, SorvMapValue>) {
            w.begin_object();
            pending.emplace_back(Close::Object);
            for (auto entry = v.entries().rbegin(); entry != v.entries().rend(); ++entry) {
              // The item is pushed before its key, so the key is popped and written first.
              pending.emplace_back(&entry->second);
              pending.emplace_back(&entry->first);
            }
          } else {
            // The escaped bytes are the UTF-8 form of the package emoji. A container is written as
            // a string, so JSON alone cannot tell it from a text with the same characters.
            w.string("\xF0\x9F\x93\xA6:" + v.to_string());
          }
        },
        std::get<const SorvValue*>(step)->variant());
  }
}

}  // namespace

// Compares without recursion and stops at the first difference. Pairs may be visited in any order,
// since one mismatch decides the result.
bool operator==(const SorvValue& a, const SorvValue& b) {
  // Pairs still to compare; nested payloads are pushed, not recursed into.
  std::vector<std::pair<const SorvValue*, const SorvValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    // Different variants are never equal, so I64 1 differs from Double 1.0. This check also
    // guarantees that the get_if below finds a T in the right-hand value.
    if (x->v_.index() != y->v_.index()) return false;
    const bool same = std::visit(
        [&](const auto& left) {
          using T = std::decay_t<decltype(left)>;
          const T& right = *std::get_if<T>(&y->v_);
          if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else if constexpr (std::is_same_v<T, double>) {
            return doubles_equal(left, right);
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, ContainerID>) {
            return left == right;
          } else if constexpr (std::is_same_v<T, SorvListValue>) {
            if (left.same_payload(right)) return true;
            // Sizes must match before the loop, which indexes both lists with the same i.
            if (left.values().size() != right.values().size()) return false;
            for (std::size_t i = 0; i < left.values().size(); ++i) {
              pending.emplace_back(&left.values()[i], &right.values()[i]);
            }
            return true;
          } else if constexpr (std::is_same_v<T, SorvMapValue>) {
            if (left.same_payload(right)) return true;
            if (left.entries().size() != right.entries().size()) return false;
            // Both maps are sorted by key, so equal maps line up entry by entry. The equal sizes
            // checked above keep r from passing its end.
            for (auto l = left.entries().begin(), r = right.entries().begin(); l != left.entries().end(); ++l, ++r) {
              if (l->first != r->first) return false;
              pending.emplace_back(&l->second, &r->second);
            }
            return true;
          } else {
            return payloads_equal(left, right);
          }
        },
        x->v_);
    if (!same) return false;
  }
  return true;
}

// Feeds the hasher a preorder walk: the variant index, then the payload, with sizes ahead of
// children. The sizes keep [[1],2] and [[1,2]] from feeding the same sequence.
void SorvValue::hash_into(FxHasher& h) const {
  // Values and map keys in the order a recursive walk would feed them.
  using Step = std::variant<const SorvValue*, const std::string*>;
  std::vector<Step> pending{this};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    if (const auto* key = std::get_if<const std::string*>(&step)) {
      h.add_str(**key);
      continue;
    }
    const SorvValue& value = *std::get<const SorvValue*>(step);
    // The index separates variants with the same payload: Bool false feeds 1, 0 while I64 0 feeds
    // 3, 0. Null feeds its index alone.
    h.add(value.v_.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            h.add(v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, double>) {
            // Every NaN maps to one bit pattern and both zeros map to 0, because operator== treats
            // them as equal although their bits differ.
            std::uint64_t bits = std::isnan(v) ? 0x7FF8'0000'0000'0000ull
                                 : v == 0.0    ? 0
                                               : std::bit_cast<std::uint64_t>(v);
            h.add(bits);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            h.add(static_cast<std::uint64_t>(v));
          } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
            h.add(v.bytes().size()).add(byte_hash(v.bytes()));
          } else if constexpr (std::is_same_v<T, SorvStringValue>) {
            h.add_str(v.str());
          } else if constexpr (std::is_same_v<T, SorvListValue>) {
            h.add(v.values().size());
            for (auto item = v.values().rbegin(); item != v.values().rend(); ++item) pending.emplace_back(&*item);
          } else if constexpr (std::is_same_v<T, SorvMapValue>) {
            // Entries are kept sorted by key bytes, the order hashing needs.
            h.add(v.entries().size());
            for (auto entry = v.entries().rbegin(); entry != v.entries().rend(); ++entry) {
              pending.emplace_back(&entry->second);
              pending.emplace_back(&entry->first);
            }
          } else if constexpr (std::is_same_v<T, ContainerID>) {
            v.hash_into(h);
          }
        },
        value.v_);
  }
}

// Builds the debug text from a stack of values and ready-made text pieces. The pieces are owned
// strings, as separators and quoted keys exist nowhere else.
std::string SorvValue::debug_string() const {
  // Values and literal pieces, in writing order.
  using Step = std::variant<const SorvValue*, std::string>;
  std::vector<Step> pending{this};
  std::string out;
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    if (auto* text = std::get_if<std::string>(&step)) {
      out += *text;
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "Null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "Bool(true)" : "Bool(false)";
          } else if constexpr (std::is_same_v<T, double>) {
            out += "Double(" + debug_double(v) + ")";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += fmt::format("I64({})", v);
          } else if constexpr (std::is_same_v<T, SorvBinaryValue>) {
            out += fmt::format("Binary(SorvBinaryValue([{}]))", fmt::join(v.bytes(), ", "));
          } else if constexpr (std::is_same_v<T, SorvStringValue>) {
            out += "String(SorvStringValue(" + debug_quoted(v.str()) + "))";
          } else if constexpr (std::is_same_v<T, SorvListValue>) {
            out += "List(SorvListValue([";
            pending.emplace_back(std::string("]))"));
            // Runs from the last index to 0 and does nothing for an empty list. For two items a
            // and b it pushes the closing text, b, the comma and a, which pop in reading order.
            for (std::size_t i = v.values().size(); i-- > 0;) {
              pending.emplace_back(&v.values()[i]);
              if (i > 0) pending.emplace_back(std::string(", "));
            }
          } else if constexpr (std::is_same_v<T, SorvMapValue>) {
            out += "Map(SorvMapValue({";
            pending.emplace_back(std::string("}))"));
            // Entries are first collected in forward order, because the comma depends on which one
            // is first, and then pushed in reverse.
            std::vector<Step> entries;
            bool first = true;
            for (const auto& [key, item] : v.entries()) {
              entries.emplace_back(std::string(first ? "" : ", ") + debug_quoted(key) + ": ");
              entries.emplace_back(&item);
              first = false;
            }
            for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) pending.push_back(std::move(*entry));
          } else {
            out += "Container(" + v.debug_string() + ")";
          }
        },
        std::get<const SorvValue*>(step)->v_);
  }
  return out;
}

std::string SorvValue::to_json() const {
  platform::json::Writer w;
  write_json(*this, w);
  return w.take();
}

// Text, map, list and counter types each get their empty value; the three list-like kinds share
// one result.
SorvValue container_default_value(ContainerType type) {
  switch (type.kind()) {
    case ContainerType::Kind::Text: return SorvValue::string("");
    case ContainerType::Kind::Map: return SorvValue::map({});
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
    case ContainerType::Kind::Tree: return SorvValue::list({});
    case ContainerType::Kind::Counter: return SorvValue::f64(0.0);
    case ContainerType::Kind::Unknown: break;
  }
  // Reached for Unknown, and for any kind added to the enum without a case above.
  throw InternalFault("internal error: entered unreachable code");
}

}  // namespace velkor::docengine
