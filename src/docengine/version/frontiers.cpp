/*
 * Holds a set of heads in the smallest of three forms and moves between them as heads come and go.
 * push() is the way heads are added, also for from_ids() and decode(), so it alone keeps the rule
 * of one head per peer. remove() shrinks the form again, which lets operator== compare by length
 * first and then by form. Changes to the map form go through own_map(), so clones sharing it are
 * not affected.
 */
#include "docengine/version/frontiers.h"

#include <algorithm>

#include "platform/codec/leb128.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

// Equality with the dependencies is only tried on small frontiers.
constexpr std::size_t kMaxIdsForEqualityShortcut = 8;
// Caps only the memory reserved before any head is read; the vector still grows past it when the
// input really holds more.
constexpr std::size_t kMaxHeadsReserve = 65536;

// Puts the sign in the lowest bit so that small negative counters stay short: 1 becomes 2, -1
// becomes 1, -2 becomes 3. The left shift is done unsigned to avoid shifting a negative value.
std::uint32_t zigzag32(Counter c) {
  return (static_cast<std::uint32_t>(c) << 1) ^ static_cast<std::uint32_t>(c >> 31);
}

// The inverse of zigzag32(): for 3, the shifted value 1 is XORed with all ones, which gives -2.
Counter unzigzag32(std::uint32_t v) {
  return static_cast<Counter>((v >> 1) ^ (0u - (v & 1u)));
}

}  // namespace

Frontiers Frontiers::from_ids(const std::vector<ID>& ids) {
  Frontiers f;
  for (const ID& id : ids) f.push(id);
  return f;
}

std::size_t Frontiers::len() const {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::One: return 1;
    case Kind::Many: return many_->size();
  }
  return 0;
}

std::optional<ID> Frontiers::as_single() const {
  if (kind_ == Kind::One) return one_;
  return std::nullopt;
}

std::vector<ID> Frontiers::ids() const {
  std::vector<ID> out;
  if (kind_ == Kind::One) out.push_back(one_);
  if (kind_ == Kind::Many) {
    out.reserve(many_->size());
    for (const auto& [peer, counter] : *many_) out.push_back(ID{peer, counter});
  }
  return out;
}

std::vector<ID> Frontiers::sorted_ids() const {
  std::vector<ID> out = ids();
  std::sort(out.begin(), out.end());
  return out;
}

Frontiers::Map& Frontiers::own_map() {
  // The copy detaches this object from its clones. Iterators and references taken from the old map
  // don't refer to the new one. REQUIRES: the Many form, as `many_` is null otherwise.
  if (many_.use_count() != 1) many_ = std::make_shared<Map>(*many_);
  return *many_;
}

void Frontiers::push(ID id) {
  switch (kind_) {
    case Kind::Empty:
      one_ = id;
      kind_ = Kind::One;
      return;
    case Kind::One:
      if (one_.peer == id.peer) {
        // A second id of the same peer doesn't add a head; the higher counter stays, so pushing 3
        // and then 2 leaves 3.
        one_.counter = std::max(one_.counter, id.counter);
      } else {
        many_ = std::make_shared<Map>(Map{{one_.peer, one_.counter}, {id.peer, id.counter}});
        kind_ = Kind::Many;
      }
      return;
    case Kind::Many: {
      Map& map = own_map();
      auto [it, inserted] = map.try_emplace(id.peer, id.counter);
      if (!inserted) it->second = std::max(it->second, id.counter);
      return;
    }
  }
}

void Frontiers::remove(ID id) {
  if (kind_ == Kind::One) {
    if (one_ == id) kind_ = Kind::Empty;
    return;
  }
  if (kind_ != Kind::Many) return;
  // Looked up in the shared map first, so an id that is no head causes no copy.
  const auto it = many_->find(id.peer);
  if (it == many_->end() || it->second != id.counter) return;
  // Erased by key and not through `it`, which may belong to the map that own_map() has just left.
  own_map().erase(id.peer);
  normalise_after_removal();
}

void Frontiers::normalise_after_removal() {
  if (many_->size() == 1) {
    const auto& [peer, counter] = *many_->begin();
    // `peer` and `counter` refer into the map, so they are copied out before it is released.
    one_ = ID{peer, counter};
    kind_ = Kind::One;
    many_.reset();
  } else if (many_->empty()) {
    kind_ = Kind::Empty;
    many_.reset();
  }
}

void Frontiers::update_on_new_change(ID last, const Frontiers& deps) {
  // When the change depends on exactly the current heads, its last op replaces them all. The path
  // below gives the same result; the size limit only avoids comparing large maps.
  if ((kind_ != Kind::Many || len() <= kMaxIdsForEqualityShortcut) && *this == deps) {
    *this = Frontiers(last);
    return;
  }
  // Dependencies that are not current heads are ignored by remove(). With heads 3@1 and 4@2, a
  // change ending at 5@1 that depends on 3@1 leaves 5@1 and 4@2.
  for (const ID& dep : deps.ids()) remove(dep);
  push(last);
}

Bytes Frontiers::encode() const {
  std::vector<ID> sorted = ids();
  std::sort(sorted.begin(), sorted.end());
  Bytes out;
  codec::write_uleb128(out, sorted.size());
  for (const ID& id : sorted) {
    codec::write_uleb128(out, id.peer);
    codec::write_uleb128(out, zigzag32(id.counter));
  }
  return out;
}

std::expected<Frontiers, SorvError> Frontiers::decode(ByteView bytes) {
  const auto fail = [] { return std::unexpected(SorvError::decode_error("Decode Frontiers error")); };
  auto count = codec::read_uleb128_u64(bytes);
  if (!count) return fail();
  std::vector<ID> heads;
  // A count above the remaining bytes can't be met, since each head takes at least two; nothing is
  // reserved and the loop fails when the input runs out.
  if (*count <= bytes.size()) heads.reserve(std::min<std::uint64_t>(*count, kMaxHeadsReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = codec::read_uleb128_u64(bytes);
    if (!peer) return fail();
    auto counter = codec::read_uleb128_u32(bytes);
    if (!counter) return fail();
    heads.push_back(ID{*peer, unzigzag32(*counter)});
  }
  // Building through push() merges repeated peers, so the result may have fewer heads than the
  // count said.
  return from_ids(heads);
}

std::string Frontiers::debug_string() const {
  std::vector<ID> sorted = ids();
  std::sort(sorted.begin(), sorted.end());
  std::string out = "Frontiers([";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out += ", ";
    out += sorted[i].to_string();
  }
  return out + "])";
}

bool operator==(const Frontiers& a, const Frontiers& b) {
  // Equal lengths also mean equal forms, because Many holds at least two heads; `b.many_` is
  // therefore set in the Many case.
  if (a.len() != b.len()) return false;
  switch (a.kind_) {
    case Frontiers::Kind::Empty: return true;
    case Frontiers::Kind::One: return a.one_ == b.one_;
    case Frontiers::Kind::Many:
      // Clones that still share one map are equal without walking it.
      if (a.many_ == b.many_) return true;
      for (const auto& [peer, counter] : *a.many_) {
        const auto it = b.many_->find(peer);
        if (it == b.many_->end() || it->second != counter) return false;
      }
      return true;
  }
  return false;
}

}  // namespace velkor::docengine
