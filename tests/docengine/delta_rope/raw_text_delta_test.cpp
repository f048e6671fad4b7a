// Raw rich-text delta items and rope: chunk joins, position inserts and folding replaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"
#include "rope_test_util.h"

namespace velkor::docengine::delta_rope_test {
namespace {

// Text typed by one peer into one buffer: chunk(a, b) is the run of bytes
// [a, b), whose ids continue when the runs touch.
struct Typing {
  explicit Typing(std::string_view text, PeerID peer = 7) : peer(peer) { buffer.append(as_bytes(text)); }

  // Ids count characters: the chunk's first one is character `from` of the text.
  TextChunk chunk(std::uint32_t from, std::uint32_t to, std::int32_t counter_shift = 0) const {
    const auto counter =
        static_cast<Counter>(platform::text::count_chars(buffer.slice(0, from).as_text())) + counter_shift;
    return TextChunk::make(buffer.slice(from, to), IdFull{peer, static_cast<Lamport>(counter + 100), counter});
  }

  SharedByteBuffer buffer;
  PeerID peer;
};

RichtextStateChunk anchor() { return StyleAnchor{nullptr, AnchorType::Start}; }

std::string text_of(const RichtextStateChunk& c) {
  return c.text() != nullptr ? std::string(c.text()->bytes.as_text()) : std::string("|");
}

// "ab+2" for an insert of "ab" deleting 2, "=3" for a retain of 3.
std::vector<std::string> shape(const RawTextDeltaRope& rope) {
  std::vector<std::string> out;
  for (const RawTextDeltaItem& item : items_of(rope)) {
    if (const auto* keep = item.as_retain()) {
      out.push_back("=" + std::to_string(keep->len));
      continue;
    }
    const auto& r = *item.as_replace();
    out.push_back(text_of(r.value) + (r.delete_len > 0 ? "+" + std::to_string(r.delete_len) : ""));
  }
  return out;
}

TEST(TextChunkTest, JoinsOnlyContinuingRuns) {
  const Typing typing("héllo wörld");
  TextChunk a = typing.chunk(0, 3);  // "hé"
  EXPECT_EQ(a.unicode_len, 2u);
  EXPECT_EQ(a.utf16_len, 2u);
  EXPECT_TRUE(a.can_merge(typing.chunk(3, 6)));
  EXPECT_FALSE(a.can_merge(typing.chunk(4, 6)));     // a byte gap
  EXPECT_FALSE(a.can_merge(typing.chunk(3, 6, 1)));  // counter and Lamport gap
  const Typing other("héllo wörld", 8);
  EXPECT_FALSE(a.can_merge(other.chunk(3, 6)));

  TextChunk next = typing.chunk(3, 6);
  next.id.peer = 9;
  EXPECT_FALSE(a.can_merge(next));
  EXPECT_THROW(a.merge(next), InternalFault);

  a.merge(typing.chunk(3, 6));
  EXPECT_EQ(a.bytes.as_text(), "héllo");
  EXPECT_EQ(a.unicode_len, 5u);

  // A cut advances the right part's id by the characters kept.
  TextChunk whole = typing.chunk(0, 13);
  const TextChunk tail = slice_text_chunk_at_unicode(whole, 7);
  EXPECT_EQ(whole.bytes.as_text(), "héllo w");
  EXPECT_EQ(tail.bytes.as_text(), "örld");
  EXPECT_EQ(tail.unicode_len, 4u);
  EXPECT_EQ(tail.id.counter, 7);
  EXPECT_EQ(tail.id.lamport, 107u);
  EXPECT_TRUE(whole.can_merge(tail));
}

TEST(RawTextDeltaItemTest, SplitAndMergeRule) {
  const Typing typing("hello");
  RawTextDeltaItem item = RawTextDeltaItem::replace(typing.chunk(0, 3), {}, 4);
  RawTextDeltaItem right = item.split(1);
  EXPECT_EQ(text_of(item.as_replace()->value), "h");
  EXPECT_EQ(item.as_replace()->delete_len, 0u);
  EXPECT_EQ(text_of(right.as_replace()->value), "el");
  EXPECT_EQ(right.as_replace()->delete_len, 4u);

  // A cut in the deletes leaves an empty chunk of the reserved peer.
  RawTextDeltaItem deep = right.split(4);
  EXPECT_EQ(right.as_replace()->delete_len, 2u);
  EXPECT_EQ(deep.as_replace()->delete_len, 2u);
  ASSERT_NE(deep.as_replace()->value.text(), nullptr);
  EXPECT_EQ(deep.as_replace()->value.text()->unicode_len, 0u);
  EXPECT_EQ(deep.as_replace()->value.text()->id.peer, kPeerIdMax);
  // Two such empty chunks live in different buffers.
  EXPECT_FALSE(RawTextDeltaItem::can_merge(RawTextDeltaItem::pure_delete(1), RawTextDeltaItem::pure_delete(1)));

  EXPECT_TRUE(RawTextDeltaItem::can_merge(RawTextDeltaItem::retain(1), RawTextDeltaItem::retain(2)));
  EXPECT_TRUE(RawTextDeltaItem::can_merge(RawTextDeltaItem::replace(typing.chunk(0, 2)),
                                          RawTextDeltaItem::replace(typing.chunk(2, 3), {}, 5)));
  EXPECT_FALSE(RawTextDeltaItem::can_merge(RawTextDeltaItem::replace(anchor()), RawTextDeltaItem::replace(anchor())));
  EXPECT_EQ(RawTextDeltaItem::replace(anchor(), {}, 2).delta_len(), 3u);
  EXPECT_EQ(RawTextDeltaItem::retain(3).debug_string(), "Retain { len: 3, attr: () }");
}

TEST(RawTextDeltaRopeTest, PushJoinsContinuingChunksOnly) {
  const Typing typing("abcdef");
  RawTextDeltaRope rope;
  rope.push_insert(typing.chunk(0, 2)).push_insert(typing.chunk(2, 4));
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"abcd"}));
  rope.push_insert(typing.chunk(4, 5, 3));  // the bytes continue, the counter does not
  rope.push_insert(anchor()).push_retain(2).push_retain(3);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"abcd", "e", "|", "=5"}));
  EXPECT_EQ(rope.len(), 11u);
}

