/*
 * Encodes runs of changes into blocks, decodes them into a second arena and checks that the
 * changes mean the same. Because container indexes and value ranges belong to one arena, both
 * sides are first turned into text views and those are compared. One builder supplies a run with
 * every op kind, which the round-trip, header-cache and trace tests share. Further tests pin the
 * exact header bytes of a single change, the counter and Lamport tables, and the fault raised for
 * an empty run.
 */
#include <gtest/gtest.h>

#include <set>

#include "block_fixture.h"
#include "docengine/encoding/block_decode.h"
#include "docengine/encoding/block_encode.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

using testing::BlockFixture;
using testing::kOther;
using testing::kPeer;
using testing::make_change;

// Ops are compared by what they say, not by where their values sit in an arena.
struct OpView {
  // Holds the container's id in string form, because the numeric index may differ between two
  // arenas.
  std::string container;
  Counter counter;
  std::string content;
  friend bool operator==(const OpView&, const OpView&) = default;
  // GoogleTest finds this function by argument-dependent lookup and uses it to print views when a
  // comparison fails.
  friend void PrintTo(const OpView& v, std::ostream* os) { *os << v.container << " " << v.counter << " " << v.content; }
};

// Tests the content alternatives in turn and resolves arena ranges into their values, so two ops
// from different arenas give equal text when they say the same thing.
std::string describe(const OpContent& content, const SharedArena& arena) {
  if (const InnerListOp* l = content.list()) {
    if (const auto* ins = l->get<InnerListOp::Insert>()) {
      std::string out = "Insert pos " + std::to_string(ins->pos) + " [";
      // The op holds nothing but a range, so the values must be read from the arena that op was
      // built or decoded with.
      for (const SorvValue& v : arena.get_values(ins->slice.start, ins->slice.end)) out += v.debug_string() + ",";
      return out + "]";
    }
    if (const auto* t = l->get<InnerListOp::InsertText>()) {
      return "InsertText " + std::string(t->slice.as_text()) + " len " + std::to_string(t->unicode_len) + " pos " +
             std::to_string(t->pos);
    }
    // The remaining list ops carry their data in the op itself, so their own debug text needs no
    // arena lookup.
    return l->debug_string();
  }
  if (const MapSet* m = content.map()) {
    // A deleted key and a key set to null must give different text, or a mix-up of the two would
    // pass the comparison.
    return "MapSet " + std::string(m->key.as_str()) + " " + (m->value ? m->value->debug_string() : "deleted");
  }
  if (const TreeOp* t = content.tree()) {
    const auto parent = [](const std::optional<TreeID>& p) { return p ? p->debug_string() : std::string("root"); };
    if (const auto* c = std::get_if<TreeOp::Create>(&t->action)) {
      // The position is part of the text, so a create that came back with another sibling position
      // would fail.
      return "Create " + c->target.debug_string() + " under " + parent(c->parent) + " at " +
             std::string(as_text(c->position.bytes()));
    }
    if (const auto* m = std::get_if<TreeOp::Move>(&t->action)) {
      return "Move " + m->target.debug_string() + " under " + parent(m->parent) + " at " +
             std::string(as_text(m->position.bytes()));
    }
    return "Delete " + t->target().debug_string();
  }
  // Dereferencing relies on the three checks above having ruled out list, map and tree content.
  const FutureOp& f = *content.future();
  if (const auto* c = std::get_if<CounterIncrement>(&f)) return "Counter " + std::to_string(c->amount);
  // std::get throws if a further alternative is ever held here, so a new kind needs its own
  // branch.
  const auto& u = std::get<UnknownOp>(f);
  // The payload is left out of this text. For the unknown ops in the full run, the comparison of
  // re-encoded bytes is what covers it.
  return "Unknown prop " + std::to_string(u.prop) + " kind " + std::to_string(static_cast<int>(u.value().kind));
}

// Flattens the changes into one list in op order. Where one change ends and the next begins is
// lost here, so expect_same_changes compares ids and lengths per change as well.
std::vector<OpView> view(const std::vector<Change>& changes, const SharedArena& arena) {
  std::vector<OpView> out;
  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      out.push_back({arena.idx_to_id(op.container)->to_string(), op.counter, describe(op.content, arena)});
    }
  }
  return out;
}

