/*
 * Tests the shared store that gives container ids compact indices and keeps their parents, depths,
 * values and text. Registration comes first: parents, depths and value visits all work on the
 * indices it hands out. A checkpoint records the lengths of the stores, and a rollback cuts them
 * back to it, which must also clear relations and remembered answers that point past the cut.
 * Depth 0 stands for unknown throughout, while a missing parent is an InternalFault.
 */
#include "docengine/arena/shared_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "docengine/common/mergeable.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using CT = ContainerType;

// A refused registration is reported as a non-fatal failure and a default index is returned, so
// the calling test runs on and may fail again further down.
ContainerIdx reg(SharedArena& arena, const ContainerID& id) {
  auto idx = arena.register_container(id);
  EXPECT_TRUE(idx.has_value()) << id.to_string();
  return idx.value_or(ContainerIdx());
}

TEST(SharedArena, RegisteringTwiceAppendsNothing) {
  SharedArena arena;
  const ContainerID root = ContainerID::root("doc", CT::kMap);
  const ContainerIdx first = reg(arena, root);
  const ArenaCheckpoint after_first = arena.checkpoint();
  EXPECT_EQ(reg(arena, root), first);
  const ArenaCheckpoint after_second = arena.checkpoint();
  EXPECT_EQ(after_second.container_ids_len, after_first.container_ids_len);
  EXPECT_EQ(after_second.root_containers_len, after_first.root_containers_len);
  // An index combines the container type with a position counted from 0, so the first registration
  // gets position 0.
  EXPECT_EQ(first, ContainerIdx::from_parts(CT::kMap, 0));
  EXPECT_EQ(arena.idx_to_id(first), root);
  EXPECT_EQ(arena.idx_to_id(ContainerIdx::from_parts(CT::kMap, 1)), std::nullopt);
  EXPECT_TRUE(arena.is_registered(root));
  // The type is part of the id: the same root name with another type is another container.
  EXPECT_FALSE(arena.is_registered(ContainerID::root("doc", CT::kList)));
}

TEST(SharedArena, PlainRootsAndMergeableChildren) {
  SharedArena arena;
  const ContainerID doc = ContainerID::root("doc", CT::kMap);
  const ContainerIdx doc_idx = reg(arena, doc);
  // Depths count from 1 at a plain root. The root has no parent, and asking for it gives nullopt
  // instead of a fault.
  EXPECT_EQ(arena.get_depth(doc_idx), 1);
  EXPECT_EQ(arena.get_parent(doc_idx), std::nullopt);
  EXPECT_EQ(arena.top_level_roots(), std::vector<ContainerIdx>{doc_idx});

  // A grandchild registers its mergeable parent on the way.
  const ContainerID child = mergeable_child_id(doc, "k", CT::kMap);
  const ContainerID grandchild = mergeable_child_id(child, "t", CT::kText);
  const ContainerIdx grand_idx = reg(arena, grandchild);
  const ContainerIdx child_idx = *arena.id_to_idx(child);
  EXPECT_EQ(grand_idx.position(), 1u);  // the child being registered comes first
  EXPECT_EQ(child_idx.position(), 2u);
  EXPECT_EQ(arena.get_parent(grand_idx), child_idx);
  EXPECT_EQ(arena.get_parent(child_idx), doc_idx);
  EXPECT_EQ(arena.get_depth(child_idx), 2);
  EXPECT_EQ(arena.get_depth(grand_idx), 3);
  // Mergeable children count as root containers below, three with doc, but they have a parent and
  // so stay out of the top-level list.
  EXPECT_EQ(arena.top_level_roots(), std::vector<ContainerIdx>{doc_idx});
  EXPECT_EQ(arena.checkpoint().root_containers_len, 3u);

  // A child of a normal map: the parent is registered with unknown depth.
  const ContainerID normal_map = ContainerID::normal(5, 9, CT::kMap);
  const ContainerIdx under_normal = reg(arena, mergeable_child_id(normal_map, "x", CT::kList));
  EXPECT_EQ(arena.get_parent(under_normal), arena.id_to_idx(normal_map));
  // The normal map has no known parent yet, so the depth below it is unknown too.
  EXPECT_EQ(arena.get_depth(under_normal), 0);
  arena.set_parent(*arena.id_to_idx(normal_map), doc_idx);
  // The unknown answer from before must not stick: doc is 1, the normal map becomes 2 and its
  // child 3.
  EXPECT_EQ(arena.get_depth(under_normal), 3);
}

