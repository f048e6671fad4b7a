// The heads of a version: the ops no other op of the version depends on.
// A value; the map form is shared between clones and copied on write.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// At most one head per peer. Empty, One (inline) or Many (two or more
// peers, peer to the head's own counter); a single head is never Many.
class Frontiers {
 public:
  using Map = std::unordered_map<PeerID, Counter>;

  Frontiers() = default;  // Empty
  explicit Frontiers(ID id) : one_(id), kind_(Kind::One) {}
  static Frontiers from_ids(const std::vector<ID>& ids);

  std::size_t len() const;
  bool is_empty() const { return kind_ == Kind::Empty; }
  // The head when there is exactly one.
  std::optional<ID> as_single() const;
  // Whether `id` is the only head.
  bool is_only(ID id) const { return kind_ == Kind::One && one_ == id; }
  // Makes `id` the only head, in place when there is one head already.
  void set_only(ID id) {
    if (kind_ == Kind::One) {
      one_ = id;
    } else {
      *this = Frontiers(id);
    }
  }
  bool is_many() const { return kind_ == Kind::Many; }
  // The heads; in the map's order for Many.
  std::vector<ID> ids() const;
  // The ids in (peer, counter) order, for walks that must not depend on hashing.
  std::vector<ID> sorted_ids() const;

  void push(ID id);
  // Removes exactly `id` (same peer and counter) when it is a head.
  void remove(ID id);
  // Moves the heads past a new change whose last op is `last` and whose
  // dependencies are `deps`.
  void update_on_new_change(ID last, const Frontiers& deps);

  // Count, then (peer, zigzag counter) per head, sorted by peer then counter.
  Bytes encode() const;
  // DecodeError "Decode Frontiers error" on malformed input; bytes after the
  // last head are ignored.
  static std::expected<Frontiers, SorvError> decode(ByteView bytes);

  // "Frontiers([3@1, 4@2])", heads sorted.
  std::string debug_string() const;

  friend bool operator==(const Frontiers& a, const Frontiers& b);

 private:
  enum class Kind : std::uint8_t { Empty, One, Many };

  // The map, copied first when another clone shares it.
  Map& own_map();
  void normalise_after_removal();

  ID one_;
  std::shared_ptr<Map> many_;
  Kind kind_ = Kind::Empty;
};

}  // namespace velkor::docengine
