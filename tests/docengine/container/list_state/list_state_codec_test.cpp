/*
 * Checks the stored byte form of list and movable list states. The bytes hold the visible values
 * first and then a state part with a peer table and columns of ids; split_parts separates the two,
 * because the decoders take the values already decoded. Good states must come back equal and
 * encode to the same bytes again, while damaged state parts must give a decode error with a known
 * prefix or a consistent state. Hand-built state parts from list_state_part and movable_state_part
 * reach cases that the encoders don't write.
 */
#include "docengine/container/list_state/list_state_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/state_ids.h"
#include "list_state_fixture.h"
#include "movable_state_bytes.h"

namespace velkor::docengine {
namespace {

using namespace list_test;

// Splits stored bytes into the decoded value part and the state part.
std::pair<SorvValue, ByteView> split_parts(const Bytes& bytes) {
  // The view moves forward as the count and the values are read, so what remains at the end is the
  // state part. It points into the caller's bytes, which must therefore outlive the returned pair.
  ByteView in(bytes);
  auto n = read_u64(in);
  // Throws instead of using a fatal assertion, because those need a function that returns void.
  if (!n) throw std::runtime_error("no value count");
  std::vector<SorvValue> values;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto v = SorvValue::read_compact(in);
    if (!v) throw std::runtime_error("bad value");
    values.push_back(std::move(*v));
  }
  return {SorvValue::list(std::move(values)), in};
}

// Gives "ok" or the error text, so that a table can hold the expected outcome as one string.
std::string list_error(const SorvValue& value, const Bytes& state_part) {
  auto r = decode_list_state(list_idx(), value, ByteView(state_part));
  return r ? "ok" : r.error().display();
}
std::string movable_error(const SorvValue& value, const Bytes& state_part) {
  auto r = decode_movable_list_state(movable_idx(), value, ByteView(state_part));
  return r ? "ok" : r.error().display();
}
// Adds the wrapping that a decode error's display() puts around its message, so the tables can
// hold the message alone.
std::string decode_error(const std::string& text) { return "Decode error: (" + text + ")"; }

// Writes the peers and rows as given, without checking that they fit together, which is what lets
// the tests store a peer index past the table or a wrong number of rows.
Bytes list_state_part(std::vector<PeerID> peers, std::vector<StoredIdRow> rows) {
  Bytes out;
  write_peer_table(out, peers);
  const Bytes ids = encode_list_id_columns(rows);
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

TEST(ListStateBytes, EmptyListAndRoundTrip) {
  Bytes empty;
  encode_list_state(ListState(list_idx()), empty);
  // The first byte is the value count. The state part of six bytes follows even though there are
  // no rows, so a reader can't take an empty list as a sign that nothing follows.
  EXPECT_EQ(empty, (Bytes{0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}));
  auto [value, state] = split_parts(empty);
  auto decoded = decode_list_state(list_idx(), value, state);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->len(), 0U);

  ListState s(list_idx());
  IdFull a = idf(9, 3, 40);
  s.insert_batch(0, {num(1), SorvValue(child(2)), SorvValue::string("x")}, a);
  IdFull b = idf(4, 0, 7);
  // Goes in at position 1, in the middle of the first batch, so that neighbouring items come from
  // different peers. The order is then 1, 5, 6, 7, the child and "x", which moves the child from
  // index 1 to 4.
  s.insert_batch(1, nums({5, 6, 7}), b);
  Bytes bytes;
  encode_list_state(s, bytes);
  auto [v2, st2] = split_parts(bytes);
  auto back = decode_list_state(list_idx(), v2, st2);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->values(), s.values());
  // values() carries no ids, so these are compared item by item.
  for (std::uint64_t i = 0; i < s.len(); ++i) EXPECT_EQ(back->get(i).id, s.get(i).id);
  EXPECT_EQ(back->index_of_child(child(2)), 4U);
  Bytes again;
  encode_list_state(*back, again);
  // Equal bytes on the second write show that the decoder lost nothing the encoder uses.
  EXPECT_EQ(again, bytes);

