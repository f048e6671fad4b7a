// Tree operations as ops carry them: create, move and delete of a node, with
// the fractional-index position among its siblings. Immutable values.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <variant>

#include "docengine/common/ids.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// A node's place among its siblings: shared bytes ordered bytewise, a
// proper prefix first.
class FractionalIndex {
 public:
  FractionalIndex() : bytes_(std::make_shared<const Bytes>()) {}
  explicit FractionalIndex(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}

  const Bytes& bytes() const { return *bytes_; }
  bool same_buffer(const FractionalIndex& other) const { return bytes_ == other.bytes_; }

  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b) {
    return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
  }
  // Bytewise, a proper prefix first.
  friend std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b);

 private:
  std::shared_ptr<const Bytes> bytes_;
};

struct TreeOp {
  // Create and Move share a form; a create's target is its own op id.
  struct Create {
    TreeID target;
    std::optional<TreeID> parent;  // none: the root level
    FractionalIndex position;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Move {
    TreeID target;
    std::optional<TreeID> parent;
    FractionalIndex position;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Delete {
    TreeID target;
    friend bool operator==(const Delete&, const Delete&) = default;
  };

  std::variant<Create, Move, Delete> action;

  TreeID target() const {
    return std::visit([](const auto& a) { return a.target; }, action);
  }
  friend bool operator==(const TreeOp&, const TreeOp&) = default;
};

// The parent of every deleted node.
inline constexpr TreeID kDeletedTreeRoot{UINT64_MAX, INT32_MAX};

}  // namespace velkor::docengine