TEST(RawTextDeltaRopeTest, InsertAt) {
  const Typing typing("abcdefghij");
  RawTextDeltaRope padded;
  padded.push_retain(4);
  padded.insert_at(10, typing.chunk(0, 1));
  EXPECT_EQ(shape(padded), (std::vector<std::string>{"=10", "a"}));

  RawTextDeltaRope end;
  end.push_retain(4);
  end.insert_at(4, typing.chunk(0, 1));
  EXPECT_EQ(shape(end), (std::vector<std::string>{"=4", "a"}));

  RawTextDeltaRope inside;
  inside.push_insert(typing.chunk(0, 5));
  inside.insert_at(2, typing.chunk(7, 8));
  EXPECT_EQ(shape(inside), (std::vector<std::string>{"ab", "h", "cde"}));
  // A chunk that runs into the text at the position joins it in front.
  inside.insert_at(2, typing.chunk(6, 7));
  EXPECT_EQ(shape(inside), (std::vector<std::string>{"ab", "gh", "cde"}));
  RawTextDeltaRope front;
  front.push_insert(typing.chunk(3, 5));
  front.insert_at(0, typing.chunk(1, 3));
  EXPECT_EQ(shape(front), (std::vector<std::string>{"bcde"}));
  expect_consistent(front);
}