  // Lamport times at and past 2^31 store a difference below zero; the
  // reader reads the time the writer had.
  ListState high(list_idx());
  IdFull at_2_31 = idf(4, 0, Lamport{1} << 31);
  // The stored difference is the Lamport time less the counter: UINT32_MAX - 5 is 4294967290,
  // which reads as -6 in a signed 32-bit column. Adding the counter 5 wraps back to UINT32_MAX.
  IdFull at_max = idf(4, 5, UINT32_MAX);
  high.insert_batch(0, nums({1, 2}), at_2_31);
  high.insert_batch(2, nums({3}), at_max);
  Bytes high_bytes;
  encode_list_state(high, high_bytes);
  auto [v3, st3] = split_parts(high_bytes);
  auto high_back = decode_list_state(list_idx(), v3, st3);
  ASSERT_TRUE(high_back) << high_back.error().display();
  for (std::uint64_t i = 0; i < high.len(); ++i) EXPECT_EQ(high_back->get(i).id, high.get(i).id);
}

TEST(ListStateBytes, RefusedStateParts) {
  // Two values, so a state part with other than two id rows must be refused.
  const SorvValue two = SorvValue::list(nums({1, 2}));
  struct Case {
    const char* name;
    Bytes state;
    std::string error;
  };
  // Each row breaks one thing. The table with one peer has just the index 0, so index 1 tests the
  // first number out of range, and the last row promises two peers but ends after three bytes.
  const Case cases[] = {
      {"a row too many", list_state_part({1}, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}),
       decode_error("Decode list state failed: id/value length mismatch")},
      {"a row too few", list_state_part({1}, {{0, 0, 0}}),
       decode_error("Decode list state failed: id/value length mismatch")},
      {"peer index at the table length", list_state_part({1}, {{0, 0, 0}, {1, 1, 0}}),
       decode_error("Decode list state failed: peer index out of range")},
      {"truncated peer table", Bytes{0x02, 1, 2, 3}, decode_error("Decode list state failed: truncated peer table")},
  };
  for (const Case& c : cases) EXPECT_EQ(list_error(two, c.state), c.error) << c.name;

  // Columns of unequal length are cut to the shortest before the comparison.
  Bytes uneven;
  write_peer_table(uneven, {1});
  // The columns hold 3, 2 and 3 entries. Cutting them to the shortest leaves two rows, which
  // matches the two values, so this is accepted.
  const Bytes table = encode_table({encode_delta_rle<std::uint64_t>({0, 0, 0}), encode_delta_rle<std::int32_t>({0, 1}),
                                    encode_delta_rle<std::int32_t>({0, 0, 0})});
  uneven.insert(uneven.end(), table.begin(), table.end());
  EXPECT_EQ(list_error(two, uneven), "ok");

  // A run claiming 10^9 rows reads one row past the values and stops.
  Bytes huge;
  write_peer_table(huge, {1});
  DeltaRleEncoder many;
  for (int i = 0; i < 1'000; ++i) many.push(0);
  const Bytes column = std::move(many).finish();
  // The column of zeros serves three times, so each row is a valid id for peer index 0 and the
  // number of rows is the one thing wrong.
  const Bytes big = encode_table({column, column, column});
  huge.insert(huge.end(), big.begin(), big.end());
  EXPECT_EQ(list_error(two, huge), decode_error("Decode list state failed: id/value length mismatch"));
  // The same bytes now fail with a different message, which shows that the value's type is checked
  // before the row count.
  EXPECT_EQ(list_error(SorvValue::i64(1), huge), decode_error("Decode list state failed: value is not a list"));
}

