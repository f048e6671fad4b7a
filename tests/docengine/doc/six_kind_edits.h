// Test helper: one random local edit on one of the six container kinds of a
// document (text, map, list, movable list, tree, counter), each under a
// root of its own name. Refused edits (a cyclic tree move) are skipped.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "empty_roots.h"
#include "movable_list_ops.h"
#include "raw_tree_ops.h"

namespace velkor::docengine::testing {

// An insert, move, set or deletion on the movable list "moves".
inline void random_movable_list_edit(const SorvDoc& doc, std::mt19937& rng, int step) {
  // Gives an index in [0, n). n must not be zero, as the remainder would be undefined; hence the
  // length checks before each use and the len + 1 for inserts.
  const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  MovableListOps moves(doc.get_movable_list("moves"));
  const std::uint64_t len = moves.len();
  // An empty list can only take an insert, and then no kind is drawn. The number of draws thus
  // depends on the contents: equal seeds give equal edits only on documents that start out equal.
  const std::uint32_t what = len == 0 ? 0 : rng() % 4;
  if (what == 0) {
    ASSERT_TRUE(moves.insert(pick(len + 1), SorvValue::i64(step)));
  } else if (what == 1) {
    // Both indexes may be the same, as they must be in a list of one, so a move onto its own place
    // has to succeed.
    ASSERT_TRUE(moves.move(pick(len), pick(len)));
  } else if (what == 2) {
    // The negated step tells a set value from an inserted one: step 12 inserts 12 but sets -12.
    ASSERT_TRUE(moves.set(pick(len), SorvValue::i64(-step)));
  } else {
    ASSERT_TRUE(moves.remove(pick(len)));
  }
}

// `tree` must be a tree root of this same document, or reading its state throws. Committing is
// left to the caller, except that tree edits go through apply_tree_op, which commits. A failed
// assertion only returns from here, so callers that must stop check for a fatal failure.
inline void random_six_kind_edit(const SorvDoc& doc, ContainerIdx tree, std::mt19937& rng, int step) {
  const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  switch (rng() % 6) {
    case 0: {
      TextHandler text = *doc.get_text("text");
      const std::uint64_t len = text.len_unicode();
      // Deletes about one time in three, so the text tends to grow.
      if (len > 0 && rng() % 3 == 0) {
        ASSERT_TRUE(text.delete_text(pick(len), 1, IndexKind::Unicode));
      } else {
        ASSERT_TRUE(text.insert(pick(len + 1), std::string(1, static_cast<char>('a' + rng() % 26)), IndexKind::Unicode));
      }
      break;
    }
    case 1: {
      MapHandler map = doc.get_map("map");
      // Just four keys, k0 to k3, so that replicas often write the same one.
      const std::string key = "k" + std::to_string(rng() % 4);
      if (rng() % 3 == 0) {
        // The key may never have been set; deleting it must succeed all the same.
        ASSERT_TRUE(map.delete_key(key));
      } else {
        ASSERT_TRUE(map.insert(key, SorvValue::i64(step)));
      }
      break;
    }
    case 2: {
      ListHandler list = doc.get_list("list");
      const std::uint64_t len = list.len();
      if (len > 0 && rng() % 3 == 0) {
        ASSERT_TRUE(list.delete_range(pick(len), 1));
      } else {
        ASSERT_TRUE(list.push(SorvValue::i64(step)));
      }
      break;
    }
    case 3:
      random_movable_list_edit(doc, rng, step);
      break;
    case 4: {
      // The entries are copied out, so they stay usable after the state access ends and while the
      // op below changes the tree.
      const std::vector<TreeNodeEntry> alive =
          with_tree_state(doc, tree, [](const TreeState& t) { return t.nodes_under(TreeParentId::root()); });
      std::optional<TreeID> parent;
      if (!alive.empty() && rng() % 2 == 0) parent = alive[pick(alive.size())].id;
      // With living nodes, a third of the edits create, a sixth delete and half move.
      if (alive.empty() || rng() % 3 == 0) {
        // Only four positions exist, so siblings often share one and their order needs a
        // tie-break.
        create_tree_node(doc, tree, parent, static_cast<std::uint8_t>(rng() % 4));
      } else if (rng() % 4 == 0) {
        ASSERT_TRUE(apply_tree_op(doc, tree, TreeOp{TreeOp::Delete{alive[pick(alive.size())].id}}));
      } else {
        (void)apply_tree_op(doc, tree,
                            TreeOp{TreeOp::Move{alive[pick(alive.size())].id, parent, tree_position(rng() % 4)}});
      }
      break;
    }
    default:
      // Gives -3 to 3: a draw of 1 becomes -2. The cast to int comes before the subtraction, which
      // would wrap around in unsigned arithmetic.
      ASSERT_TRUE(doc.get_counter("counter").increment(static_cast<double>(static_cast<int>(rng() % 7) - 3)));
  }
}

}  // namespace velkor::docengine::testing