TEST(SharedArena, NormalContainersWithoutParents) {
  SharedArena arena;
  const ContainerIdx root = reg(arena, ContainerID::root("r", CT::kList));
  const ContainerIdx normal = reg(arena, ContainerID::normal(1, 1, CT::kText));
  EXPECT_EQ(arena.get_depth(normal), 0);
  // Asked twice so that an unknown depth remembered by the first call cannot change the second
  // answer.
  EXPECT_EQ(arena.get_depth(normal), 0);
  // Where get_depth answers 0, get_parent throws. The catch is written out because the message is
  // checked as well as the type.
  try {
    (void)arena.get_parent(normal);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_TRUE(std::string(fault.what()).starts_with("InternalError: Parent is not registered"));
  }
  arena.set_parent(normal, root);
  EXPECT_EQ(arena.get_depth(normal), 2);
  EXPECT_EQ(arena.get_parent(normal), root);
  EXPECT_THROW((void)arena.get_parent(ContainerIdx::from_parts(CT::kMap, 99)), InternalFault);
}

TEST(SharedArena, ParentResolver) {
  SharedArena arena;
  const ContainerID root = ContainerID::root("r", CT::kMap);
  const ContainerID a = ContainerID::normal(1, 1, CT::kMap);
  const ContainerID b = ContainerID::normal(1, 2, CT::kList);
  int calls = 0;
  // The resolver names the parent of an id: b lies in a, and a in root. It captures the ids and
  // the counter by reference, so it may run only while this test body does.
  arena.set_parent_resolver(
      std::make_shared<const ParentResolver>([&](const ContainerID& id) -> std::optional<ContainerID> {
        ++calls;
        if (id == b) return a;
        if (id == a) return root;
        return std::nullopt;
      }));
  const ContainerIdx b_idx = reg(arena, b);
  // Depth through the resolver registers the unknown parents.
  EXPECT_EQ(arena.get_depth(b_idx), 3);
  EXPECT_TRUE(arena.is_registered(a));
  EXPECT_TRUE(arena.is_registered(root));
  // The count is saved instead of fixed to a number, so the test does not depend on how many calls
  // the first walk needs.
  const int after_depth = calls;
  EXPECT_EQ(arena.get_depth(b_idx), 3);
  EXPECT_EQ(calls, after_depth);  // cached
  // The depth path does not record the relation; get_parent does.
  EXPECT_EQ(arena.get_parent(b_idx), arena.id_to_idx(a));
  EXPECT_EQ(arena.get_parent(b_idx), arena.id_to_idx(a));
  // Two get_parent calls cost one resolver call: the first records the relation and the second
  // reads it.
  EXPECT_EQ(calls, after_depth + 1);
  // A resolver that knows nothing: depth 0, never cached.
  const ContainerIdx orphan = reg(arena, ContainerID::normal(9, 9, CT::kText));
  EXPECT_EQ(arena.get_depth(orphan), 0);
  EXPECT_THROW((void)arena.get_parent(orphan), InternalFault);
}