// A rope made from an item list answers from the list until an edit or a
// tree walk needs the tree, and then holds the same items.
TEST(RawTextDeltaRopeTest, FromItemsReadsTheListThenBuilds) {
  const Typing typing("abcdef");
  const std::vector<RawTextDeltaItem> items = {RawTextDeltaItem::retain(2),
                                               RawTextDeltaItem::replace(typing.chunk(0, 2), {}, 3),
                                               RawTextDeltaItem::pure_delete(1), RawTextDeltaItem::replace(anchor())};
  const std::vector<std::string> expected = {"=2", "ab+3", "+1", "|"};
  RawTextDeltaRope listed = RawTextDeltaRope::from_items(items);
  std::vector<std::string> walked;
  listed.for_each_item([&](const RawTextDeltaItem& item) { walked.push_back(item.debug_string()); });
  EXPECT_EQ(walked.size(), 4u);
  EXPECT_FALSE(listed.is_empty());
  EXPECT_EQ(listed.full_len(), 9u);
  EXPECT_EQ(shape(listed), expected);
  expect_consistent(listed);

  RawTextDeltaRope edited = RawTextDeltaRope::from_items(items);
  edited.push_retain(3);
  EXPECT_EQ(shape(edited), (std::vector<std::string>{"=2", "ab+3", "+1", "|", "=3"}));
  RawTextDeltaRope cloned = RawTextDeltaRope::from_items(items).clone();
  EXPECT_EQ(shape(cloned), expected);
  EXPECT_TRUE(RawTextDeltaRope::from_items({}).is_empty());

  // Taking the items out gives them in order, from the list or the tree.
  const auto taken_shape = [](RawTextDeltaRope& rope) {
    std::vector<std::string> out;
    for (const RawTextDeltaItem& item : rope.take_items()) out.push_back(item.debug_string());
    EXPECT_TRUE(rope.is_empty());
    return out;
  };
  RawTextDeltaRope unbuilt = RawTextDeltaRope::from_items(items);
  EXPECT_EQ(taken_shape(unbuilt), walked);
  EXPECT_EQ(taken_shape(listed), walked);
}

TEST(RawTextDeltaRopeTest, FoldsDeletions) {
  // The diff calculation folds deletions in with an empty chunk as the value.
  const Typing typing("abcdef");
  RawTextDeltaRope rope;
  rope.push_retain(3).push_insert(typing.chunk(0, 3)).push_retain(2);
  std::uint64_t index = 1;
  rope.compose_replace(TextChunk::empty(), {}, 4, index);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"=1", "+2", "c", "=2"}));
  index = 3;
  rope.compose_replace(TextChunk::empty(), {}, 2, index);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"=1", "+2", "c", "=1", "+2"}));
  // An anchor inserted in place of deleted text.
  index = 1;
  rope.compose_replace(anchor(), {}, 1, index);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"=1", "+2", "|", "=1", "+2"}));
  EXPECT_EQ(index, 2u);
  expect_consistent(rope);
}

// Folding random replaces equals applying them in turn to the text.
std::string apply_raw(const RawTextDeltaRope& delta, const std::string& source) {
  std::string out;
  std::size_t at = 0;
  for (const RawTextDeltaItem& item : items_of(delta)) {
    if (const auto* r = item.as_retain()) {
      out += source.substr(at, r->len);
      at += r->len;
      continue;
    }
    const auto& r = *item.as_replace();
    out += text_of(r.value);
    at += r.delete_len;
  }
  if (at > source.size()) throw std::runtime_error("delete past the source");
  return out + source.substr(at);
}