TEST(ListStateBytes, RandomStatesRoundTripAndMutationsFailCleanly) {
  std::mt19937_64 rng(116);
  for (int round = 0; round < 30; ++round) {
    ListState s(list_idx());
    const std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      IdFull id = idf(1 + rng() % 3, static_cast<Counter>(rng() % 1000), static_cast<Lamport>(rng() % 5000));
      // The modulus includes the length itself, so an item can also go in at the end, and an empty
      // list gets position 0.
      s.insert(rng() % (s.len() + 1), num(static_cast<std::int64_t>(rng() % 50)), id);
    }
    Bytes bytes;
    encode_list_state(s, bytes);
    auto [value, state] = split_parts(bytes);
    auto back = decode_list_state(list_idx(), value, state);
    ASSERT_TRUE(back) << back.error().display();
    Bytes again;
    encode_list_state(*back, again);
    ASSERT_EQ(again, bytes);
    const Bytes state_part(state.begin(), state.end());
    for (int m = 0; m < 30; ++m) {
      Bytes bad = state_part;
      const std::uint64_t kind = rng() % 3;
      if (kind == 0) {
        // The new size is below the old one, so this always cuts something. The state part is
        // never empty, as even an empty list writes six bytes, and the modulus can't be zero.
        bad.resize(rng() % bad.size());
      } else if (kind == 1) {
        // The mask lies between 1 and 255, so the byte is sure to change.
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      } else {
        // The bound is drawn again on each turn. At least one byte is added, and at most four.
        for (std::uint64_t k = 0; k < 1 + rng() % 4; ++k) bad.push_back(static_cast<std::uint8_t>(rng()));
      }
      auto r = decode_list_state(list_idx(), value, ByteView(bad));
      if (!r) {
        // A damaged part may still decode, as a changed counter is just another id, so success is
        // accepted. A failure must begin with this prefix; rfind with position 0 matches at the
        // start alone.
        EXPECT_EQ(r.error().display().rfind("Decode error: (Decode list state failed", 0), 0U) << r.error().display();
      }
    }
  }
}

// Builds a state by random inserts, moves, sets and deletions, so that hidden positions and
// changed value ids occur as they would after editing. The ids come from one rising counter shared
// by the three peers, so no two operations get the same id.
MovableListState movable_sample(std::mt19937_64& rng, std::size_t ops) {
  MovableListState s(movable_idx());
  Lamport lamport = 0;
  Counter counter = 0;
  for (std::size_t i = 0; i < ops; ++i) {
    const PeerID peer = 1 + rng() % 3;
    // With no visible element there is nothing to move, set or delete, so an insert is forced.
    // This also keeps the later draws from taking a remainder by zero.
    const std::uint64_t kind = s.len() == 0 ? 0 : rng() % 4;
    if (kind == 0) {
      // Positions count hidden items too, so the range comes from list_len() and not from len().
      const std::uint64_t pos = rng() % (s.list_len() + 1);
      const IdFull id = idf(peer, counter++, lamport++);
      ListItem item;
      (void)item;
      // Insert through the diff path: a new position and its element.
      MovableListInnerDelta d;
      d.list.push(SeqDelta::Retain{pos});
      d.list.push(SeqDelta::Insert{SliceWithId{SliceRange{0, 1}, std::nullopt, id}});
      // A new element is named by the id of its insert, and its position and its value start out
      // with that same id.
      d.elements[id.idlp()] = ElementDelta{id.idlp(), num(static_cast<std::int64_t>(rng() % 100)), true, id.idlp()};
      s.apply_diff_and_convert(std::move(d), keep_as_value, DiffMode::Checkout);
    } else {
      const IdLp elem = *s.element_at(rng() % s.len());
      MovableListInnerDelta d;
      const IdFull id = idf(peer, counter++, lamport++);
      if (kind == 1) {  // move, keeping the old position
        const std::uint64_t pos = rng() % (s.list_len() + 1);
        d.list.push(SeqDelta::Retain{pos});
        d.list.push(SeqDelta::Insert{SliceWithId{SliceRange{0, 1}, std::nullopt, id}});
        // Points the element at the new position without a value or a value id, so its content
        // stays. The earlier position is not deleted and remains in the list as a hidden item.
        d.elements[elem] = ElementDelta{id.idlp(), SorvValue(), false, std::nullopt};
      } else if (kind == 2) {  // set
        // The reverse of a move: the position is left out and the value comes with a new id. No
        // list change is pushed, so the positions stay as they are.
        d.elements[elem] = ElementDelta{std::nullopt, num(static_cast<std::int64_t>(rng() % 100)), true, id.idlp()};
      } else {  // delete a position
        // May hit a hidden position as well as a visible one. list_len() is above zero here, since
        // this branch needs a visible element.
        d.list.push(SeqDelta::Retain{rng() % s.list_len()});
        d.list.push(SeqDelta::Delete{1});
      }
      s.apply_diff_and_convert(std::move(d), keep_as_value, DiffMode::Checkout);
    }
  }
  s.check_invariants();
  return s;
}