// Compares the metadata change by change and then all ops at once. Each side needs its own arena,
// since its ops refer to that one.
void expect_same_changes(const std::vector<Change>& expected, const SharedArena& expected_arena,
                         const std::vector<Change>& actual, const SharedArena& actual_arena) {
  // The loop indexes both vectors by the same number, so the sizes must match first. A failed
  // ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].id, expected[i].id);
    EXPECT_EQ(actual[i].lamport, expected[i].lamport);
    EXPECT_EQ(actual[i].deps, expected[i].deps) << actual[i].deps.debug_string();
    EXPECT_EQ(actual[i].timestamp, expected[i].timestamp);
    // An empty message is stored as none.
    const auto message = [](const Change& c) { return c.commit_msg ? *c.commit_msg : std::string(); };
    EXPECT_EQ(message(actual[i]), message(expected[i]));
    // The decoded pointer must be null exactly when the expected message is empty, even if the
    // expected change holds a pointer to an empty string.
    EXPECT_EQ(actual[i].commit_msg == nullptr, message(expected[i]).empty());
    EXPECT_EQ(actual[i].atom_len(), expected[i].atom_len());
  }
  EXPECT_EQ(view(actual, actual_arena), view(expected, expected_arena));
}

// Builds three changes by one peer whose counters join without gaps: 10 to 24, 24 to 33 and 33 to
// 42, ends excluded. An op added in the middle shifts every later counter, id and dependency, and
// also the ids that the round-trip test looks up.
std::vector<Change> every_kind(BlockFixture& f) {
  const FractionalIndex pos_a(Bytes{0x80});
  // This position extends the other by one byte and is used first, so the run has positions that
  // share a prefix and do not appear in byte order.
  const FractionalIndex pos_b(Bytes{0x80, 0x01});
  // The insert starts at counter 24 and the container is its third value, so its id takes counter
  // 24 + 2 = 26.
  const ContainerID child_list = ContainerID::normal(kPeer, 26, ContainerType::kList);  // the insert's third id
  std::vector<Change> changes;
  // The text insert covers 7 counters, the deletes 2 and 3, and each style op 1, so this change
  // ends at 10 + 7 + 2 + 3 + 1 + 1 = 24. The backward delete has length -3 but still takes 3
  // counters.
  changes.push_back(make_change(
      {kPeer, 10}, 100, Frontiers(ID{kOther, 3}), 1'700'000'000,
      {
          f.text_insert(10, "h\xC3\xA9llo \xF0\x9F\x98\x80", 0),                          // 7 atoms: 10..17
          BlockFixture::list_op(17, f.text, InnerListOp::Delete{{kOther, 2}, {3, 2}}),     // forward, 17..19
          BlockFixture::list_op(19, f.text, InnerListOp::Delete{{kOther, 8}, {5, -3}}),   // backward, 19..22
          BlockFixture::list_op(22, f.text,
                                InnerListOp::StyleStart{1, 4, InternalString("bold"), SorvValue::boolean(true),
                                                        TextStyleInfo::from_byte(4)}),  // 22
          BlockFixture::list_op(23, f.text, InnerListOp::StyleEnd{}),                    // 23
      },
      "first"));
  // Depends on the last op of the change before it, at 23, and on another peer. The key bold
  // already served as a style key above, and the run holds a deleted key next to one set to null.
  changes.push_back(make_change(
      {kPeer, 24}, 200, Frontiers::from_ids({{kPeer, 23}, {kOther, 9}}), 1'700'000'100,
      {
          f.list_insert(24, f.list, {SorvValue::i64(1), SorvValue::string("two"), child_list}, 0),  // 24..27
          f.list_insert(27, f.movable, {SorvValue::f64(2.5)}, 0),                                   // 27
          BlockFixture::list_op(28, f.movable, InnerListOp::Move{0, IdLp{kOther, 77}, 3}),          // 28
          BlockFixture::list_op(29, f.movable, InnerListOp::Set{IdLp{kPeer, 27}, SorvValue::null()}),  // 29
          f.map_set(30, "bold", SorvValue::map({{"nested key", SorvValue::list({SorvValue::i64(-7)})}})),
          f.map_set(31, "gone", std::nullopt),
          f.map_set(32, "null", SorvValue::null()),
      }));
  // Depends just on its own peer's previous op. It creates a parent and a child, moves the child
  // to the root and then deletes the parent. The two counter amounts cover a whole and a
  // fractional number, and the unknown ops cover both an opaque and an ordinary value. The empty
  // message must come back as no message.
  changes.push_back(make_change(
      {kPeer, 33}, 300, Frontiers(ID{kPeer, 32}), 1'700'000'100,
      {
          f.tree_op(33, TreeOp{TreeOp::Create{{kPeer, 33}, std::nullopt, pos_b}}),
          f.tree_op(34, TreeOp{TreeOp::Create{{kPeer, 34}, TreeID{kPeer, 33}, pos_a}}),
          f.tree_op(35, TreeOp{TreeOp::Move{{kPeer, 34}, std::nullopt, pos_b}}),
          f.tree_op(36, TreeOp{TreeOp::Delete{{kPeer, 33}}}),
          f.counter_op(37, 3.0),
          f.counter_op(38, -2.25),
          Op{39, f.unknown,
             OpContent(UnknownOp{17, BlockValue{ValueTypeCode::Opaque, BlockValue::Opaque{42, Bytes{1, 2, 3}}}})},
          Op{40, f.unknown, OpContent(UnknownOp{-3, BlockValue{ValueTypeCode::I64, std::int64_t{99}}})},
          Op{41, f.normal_map, MapSet{InternalString("k"), SorvValue::i64(1)}},
      },
      ""));
  return changes;
}