TEST(RawTextDeltaRopeTest, ComposeReplaceMatchesApplyingInTurn) {
  std::mt19937_64 rng(77);
  std::string letters;
  for (int i = 0; i < 4000; ++i) letters += static_cast<char>('a' + i % 26);
  for (int round = 0; round < 150; ++round) {
    const Typing typing(letters);
    std::string source(pick(rng, 0, 40), '.');
    std::string expected = source;
    RawTextDeltaRope rope;
    std::uint32_t typed = 0;
    const int steps = static_cast<int>(pick(rng, 1, 60));
    for (int s = 0; s < steps; ++s) {
      std::uint64_t index = pick(rng, 0, expected.size());
      const std::uint64_t del = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 0, expected.size() - index);
      const std::uint32_t n = static_cast<std::uint32_t>(pick(rng, 0, 4));
      // Half the inserts continue the previous typing run.
      if (pick(rng, 0, 1) == 0) typed += 3;
      const RichtextStateChunk value = pick(rng, 0, 9) == 0 ? anchor() : RichtextStateChunk(typing.chunk(typed, typed + n));
      typed += n;
      const std::string inserted = text_of(value);
      expected = expected.substr(0, index) + inserted + expected.substr(index + del);
      const std::uint64_t before = index;
      if (pick(rng, 0, 3) == 0 && del == 0) {
        rope.insert_at(index, value);
      } else {
        rope.compose_replace(value, {}, del, index);
        ASSERT_EQ(index, before + value.len());
      }
      ASSERT_NO_THROW(expect_consistent(rope));
      ASSERT_EQ(apply_raw(rope, source), expected) << "round " << round << " step " << s;
    }
  }
}

}  // namespace
}  // namespace velkor::docengine::delta_rope_test

namespace velkor::docengine::delta_rope_test {
namespace {

// The text a rope makes of `base`: retains copy, replaces skip their deletes
// and write their text (an anchor as '|').
std::string applied_to(const RawTextDeltaRope& rope, const std::string& base) {
  std::string out;
  std::size_t at = 0;
  for (const RawTextDeltaItem& item : items_of(rope)) {
    if (const auto* keep = item.as_retain()) {
      out += base.substr(at, keep->len);
      at += keep->len;
      continue;
    }
    const auto& r = *item.as_replace();
    at += r.delete_len;
    out += text_of(r.value);
  }
  return at < base.size() ? out + base.substr(at) : out;
}

// Folding (retain p, delete n) item by item gives what the range fold
// gives, on ropes of retains, inserts, deletes and anchors, with ranges
// inside one item, across many and past the end.
TEST(RawTextDeltaRopeTest, ComposeDeleteMatchesComposeReplace) {
  const Typing typing("abcdefghijklmnopqrstuvwxyz0123456789");
  const std::string base(200, '.');
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    RawTextDeltaRope rope;
    std::uint32_t typed = 0;
    for (int i = 0; i < 12; ++i) {
      switch (rng() % 4) {
        case 0:
          rope.push_retain(1 + rng() % 6);
          break;
        case 1:
          rope.push_delete(1 + rng() % 3);
          break;
        case 2:
          rope.push_insert(anchor());
          break;
        default: {
          const std::uint32_t n = std::min<std::uint32_t>(1 + rng() % 5, 36 - typed);
          if (n > 0) rope.push_insert(typing.chunk(typed, typed + n));
          typed = (typed + n) % 36;
        }
      }
    }
    const std::uint64_t pos = rng() % (rope.len() + 4);
    const std::uint64_t len = 1 + rng() % (rope.len() + 4);
    RawTextDeltaRope by_item = rope.clone();
    by_item.compose_delete(pos, len);
    RawTextDeltaRope by_range = rope.clone();
    std::uint64_t index = pos;
    by_range.compose_replace(RawTextDeltaPolicy::empty_value(), {}, len, index);
    SCOPED_TRACE("round " + std::to_string(round) + ": delete " + std::to_string(len) + " at " + std::to_string(pos));
    EXPECT_EQ(applied_to(by_item, base), applied_to(by_range, base));
    EXPECT_EQ(by_item.len(), by_range.len());
    EXPECT_EQ(by_item.full_len(), by_range.full_len());
  }
}

}  // namespace
}  // namespace velkor::docengine::delta_rope_test
