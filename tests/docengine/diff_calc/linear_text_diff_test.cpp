// The linear text diff against the rope folding it replaces: seeded histories
// of typing runs, jumps, multi-byte text, id gaps, runs fed back to front,
// style anchors and deletes past the end must give the same edit, character by
// character, and on short histories the very same items.
#include "docengine/diff_calc/linear_text_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/arena/str_arena.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"

namespace velkor::docengine {
namespace {

// Feeds the same edits to the rope and to the linear diff.
class BothRoads {
 public:
  void insert_text(std::uint64_t pos, const StrArena::Allocated& text, IdFull id) {
    rope_.insert_at(pos, RichtextStateChunk(TextChunk::make(text.slice, id)));
    linear_.insert_text(pos, text.slice, text.unicode_start, text.unicode_end - text.unicode_start, id);
  }
  void insert_anchor(std::uint64_t pos, const StyleAnchor& anchor) {
    rope_.insert_at(pos, RichtextStateChunk(anchor));
    linear_.insert_anchor(pos, anchor);
  }
  void remove(std::uint64_t pos, std::uint64_t len) {
    rope_.compose_delete(pos, len);
    linear_.remove(pos, len);
  }
  std::uint64_t len() const { return rope_.len(); }

  RawTextDeltaRope rope() { return std::exchange(rope_, RawTextDeltaRope()); }
  RawTextDeltaRope linear() { return linear_.take(); }

 private:
  RawTextDeltaRope rope_;
  LinearTextDiff linear_;
};

std::vector<RawTextDeltaItem> items_of(const RawTextDeltaRope& rope) {
  std::vector<RawTextDeltaItem> out;
  BTreeIter it = rope.tree().iter();
  while (const RawTextDeltaItem* item = rope.tree().iter_next(it)) out.push_back(*item);
  return out;
}

std::vector<std::string> debug_items(const RawTextDeltaRope& rope) {
  std::vector<std::string> out;
  for (const RawTextDeltaItem& item : items_of(rope)) out.push_back(item.debug_string());
  return out;
}

// One entry per position the edit keeps, deletes or writes: a written
// character with its id, an anchor by its style and side.
std::vector<std::string> characters(const RawTextDeltaRope& rope) {
  std::vector<std::string> out;
  for (const RawTextDeltaItem& item : items_of(rope)) {
    if (const auto* keep = item.as_retain()) {
      out.insert(out.end(), keep->len, "=");
      continue;
    }
    const auto& r = *item.as_replace();
    if (const TextChunk* text = r.value.text()) {
      const std::string_view bytes = text->bytes.as_text();
      std::size_t at = 0;
      for (std::uint32_t i = 0; i < text->unicode_len; ++i) {
        std::size_t next = at + 1;
        while (next < bytes.size() && (static_cast<unsigned char>(bytes[next]) & 0xC0) == 0x80) ++next;
        out.push_back("+" + std::string(bytes.substr(at, next - at)) + " " + std::to_string(text->id.peer) + ":" +
                      std::to_string(text->id.counter + static_cast<Counter>(i)) + "@" +
                      std::to_string(text->id.lamport + i));
        at = next;
      }
    } else {
      const StyleAnchor& a = *r.value.style();
      out.push_back(std::string(a.anchor_type == AnchorType::Start ? "<" : ">") + std::string(a.style->key.as_str()));
    }
    out.insert(out.end(), r.delete_len, "-");
  }
  return out;
}

std::size_t text_items(const RawTextDeltaRope& rope) {
  std::size_t n = 0;
  for (const RawTextDeltaItem& item : items_of(rope)) n += item.is_replace() && item.as_replace()->value.text() && item.data_len() > 0;
  return n;
}

std::uint64_t pick(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}

// A history of one peer: runs of text typed in the arena, fed whole, piece by
// piece forward (typing) or back to front, at a cursor that mostly stays and
// sometimes jumps; deletes around the cursor and past the end; now and then
// a counter or Lamport gap, or a style anchor.
void play(BothRoads& roads, StrArena& arena, std::mt19937_64& rng, std::size_t steps) {
  static const std::vector<std::string> kWords = {"a", "bc", "déf", "ghij", "漢字", "k🙂l", "mnopq", "é"};
  Counter counter = 0;
  Lamport lamport = 0;
  std::uint64_t cursor = 0;
  for (std::size_t step = 0; step < steps; ++step) {
    const std::uint64_t len = roads.len();
    if (pick(rng, 0, 4) == 0) cursor = pick(rng, 0, len + 2);
    const std::uint64_t roll = pick(rng, 0, 9);
    if (roll < 5) {
      std::string run;
      for (std::uint64_t w = pick(rng, 1, 3); w > 0; --w) run += kWords[pick(rng, 0, kWords.size() - 1)];
      const StrArena::Allocated text = arena.alloc(run);
      const std::uint32_t chars = text.unicode_end - text.unicode_start;
      if (pick(rng, 0, 5) == 0) counter += static_cast<Counter>(pick(rng, 1, 2));
      if (pick(rng, 0, 5) == 0) lamport += static_cast<Lamport>(pick(rng, 1, 2));
      // Cut the run into pieces of whole characters.
      std::vector<std::uint32_t> cuts = {0, chars};
      if (chars > 1 && pick(rng, 0, 1) == 0) cuts.insert(cuts.begin() + 1, static_cast<std::uint32_t>(pick(rng, 1, chars - 1)));
      const bool back_to_front = pick(rng, 0, 2) == 0;
      for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const std::size_t i = back_to_front ? cuts.size() - 2 - k : k;
        const std::uint32_t from = cuts[i];
        const std::uint32_t to = cuts[i + 1];
        const std::uint32_t byte_from = arena.unicode_to_byte(text.unicode_start + from) - arena.unicode_to_byte(text.unicode_start);
        const std::uint32_t byte_to = arena.unicode_to_byte(text.unicode_start + to) - arena.unicode_to_byte(text.unicode_start);
        const StrArena::Allocated piece{text.slice.slice(byte_from, byte_to), text.unicode_start + from,
                                        text.unicode_start + to};
        roads.insert_text(cursor, piece, IdFull{7, lamport + from, counter + static_cast<Counter>(from)});
        if (!back_to_front) cursor += to - from;
      }
      if (back_to_front) cursor += chars;
      counter += static_cast<Counter>(chars);
      lamport += chars;
    } else if (roll < 9) {
      const std::uint64_t n = pick(rng, 1, 4);
      // Backspace, forward delete, or a range that may run past the end.
      const std::uint64_t kind = pick(rng, 0, 2);
      std::uint64_t at = cursor;
      if (kind == 0) at = cursor >= n ? cursor - n : 0;
      roads.remove(at, n);
      cursor = at;
      counter += static_cast<Counter>(n);
      lamport += static_cast<Lamport>(n);
    } else {
      auto style = std::make_shared<const StyleOp>(
          StyleOp{lamport, 7, counter, InternalString("m" + std::to_string(step)), SorvValue(), TextStyleInfo{}});
      roads.insert_anchor(cursor, StyleAnchor{style, pick(rng, 0, 1) == 0 ? AnchorType::Start : AnchorType::End});
      cursor += 1;
      counter += 1;
      lamport += 1;
    }
    if (cursor > roads.len() + 2) cursor = roads.len();
  }
}

TEST(LinearTextDiffTest, SeededHistoriesGiveTheRopesEdit) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    StrArena arena;
    BothRoads roads;
    // Short histories keep the rope under one node, where it joins exactly
    // as the span delta does; long ones reach across blocks and the finger.
    const bool short_history = seed % 3 != 0;
    play(roads, arena, rng, short_history ? pick(rng, 1, 4) : pick(rng, 50, 400));
    const RawTextDeltaRope rope = roads.rope();
    const RawTextDeltaRope linear = roads.linear();
    ASSERT_EQ(characters(linear), characters(rope));
    EXPECT_EQ(linear.len(), rope.len());
    EXPECT_EQ(linear.full_len(), rope.full_len());
    if (short_history) {
      EXPECT_EQ(debug_items(linear), debug_items(rope));
    } else {
      EXPECT_LE(text_items(linear), text_items(rope));
    }
  }
}

