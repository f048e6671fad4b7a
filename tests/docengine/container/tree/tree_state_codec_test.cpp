/*
 * Checks the byte form of a tree state from both sides. States built with `move_node` are encoded,
 * decoded and compared, and the bytes are also held against literal bytes or a `RawTree` filled in
 * by hand. The same `RawTree` is then bent in one place at a time to show which error the decoder
 * gives. The last tests cover the limit on expanded positions and randomly damaged input, where a
 * decode may fail or succeed but a resulting state must keep its invariants.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/container/tree/tree_state_codec.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/state_ids.h"
#include "raw_tree_state.h"
#include "tree_fixture.h"

namespace velkor::docengine {
namespace {

using tree_test::fi;
using tree_test::nth;
using tree_test::RawTree;

const ContainerIdx kTreeIdx = ContainerIdx::from_parts(ContainerType::kTree, 2);

// Folds success into the text "decoded", so one string comparison covers both outcomes.
std::string decode_error_text(const Bytes& bytes) {
  const auto r = decode_tree_state(kTreeIdx, 1, bytes);
  if (r) return "decoded";
  return r.error().text();
}

// Lists the nodes reachable from the root first and those under the deleted root after them, so a
// comparison covers both areas.
std::vector<TreeNodeEntry> all_nodes(const TreeState& s) {
  std::vector<TreeNodeEntry> out = s.nodes_under(TreeParentId::root());
  for (TreeNodeEntry& e : s.nodes_under(TreeParentId::deleted())) out.push_back(std::move(e));
  return out;
}

void expect_same_state(const TreeState& a, const TreeState& b) {
  const std::vector<TreeNodeEntry> x = all_nodes(a);
  const std::vector<TreeNodeEntry> y = all_nodes(b);
  // Stops here on a size mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].id, y[i].id);
    EXPECT_EQ(x[i].parent, y[i].parent);
    // These are listing entries, not the stored records. The record of a deleted node may lack a
    // position before encoding and have one after decoding, and the entries still have to agree.
    EXPECT_EQ(x[i].position, y[i].position);
    EXPECT_EQ(x[i].index, y[i].index);
    EXPECT_EQ(x[i].last_move, y[i].last_move);
  }
}

TEST(TreeStateCodec, EmptyTreeBytes) {
  const TreeState empty(kTreeIdx, 1);
  Bytes out;
  // The expected bytes are spelled out, so a format change shows up even when encoder and decoder
  // change together.
  encode_tree_state(empty, out);
  // peers 0 | fields 4 | ids: 2 columns, empty | nodes: 5 columns, the plain one holding a
  // zero count | arena: wrapper 1, 2 columns, empty | reserved empty
  EXPECT_EQ(out, (Bytes{0x00, 0x04, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x01, 0x02, 0x00,
                        0x01, 0x00, 0x00}));
  const auto back = decode_tree_state(kTreeIdx, 1, out);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->node_count(), 0u);
  EXPECT_EQ(back->get_value(), SorvValue::list({}));
}

TEST(TreeStateCodec, RoundTripsAliveAndDeletedNodes) {
  TreeState s(kTreeIdx, 1);
  const TreeID a{10, 0}, b{20, 0}, c{10, 1}, d{20, 1}, e{30, 5};
  // a and b share position and lamport 1, so the moving peers, 10 and 20, decide their order.
  ASSERT_TRUE(s.move_node(a, TreeParentId::root(), {10, 1, 0}, nth(1), true));
  ASSERT_TRUE(s.move_node(b, TreeParentId::root(), {20, 1, 0}, nth(1), true));  // same bytes as a
  ASSERT_TRUE(s.move_node(c, TreeParentId::node(a), {10, 2, 1}, fi({0x80}), true));
  ASSERT_TRUE(s.move_node(d, TreeParentId::root(), {20, 3, 1}, fi({0x90}), true));
  ASSERT_TRUE(s.move_node(e, TreeParentId::node(d), {30, 9, 5}, fi({0x20}), true));
  // Peer 40 occurs in this move and in no node id, so the peer table must also collect the peers
  // of moves. e stays under d, which puts a nested node in the deleted area.
  ASSERT_TRUE(s.move_node(d, TreeParentId::deleted(), {40, 12, 3}, std::nullopt, true));
  Bytes out;
  encode_tree_state(s, out);
  const auto back = decode_tree_state(kTreeIdx, 1, out);
  ASSERT_TRUE(back) << back.error().display();
  back->check_invariants();
  expect_same_state(s, *back);
  EXPECT_EQ(back->get_value(), s.get_value());
  // A deleted node without position comes back at the default one.
  EXPECT_EQ(back->node(d)->position, fi({0x80}));
  Bytes again;
  encode_tree_state(*back, again);
  // Encoding the decoded state must give the same bytes, although d now has an explicit position.
  // A missing position and the default one are therefore written alike.
  EXPECT_EQ(again, out);
}

TEST(TreeStateCodec, WriterLayout) {
  // Root: a (child c); deleted: d (child e). Rows: a, c | d, e; two nodes share 0x80.
  TreeState s(kTreeIdx, 1);
  const TreeID a{10, 0}, c{10, 1}, d{10, 2}, e{10, 3};
  ASSERT_TRUE(s.move_node(a, TreeParentId::root(), {10, 0, 0}, fi({0x80}), true));
  ASSERT_TRUE(s.move_node(c, TreeParentId::node(a), {10, 1, 1}, fi({0x80}), true));
  ASSERT_TRUE(s.move_node(d, TreeParentId::deleted(), {10, 2, 2}, fi({0x70}), true));
  ASSERT_TRUE(s.move_node(e, TreeParentId::node(d), {10, 3, 3}, fi({0x71}), true));
  Bytes out;
  encode_tree_state(s, out);
  RawTree raw;
  raw.peers = {10};
  // Distinct positions are stored once and in byte order, not in the order the nodes meet them:
  // 0x80 belongs to the first row but has index 2.
  raw.positions = {Bytes{0x70}, Bytes{0x71}, Bytes{0x80}};
  // The second argument is the parent code: 0 is the root, 1 the deleted root, and n + 2 is row n.
  // Here c has 2 for row 0 and e has 4 for row 2. The third argument is the index into the
  // positions.
  raw.node(0, 0, 2, 0);
  raw.node(1, 2, 2, 1);  // under row 0
  raw.node(2, 1, 0, 2);  // under the deleted root
  raw.node(3, 4, 1, 3);  // under row 2
  EXPECT_EQ(out, raw.bytes());
}

TEST(TreeStateCodec, RefusesMalformedStates) {
  struct Case {
    const char* name;
    RawTree raw;
    std::string expected;
  };
  std::vector<Case> cases;
  // Each case starts from a valid pair, a node at the root and a second one under row 0, and then
  // applies its edit, so the error can be traced to that edit.
  const auto add = [&](const char* name, auto edit, std::string expected) {
    RawTree raw;
    raw.node(0, 0);
    raw.node(1, 2);
    edit(raw);
    cases.push_back({name, std::move(raw), std::move(expected)});
  };
  const std::string prefix = "Decode tree state failed";
  // Code 4 means row 2, while the rows end at 1.
  add("parent code past the rows", [](RawTree& r) { r.parent_code[1] = 4; }, prefix + ": parent index out of range");
  // Extends the id columns alone; the node columns still describe two rows.
  add("three ids, two nodes", [](RawTree& r) { r.id_peer.push_back(0), r.id_counter.push_back(5); },
      prefix + ": node id/node length mismatch");
  add("field count 3", [](RawTree& r) { r.field_count = 3; }, prefix + ": invalid metadata: ");
  add("position index = count", [](RawTree& r) { r.position_idx[1] = 1; }, prefix + ": fractional index out of range");
  add("node peer out of range", [](RawTree& r) { r.id_peer[0] = 1; }, prefix + ": peer index out of range");
  add("move peer out of range", [](RawTree& r) { r.move_peer[1] = 1; }, prefix + ": peer index out of range");
  add("negative counter", [](RawTree& r) { r.id_counter[1] = -1; }, prefix + ": negative counter");
  // Row 0 names row 1 as its parent. A parent must come in an earlier row, which also rules out
  // cycles.
  add("parent row after its child", [](RawTree& r) { r.parent_code[0] = 3; }, prefix + ": parent row after its child");
  // Code 3 on row 1 is row 1 itself. It is not an earlier row, so the same check catches it.
  add("own parent", [](RawTree& r) { r.parent_code[1] = 3; }, prefix + ": parent row after its child");
  add("repeated node id", [](RawTree& r) { r.id_counter[1] = 0; }, prefix + ": repeated node id");
  // Puts both rows under the root with one shared position. Equal positions alone are acceptable,
  // as a and b in the round trip show; there the last moves put them in order.
  add("equal sibling positions", [](RawTree& r) { r.parent_code[1] = 0; }, prefix + ": sibling positions out of order");
  // The pool itself is sorted, but the indexes are swapped: the first sibling gets 0x20 and the
  // second 0x10.
  add("siblings out of order", [](RawTree& r) {
        r.parent_code[1] = 0;
        r.positions = {Bytes{0x10}, Bytes{0x20}};
        r.position_idx = {1, 0};
      }, prefix + ": sibling positions out of order");
  for (const Case& c : cases) {
    const std::string text = decode_error_text(c.raw.bytes());
    // Compares the start of the text, because some messages, such as the one for invalid metadata,
    // go on with further detail.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.name << ": " << text;
  }
  EXPECT_EQ(decode_error_text(Bytes{}), prefix + ": invalid peer table length");
}

TEST(TreeStateCodec, ArenaThatKeepsExtendingItsPositionsIsRefused) {
  // Each row repeats all of the previous position and adds 4 KiB: 64 rows
  // take a few hundred KiB of input but would expand to 8 MiB.
  constexpr std::size_t kRows = 64;
  Bytes prefixes_col, rests_col;
  {
    RleEncoder<std::uint64_t> prefixes;
    std::vector<Bytes> rests(kRows, Bytes(4096, 0x41));
    std::vector<ByteView> views(rests.begin(), rests.end());
    // Row i reuses i * 4096 bytes and adds 4096, so the 64 rows expand to 4096 * (64 * 65 / 2) =
    // 8,519,680 bytes from 256 KiB of new ones.
    for (std::size_t i = 0; i < kRows; ++i) prefixes.push(i * 4096);
    prefixes_col = std::move(prefixes).finish();
    rests_col = encode_byte_string_column(views);
  }
  RawTree raw;
  // A single node is enough: the limit covers the whole arena, including positions that no row
  // uses.
  raw.node(0, 0);
  raw.arena = encode_table({prefixes_col, rests_col});
  EXPECT_EQ(decode_error_text(raw.bytes()), "decoded");  // 8 MiB fits the budget
  // The first limit is left open at SIZE_MAX, so the 4 MiB one must trip. The sum of the position
  // lengths passes it at row 45, with 1035 blocks of 4 KiB against 1024.
  const auto r = decode_tree_state(kTreeIdx, 1, raw.bytes(), PositionArenaBudget{SIZE_MAX, std::size_t{4} << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SorvError(SorvError::Kind::DecodeDataCorruptionError));
  EXPECT_EQ(kTreeStatePositionBudget.max_bytes, std::size_t{16} << 20);
}

TEST(TreeStateCodec, MutatedBytesFailCleanly) {
  TreeState s(kTreeIdx, 1);
  // A fixed seed makes each run build the same tree and the same damage, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 40; ++i) {
    const TreeID id{static_cast<PeerID>(1 + rng() % 3), i};
    TreeParentId parent = TreeParentId::root();
    // Parents are picked among ids with counter 0, and just one such node exists, the one from the
    // first round. Other picks fall back to the root on the next line.
    if (i > 0 && rng() % 2 == 0) parent = TreeParentId::node(TreeID{static_cast<PeerID>(1 + rng() % 3), 0});
    if (parent.is_node() && !s.contains(parent.node_id())) parent = TreeParentId::root();
    if (rng() % 7 == 0) parent = TreeParentId::deleted();
    (void)s.move_node(id, parent, {id.peer, static_cast<Lamport>(i), i}, nth(static_cast<std::uint8_t>(rng())), true);
  }
  Bytes good;
  encode_tree_state(s, good);
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = good;
    if (round % 3 == 0) {
      // The new length is below the old one, and may be 0, so this round is a real truncation.
      bad.resize(rng() % bad.size());
    } else {
      // The XOR value lies in 1 to 255, so each single flip changes its byte, though two flips on
      // one byte can cancel out.
      for (int k = 0; k < 1 + round % 4; ++k) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    const auto r = decode_tree_state(kTreeIdx, 1, bad);
    // Damaged bytes may still describe a valid tree, so success is allowed, provided the state is
    // consistent.
    if (r) r->check_invariants();
  }
}

}  // namespace
}  // namespace velkor::docengine