TEST(SharedArena, ParentCyclesAndDeepChainsEndInUnknownDepth) {
  SharedArena arena;
  const ContainerIdx a = reg(arena, ContainerID::normal(1, 1, CT::kMap));
  const ContainerIdx b = reg(arena, ContainerID::normal(1, 2, CT::kMap));
  arena.set_parent(a, b);
  arena.set_parent(b, a);
  // A walk up from a returns to a without meeting a root. It has to end with unknown depth instead
  // of running on.
  EXPECT_EQ(arena.get_depth(a), 0);

  // 70,000 nested containers: deeper than 16-bit depths can say.
  constexpr std::uint32_t kChain = 70000;
  std::vector<ContainerIdx> chain;
  for (std::uint32_t i = 0; i < kChain; ++i)
    chain.push_back(reg(arena, ContainerID::normal(2, static_cast<Counter>(i), CT::kMap)));
  // Each container hangs under the next one, so the last is nearest the root and chain.front() is
  // the deepest.
  for (std::uint32_t i = 0; i + 1 < kChain; ++i) arena.set_parent(chain[i], chain[i + 1]);
  const ContainerIdx root = reg(arena, ContainerID::root("deep", CT::kMap));
  arena.set_parent(chain.back(), root);
  // The deepest is asked first, so a failed walk over the whole chain must not spoil the depths of
  // the containers nearer the root.
  EXPECT_EQ(arena.get_depth(chain.front()), 0);
  EXPECT_EQ(arena.get_depth(chain[kChain - 10]), 11);
  // The last chain entry has depth 2, so chain[kChain - n] has depth n + 1. For n = 65534 that is
  // 65535, the largest 16-bit value; one further would be 65536 and reads as unknown.
  EXPECT_EQ(arena.get_depth(chain[kChain - 65534]), 65535);
  EXPECT_EQ(arena.get_depth(chain[kChain - 65535]), 0);
}

TEST(SharedArena, HostileMergeableNamesAreRefused) {
  SharedArena arena;
  std::string name(kMergeablePrefix);
  name += "$doc";
  // Builds a path of 100,000 steps. Registering it would mean registering every ancestor too, so
  // it has to be refused before anything is stored.
  for (int i = 0; i < 100000; ++i) name += ">k";
  auto refused = arena.register_container(ContainerID::root(name, CT::kMap));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Decode error: (Mergeable container path too long)");
  EXPECT_EQ(arena.checkpoint().container_ids_len, 0u);

  // A legitimately deep path registers, with depths following it.
  ContainerID current = ContainerID::root("doc", CT::kMap);
  for (int i = 0; i < 50; ++i) current = mergeable_child_id(current, "level", CT::kMap);
  const ContainerIdx deepest = reg(arena, current);
  EXPECT_EQ(arena.get_depth(deepest), 51);
  // Registering the deepest id brought in its ancestors: 50 nested maps and doc make 51.
  EXPECT_EQ(arena.checkpoint().container_ids_len, 51u);

  // A child's id embeds its map key; its state is kept under the id's byte
  // form, which a table key holds only up to 65535 bytes.
  SharedArena keyed;
  const ContainerID map = ContainerID::root("doc", CT::kMap);
  // The id takes 14 bytes besides the key here, so 65521 key bytes give exactly 65535 and 65522
  // are one too many.
  auto too_long = keyed.register_container(mergeable_child_id(map, std::string(65522, 'k'), CT::kText));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "Decode error: (Container id longer than 65535 bytes)");
  // The parent map is absent as well: the refusal comes before ancestors are registered.
  EXPECT_EQ(keyed.checkpoint().container_ids_len, 0u);
  const ContainerID longest = mergeable_child_id(map, std::string(65521, 'k'), CT::kText);
  EXPECT_EQ(longest.to_bytes().size(), 65535u);
  reg(keyed, longest);
  EXPECT_EQ(keyed.checkpoint().container_ids_len, 2u);
}