TEST(ChangeBlock, EveryOpKindRoundTripsIntoAFreshArena) {
  BlockFixture f;
  const std::vector<Change> changes = every_kind(f);
  const Bytes bytes = encode_change_block(changes, f.arena);
  ChangeBlockBytes holder(bytes);
  // Starting from an empty arena means that every container and value has to be rebuilt from the
  // block alone.
  SharedArena fresh;
  auto decoded = decode_change_block(holder, fresh);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  expect_same_changes(changes, f.arena, *decoded, fresh);

  // The list's container value and the created tree node's metadata map are
  // registered under the containers that created them.
  const auto child = fresh.id_to_idx(ContainerID::normal(kPeer, 26, ContainerType::kList));
  // The lookup must have succeeded before its result is dereferenced for the parent check.
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(fresh.idx_to_id(*fresh.get_parent(*child)), ContainerID::root("list", ContainerType::kList));
  const auto meta = fresh.id_to_idx(ContainerID::normal(kPeer, 33, ContainerType::kMap));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(fresh.idx_to_id(*fresh.get_parent(*meta)), ContainerID::root("tree", ContainerType::kTree));

  // Decoded changes encode to the same bytes.
  EXPECT_EQ(encode_change_block(*decoded, fresh), bytes);
}

// Pins the smallest layout. With one change, its counter, length and Lamport follow from the
// block's own start and length fields, so the header columns need not repeat them.
TEST(ChangeBlock, SingleChangeStoresNoLengthsOrLamports) {
  BlockFixture f;
  const std::vector<Change> one = {make_change({kPeer, 0}, 5, Frontiers(), 0, {f.text_insert(0, "abc", 0)})};
  const Bytes bytes = encode_change_block(one, f.arena);
  auto block = parse_encoded_block(bytes);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->counter_start, 0u);
  // The three characters of the text take three counters and three Lamport values.
  EXPECT_EQ(block->counter_len, 3u);
  EXPECT_EQ(block->lamport_start, 5u);
  EXPECT_EQ(block->lamport_len, 3u);
  EXPECT_EQ(block->n_changes, 1u);
  // Peer table, then flags (one run of false), counts (run of one 0), empty
  // peer and counter columns, and the Lamport column with no value.
  const Bytes header = {0x01, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(block->header.begin(), block->header.end()), header);
  // Without tree ops and deletes, these two sections take no bytes.
  EXPECT_TRUE(block->positions.empty());
  EXPECT_TRUE(block->delete_id_starts.empty());
  auto meta = decode_header_checked(bytes);
  ASSERT_TRUE(meta.has_value());
  // The header column holds no Lamport, so the decoder has to derive 5 from the block's Lamport
  // start.
  EXPECT_EQ((*meta)->lamports, std::vector<Lamport>{5});
  // The table holds one more entry than there are changes: the start of each change and then the
  // end of the last, here 0 and 0 + 3.
  EXPECT_EQ((*meta)->counters, (std::vector<Counter>{0, 3}));
}