TEST(MovableListStateBytes, RandomStatesRoundTripAndMutationsFailCleanly) {
  std::mt19937_64 rng(52);
  for (int round = 0; round < 40; ++round) {
    const MovableListState s = movable_sample(rng, 1 + rng() % 40);
    Bytes bytes;
    encode_movable_list_state(s, bytes);
    auto [value, state] = split_parts(bytes);
    auto back = decode_movable_list_state(movable_idx(), value, state);
    ASSERT_TRUE(back) << back.error().display();
    back->check_invariants();
    EXPECT_EQ(back->values(), s.values());
    // values() shows just the visible elements, so the hidden positions need a check of their own.
    EXPECT_EQ(back->list_len(), s.list_len());
    Bytes again;
    encode_movable_list_state(*back, again);
    ASSERT_EQ(again, bytes);

    const Bytes state_part(state.begin(), state.end());
    for (int m = 0; m < 30; ++m) {
      Bytes bad = state_part;
      const std::uint64_t kind = rng() % 3;
      // An empty part can't be cut or changed, so it falls through to the branch that adds bytes.
      if (kind == 0 && !bad.empty()) {
        bad.resize(rng() % bad.size());
      } else if (kind == 1 && !bad.empty()) {
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      } else {
        for (std::uint64_t k = 0; k < 1 + rng() % 4; ++k) bad.push_back(static_cast<std::uint8_t>(rng()));
      }
      auto r = decode_movable_list_state(movable_idx(), value, ByteView(bad));
      if (r) {
        // Damaged bytes that pass the decoder must still give a state whose positions and elements
        // agree, or later edits would work on a broken list.
        r->check_invariants();
      } else {
        EXPECT_EQ(r.error().display().rfind("Decode error: (Decode movable list state failed", 0), 0U)
            << r.error().display();
      }
    }
  }
}

Bytes state_part_of(const MovableListState& s) {
  Bytes bytes;
  encode_movable_list_state(s, bytes);
  auto [value, state] = split_parts(bytes);
  // Copies the state part, because the view points into the local buffer that goes away on return.
  return Bytes(state.begin(), state.end());
}

TEST(MovableListStateBytes, WrittenFormsOfTheParts) {
  MovableListState empty(movable_idx());
  // Even an empty state has one items row, the sentinel. It counts the hidden items that come
  // before the first visible one.
  EXPECT_EQ(state_part_of(empty), movable_state_part({}, {{0, true, true}}, {}, {}, {}));

  MovableListState hidden(movable_idx());
  for (Counter c = 0; c < 3; ++c) ASSERT_TRUE(hidden.push_hidden_item(idf(5, c, static_cast<Lamport>(c))));
  // Three hidden items make no rows of their own; they raise the sentinel's count to 3 and add
  // three ids. An id row holds the peer index, the counter and the Lamport time less the counter,
  // which is 0 here because both run together.
  EXPECT_EQ(state_part_of(hidden), movable_state_part({5}, {{3, true, true}}, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, {}, {}));

  // Moved once: the element's new position is the move's id; the old one stays invisible.
  MovableListState moved(movable_idx());
  ASSERT_TRUE(moved.push_hidden_item(idf(5, 0, 0)));
  ASSERT_TRUE(moved.push_visible_item(idf(6, 0, 4), IdLp{5, 0}, num(1), IdLp{5, 0}));
  // The first flag says that the position id is the element id too. After the move it is false, so
  // the element id is stored separately as peer index 0 and Lamport time 0. The hidden old
  // position counts in the sentinel, and the new one is peer index 1 with counter 0 and time 4.
  EXPECT_EQ(state_part_of(moved),
            movable_state_part({5, 6}, {{1, true, true}, {0, false, true}}, {{0, 0, 0}, {1, 0, 4}}, {{0, 0}}, {}));

  // Set once: the value id differs from the element id.
  MovableListState set(movable_idx());
  ASSERT_TRUE(set.push_visible_item(idf(5, 0, 0), IdLp{5, 0}, num(2), IdLp{7, 9}));
  // The second flag says that the value id equals the element id. It is false here, so {1, 9} is
  // stored: index 1 is peer 7, which has entered the peer table just through this value id.
  EXPECT_EQ(state_part_of(set), movable_state_part({5, 7}, {{0, true, true}, {0, true, false}}, {{0, 0, 0}}, {},
                                                   {{1, 9}}));
  Bytes bytes;
  encode_movable_list_state(set, bytes);
  auto [value, state] = split_parts(bytes);
  auto back = decode_movable_list_state(movable_idx(), value, state);
  ASSERT_TRUE(back);
  // The separate value id must survive the reading; taking the element id instead would give {5,
  // 0}.
  EXPECT_EQ(back->element(IdLp{5, 0})->value_id, (IdLp{7, 9}));
}