// Hundreds of blocks: a jump of the cursor lands farther from the last edit
// than a search walks, and the block is found through the block lengths' tree.
TEST(LinearTextDiffTest, LongHistoryJumpsAcrossManyBlocks) {
  std::mt19937_64 rng(2026);
  StrArena arena;
  BothRoads roads;
  play(roads, arena, rng, 12000);
  const RawTextDeltaRope rope = roads.rope();
  const RawTextDeltaRope linear = roads.linear();
  EXPECT_GT(text_items(linear), 4000u);
  ASSERT_EQ(characters(linear), characters(rope));
}

// The rest of a cut text item joins the item after it that continues it.
TEST(LinearTextDiffTest, RestOfACutItemJoinsTheNextItem) {
  StrArena arena;
  const StrArena::Allocated typed = arena.alloc("abcdef");
  const auto part = [&](std::uint32_t from, std::uint32_t to) {
    return StrArena::Allocated{typed.slice.slice(from, to), from, to};
  };
  const std::vector<std::string> want = {
      "Replace { value: Text(TextChunk { text: \"a\", unicode_len: 1, utf16_len: 1, id: IdFull { peer: 7, lamport: 0, "
      "counter: 0 } }), attr: (), delete: 0 }",
      "Replace { value: Text(TextChunk { text: \"cdef\", unicode_len: 4, utf16_len: 4, id: IdFull { peer: 7, lamport: 2, "
      "counter: 2 } }), attr: (), delete: 0 }"};
  BothRoads roads;
  // "abc" then "def" typed after an "X" that splits them, then "X" and "b" go.
  roads.insert_text(0, part(0, 3), IdFull{7, 0, 0});
  roads.insert_text(3, arena.alloc("X"), IdFull{8, 0, 0});
  roads.insert_text(4, part(3, 6), IdFull{7, 3, 3});
  roads.remove(3, 1);
  roads.remove(1, 1);
  EXPECT_EQ(debug_items(roads.linear()), want);
}

}  // namespace
}  // namespace velkor::docengine