// Covers a dependency on the same peer's previous op, no dependency, and several at once. The
// change without ops shares its start counter 6 with the change after it.
TEST(ChangeBlock, DependenciesAndEmptyChanges) {
  BlockFixture f;
  const std::vector<Change> changes = {
      make_change({kPeer, 4}, 10, Frontiers(ID{kPeer, 3}), 5, {f.text_insert(4, "ab", 0)}),
      make_change({kPeer, 6}, 12, Frontiers(), 7, {}),  // no ops, no deps
      make_change({kPeer, 6}, 20, Frontiers::from_ids({{kPeer, 5}, {kOther, 1}, {77, 4}}), 9,
                  {f.text_insert(6, "c", 2)}, "msg"),
  };
  const Bytes bytes = encode_change_block(changes, f.arena);
  ChangeBlockBytes holder(bytes);
  SharedArena fresh;
  auto decoded = decode_change_block(holder, fresh);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  expect_same_changes(changes, f.arena, *decoded, fresh);
  // The empty change must survive as a change of its own and not merge with a neighbour.
  EXPECT_TRUE((*decoded)[1].ops.empty());
  const BlockHeader& header = *holder.decoded_header();
  // Starts are 4, 6 and 6, followed by the end 7. The repeated 6 is how a change of length zero
  // shows.
  EXPECT_EQ(header.counters, (std::vector<Counter>{4, 6, 6, 7}));
  // Lamports may jump: the second change is empty and starts at 12, yet the third starts at 20.
  EXPECT_EQ(header.lamports, (std::vector<Lamport>{10, 12, 20}));
  EXPECT_EQ(header.peers.front(), kPeer);
  // Only the block's own peer has a fixed place, at the front. Comparing sets leaves the order of
  // the dependency peers open.
  EXPECT_EQ(std::set<PeerID>(header.peers.begin(), header.peers.end()), (std::set<PeerID>{kPeer, kOther, 77}));
}

// The first decode stores its header in the holder and later decodes reuse it. Pointer equality is
// checked, since an equal copy would mean the header had been decoded again.
TEST(ChangeBlock, HeaderIsDecodedOnce) {
  BlockFixture f;
  const Bytes bytes = encode_change_block(every_kind(f), f.arena);
  ChangeBlockBytes holder(bytes);
  EXPECT_EQ(holder.decoded_header(), nullptr);
  // Two arenas show that the cached header serves decodes into different targets.
  SharedArena a, b;
  ASSERT_TRUE(decode_change_block(holder, a).has_value());
  const auto first = holder.decoded_header();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->has_keys());
  EXPECT_TRUE(first->has_cids());
  ASSERT_TRUE(decode_change_block(holder, b).has_value());
  EXPECT_EQ(holder.decoded_header(), first);
  // Passing the cached header to the header decoder must return that same object.
  auto again = decode_changes_block_header(bytes, first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first.get());
}

// Fixes the number, order, level, target and wording of the trace lines, so a change to the
// encoder's logging shows up here.
TEST(ChangeBlock, NineTraceLines) {
  BlockFixture f;
  // The capture must exist before the encoder runs, or its lines would not be recorded.
  platform::log::ScopedCapture capture;
  (void)encode_change_block(every_kind(f), f.arena);
  const auto records = capture.sink().records();
  // The loop reads nine records by index, so a wrong count has to stop the test first.
  ASSERT_EQ(records.size(), 9u);
  const char* prefixes[] = {"Diagnosing EncodedBlock:", "  header ", "  change_meta ", "  cids: ", "  keys: ",
                            "  positions: ", "  ops: ", "  delete_id_starts: ", "  values: "};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(records[i].level, platform::log::Level::Info);
    EXPECT_EQ(records[i].target, "sorv_internal::oplog::change_store::block_encode");
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(records[i].message.rfind(prefixes[i], 0), 0u) << records[i].message;
    // The first line is a heading without a size, while the eight section lines end with one.
    if (i > 0) {
      EXPECT_TRUE(records[i].message.ends_with(" bytes"));
    }
  }
}

// An empty run raises an exception, in contrast to decoding, which reports bad input through its
// returned result.
TEST(ChangeBlock, EmptyRunIsAnInternalFault) {
  SharedArena arena;
  EXPECT_THROW((void)encode_change_block({}, arena), InternalFault);
}

}  // namespace
}  // namespace velkor::docengine