TEST(MovableListStateBytes, RefusedStateParts) {
  const SorvValue one = SorvValue::list(nums({1}));
  const SorvValue none = SorvValue::list({});
  const std::string p = "Decode movable list state failed";
  struct Case {
    const char* name;
    SorvValue value;
    Bytes state;
    std::string error;
  };
  // Each part disagrees with itself in one way. Every id and value must be used up exactly, so one
  // too many is refused as well as one too few. For the element shown twice, the second visible
  // row has its own position id but its false flag reads element id {0, 0}, which the first row
  // already stands for. The 2^40 case has a single id row, yet the message names the limit and not
  // a missing id, so the count is checked before the ids are read.
  const std::vector<Case> cases = {
      {"no items row", none, movable_state_part({}, {}, {}, {}, {}), p + ": missing sentinel item"},
      {"an unused item id", one, movable_state_part({5}, {{0, true, true}, {0, true, true}}, {{0, 0, 0}, {0, 1, 0}}, {}, {}),
       p + ": unused list item id"},
      {"an unused value", SorvValue::list(nums({1, 2})),
       movable_state_part({5}, {{0, true, true}, {0, true, true}}, {{0, 0, 0}}, {}, {}), p + ": unused list value"},
      {"a missing value", none, movable_state_part({5}, {{0, true, true}, {0, true, true}}, {{0, 0, 0}}, {}, {}),
       p + ": missing list value"},
      {"an unused element id", one,
       movable_state_part({5}, {{0, true, true}, {0, true, true}}, {{0, 0, 0}}, {{0, 3}}, {}), p + ": unused element id"},
      {"a missing element id", one, movable_state_part({5}, {{0, true, true}, {0, false, true}}, {{0, 0, 0}}, {}, {}),
       p + ": missing element id"},
      {"a missing invisible item", none, movable_state_part({5}, {{2, true, true}}, {{0, 0, 0}}, {}, {}),
       p + ": missing invisible list item id"},
      {"a repeated item id", none, movable_state_part({5}, {{2, true, true}}, {{0, 0, 0}, {0, 0, 0}}, {}, {}),
       p + ": repeated list item id"},
      {"an element shown twice", SorvValue::list(nums({1, 2})),
       movable_state_part({5}, {{0, true, true}, {0, true, true}, {0, false, true}}, {{0, 0, 0}, {0, 1, 0}}, {{0, 0}},
                          {}),
       p + ": repeated list item id or element id"},
      {"a peer index past the table", one,
       movable_state_part({5}, {{0, true, true}, {0, true, true}}, {{1, 0, 0}}, {}, {}), p + ": peer index out of range"},
      {"field count 3", none, movable_state_part({}, {{0, true, true}}, {}, {}, {}, 3),
       p + ": invalid metadata: compact serializer: Found an invalid length or value"},
      {"not a list", SorvValue::i64(1), movable_state_part({}, {{0, true, true}}, {}, {}, {}),
       p + ": value is not a list"},
      {"2^40 invisible items", none, movable_state_part({5}, {{1ULL << 40, true, true}}, {{0, 0, 0}}, {}, {}),
       p + ": more than 1048576 invisible list items"},
  };
  for (const Case& c : cases) EXPECT_EQ(movable_error(c.value, c.state), decode_error(c.error)) << c.name;

  // The limit itself is accepted when the rows are there.
  std::vector<StoredIdRow> ids;
  // The counters 0 to 2 keep the ids distinct, since a repeated one would be refused, and their
  // number matches the count of 3 in the sentinel row.
  for (std::int32_t i = 0; i < 3; ++i) ids.push_back({0, i, 0});
  EXPECT_EQ(movable_error(none, movable_state_part({5}, {{3, true, true}}, ids, {}, {})), "ok");
}

}  // namespace
}  // namespace velkor::docengine