TEST(SharedArena, Values) {
  SharedArena arena;
  EXPECT_TRUE(arena.can_import_snapshot());
  const ContainerID child = ContainerID::normal(3, 4, CT::kText);
  // Returns the range of the new values with the end excluded, here 0 to 3.
  auto [start, end] = arena.alloc_values({SorvValue::i64(1), SorvValue(child), SorvValue::string("s")});
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 3u);
  EXPECT_FALSE(arena.can_import_snapshot());
  EXPECT_EQ(arena.get_value(2), SorvValue::string("s"));
  // A single lookup past the end gives nullopt, while a range that is reversed or runs past the
  // end throws.
  EXPECT_EQ(arena.get_value(3), std::nullopt);
  EXPECT_EQ(arena.get_values(1, 3), (std::vector<SorvValue>{SorvValue(child), SorvValue::string("s")}));
  EXPECT_THROW((void)arena.get_values(2, 1), InternalFault);
  EXPECT_THROW((void)arena.get_values(0, 4), InternalFault);
  // A refused range leaves the value list usable (not poisoned).
  EXPECT_EQ(arena.get_value(0), SorvValue::i64(1));

  // The visitor may register while the value list is held.
  const ContainerIdx parent = reg(arena, ContainerID::root("list", CT::kList));
  std::vector<ContainerID> seen;
  // Of the three values only one is a container, so the visitor runs once. An ASSERT inside it
  // leaves just the lambda, not the test.
  arena.visit_value_containers(0, 3, [&](const ContainerID& id) {
    seen.push_back(id);
    ASSERT_TRUE(arena.register_child_container(id, parent).has_value());
  });
  EXPECT_EQ(seen, std::vector<ContainerID>{child});
  EXPECT_EQ(arena.get_parent(*arena.id_to_idx(child)), parent);
  // register_child_container records the parent along with the id, so the depth is known at once:
  // list is 1 and the child 2.
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(child)), 2);
  EXPECT_THROW(arena.visit_value_containers(0, 9, [](const ContainerID&) {}), InternalFault);
}

TEST(SharedArena, CheckpointAndRollback) {
  SharedArena arena;
  const ContainerIdx root = reg(arena, ContainerID::root("doc", CT::kMap));
  const ContainerIdx kept = reg(arena, ContainerID::normal(1, 1, CT::kList));
  arena.set_parent(kept, root);
  arena.alloc_values({SorvValue::i64(1)});
  arena.alloc_str(std::string(150, 'a'));
  // Taken after every store holds something, so the rollback has to cut each one to a length above
  // zero rather than just empty it.
  const ArenaCheckpoint saved = arena.checkpoint();
  EXPECT_EQ(saved.container_ids_len, 2u);
  EXPECT_EQ(saved.values_len, 1u);
  EXPECT_EQ(saved.str_len, 150u);
  EXPECT_EQ(saved.str_index_len, 2u);

  // An import registers three more ids, values and text, then fails.
  const ContainerID new_root = ContainerID::root("other", CT::kText);
  const ContainerID new_a = ContainerID::normal(2, 1, CT::kMap);
  const ContainerID new_b = ContainerID::normal(2, 2, CT::kMap);
  reg(arena, new_root);
  const ContainerIdx a = reg(arena, new_a);
  const ContainerIdx b = reg(arena, new_b);
  arena.set_parent(a, root);
  arena.set_parent(b, a);
  // This replaces the relation from kept to root. The rollback drops the new entry without
  // bringing the old one back, so get_parent throws for kept until a parent is set again.
  arena.set_parent(kept, b);  // an old container now points at a new one
  arena.alloc_values({SorvValue::i64(2), SorvValue::i64(3)});
  // The returned slice is kept across the rollback and must still read its own text, although the
  // arena has cut that text off.
  auto text = arena.alloc_str("later text");

  arena.rollback_to(saved);
  const ArenaCheckpoint now = arena.checkpoint();
  EXPECT_EQ(now.container_ids_len, 2u);
  EXPECT_EQ(now.root_containers_len, 1u);
  EXPECT_EQ(now.top_level_roots_len, 1u);
  EXPECT_EQ(now.values_len, 1u);
  EXPECT_EQ(now.str_len, 150u);
  EXPECT_EQ(now.str_unicode_total, 150u);
  EXPECT_FALSE(arena.is_registered(new_root));
  EXPECT_FALSE(arena.is_registered(new_a));
  EXPECT_FALSE(arena.is_registered(new_b));
  // Containers from before the checkpoint keep their index, so indices held by callers stay valid.
  EXPECT_EQ(arena.id_to_idx(ContainerID::normal(1, 1, CT::kList)), kept);
  EXPECT_EQ(arena.top_level_roots(), std::vector<ContainerIdx>{root});
  // The parent entry pointing past the checkpoint is gone.
  EXPECT_THROW((void)arena.get_parent(kept), InternalFault);
  EXPECT_EQ(text.slice.as_text(), "later text");
  EXPECT_EQ(arena.slice_str(0, 3).as_text(), "aaa");
  // Positions are reused after a rollback.
  EXPECT_EQ(reg(arena, new_b).position(), 2u);

  // A rollback can only shorten. The arena holds three containers here, so a checkpoint claiming
  // 50 is refused.
  ArenaCheckpoint longer = arena.checkpoint();
  longer.container_ids_len = 50;
  EXPECT_THROW(arena.rollback_to(longer), InternalFault);
}

// A plain root is remembered between questions; a rollback that gives its
// position to another container must not leave the old answer behind.
TEST(SharedArena, PlainRootAnswerDoesNotOutliveARollback) {
  SharedArena arena;
  const ArenaCheckpoint empty = arena.checkpoint();
  const ContainerIdx root = reg(arena, ContainerID::root("t", CT::kText));
  EXPECT_TRUE(arena.is_plain_root_idx(root));
  // The second question may be answered from memory, which is the state the rollback below has to
  // clear.
  EXPECT_TRUE(arena.is_plain_root_idx(root));
  arena.rollback_to(empty);
  EXPECT_FALSE(arena.is_plain_root_idx(root));
  const ContainerIdx normal = reg(arena, ContainerID::normal(1, 1, CT::kText));
  // The check below means something only if the new container has the same index as the old root,
  // hence the ASSERT. Both are text containers at position 0.
  ASSERT_EQ(normal, root);
  EXPECT_FALSE(arena.is_plain_root_idx(normal));
  const ContainerIdx other_root = reg(arena, ContainerID::root("u", CT::kText));
  EXPECT_TRUE(arena.is_plain_root_idx(other_root));
  // Remembering the second root must not make the normal container look like one.
  EXPECT_FALSE(arena.is_plain_root_idx(normal));
}

TEST(SharedArena, RollbackToAnEmptyStringArena) {
  SharedArena arena;
  const ArenaCheckpoint empty = arena.checkpoint();
  arena.alloc_str("some text");
  arena.rollback_to(empty);
  // Both the byte and the unicode offset have to restart at 0, or new text would be placed after
  // text that is gone.
  auto next = arena.alloc_str("xyz");
  EXPECT_EQ(next.slice.start(), 0u);
  EXPECT_EQ(next.unicode_start, 0u);
  // Text alone, with no container or value, is enough to rule out a snapshot import.
  EXPECT_TRUE(arena.can_import_snapshot() == false);
  arena.rollback_to(empty);
  EXPECT_TRUE(arena.can_import_snapshot());
}

TEST(SharedArena, ConcurrentRegistration) {
  SharedArena arena;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&arena, t] {
      for (int i = 0; i < 500; ++i) {
        // All four threads register the same 500 ids, since the counter i alone makes them
        // distinct. Racing registrations of one id must agree on a single index.
        auto idx = arena.register_container(ContainerID::normal(static_cast<PeerID>(i % 50), i, CT::kList));
        ASSERT_TRUE(idx.has_value());
        EXPECT_EQ(arena.idx_to_id(*idx), ContainerID::normal(static_cast<PeerID>(i % 50), i, CT::kList));
        arena.alloc_values({SorvValue::i64(t)});
        (void)arena.checkpoint();
      }
    });
  }
  // The threads use the local arena by reference, so they must be joined before the totals are
  // read and the arena is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(arena.checkpoint().container_ids_len, 500u);
  // Values are appended without merging equal ones: 4 threads times 500 gives 2000, while the
  // shared ids stay at 500.
  EXPECT_EQ(arena.checkpoint().values_len, 2000u);
}

}  // namespace
}  // namespace velkor::docengine
