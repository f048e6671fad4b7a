// The text handler against a plain string of code points: random inserts
// and deletes in every index kind, commits at random points, and the
// stored changes replayed into a fresh text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "docengine/doc/doc_fixture.h"
#include "support/utf8_of.h"

namespace velkor::docengine {
namespace {

using testing::DocFixture;
using testing::stored_changes;
using test_support::utf8_of;

// The Event kind is counted like Unicode here, one unit per code point. U+1F600, for example,
// takes 4 units in Bytes, 2 in Utf16 and 1 in the other two.
std::uint64_t units_of(char32_t c, IndexKind kind) {
  if (kind == IndexKind::Bytes) return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (kind == IndexKind::Utf16) return c < 0x10000 ? 1 : 2;
  return 1;
}

// The position of the first `chars` code points, counted in `kind`.
std::uint64_t position_of(const std::u32string& text, std::size_t chars, IndexKind kind) {
  // `chars` may equal the text's length, which gives the end position, but must not exceed it. For
  // "aé" and 2 characters the result is 3 in Bytes and 2 in Utf16.
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < chars; ++i) pos += units_of(text[i], kind);
  return pos;
}

// Applies each accepted edit to the document's text and to a plain string, then compares the two.
// The generator is seeded, so a failing seed repeats the same sequence of edits.
class TextModel {
 public:
  explicit TextModel(std::uint64_t seed) : rng_(seed) {}

  void run(int steps) {
    const TextHandler text = fixture_.text();
    // Commits far apart are stored as changes of their own.
    fixture_.doc.config().record_timestamps->store(true);
    for (int step = 0; step < steps; ++step) {
      const IndexKind kind = kKinds[pick(4)];
      // An empty text can only be inserted into. Otherwise two steps in three insert, so the text
      // tends to grow.
      if (model_.empty() || pick(3) != 0) {
        insert(text, kind);
      } else {
        remove(text, kind);
      }
      // About one step in ten commits, after a clock advance of either 1 or 5000 seconds. The long
      // gaps are what lets the check for more than one stored change succeed.
      if (pick(10) == 0) {
        fixture_.clock->advance_secs(pick(2) == 0 ? 1 : 5000);
        fixture_.doc.commit();
      }
      check_lengths_and_conversions(text);
      // An ASSERT in a helper leaves only that helper. Without this stop, the loop would go on
      // after text and model have diverged and bury the first failure under later ones.
      if (::testing::Test::HasFailure()) return;
    }
    // Commits the edits made since the last random commit before the stored changes are read and
    // replayed.
    fixture_.doc.commit();
    EXPECT_EQ(text.to_string(), utf8_of(model_));
    EXPECT_GT(stored_changes(fixture_.doc).size(), 1U);
    EXPECT_EQ(replayed(), utf8_of(model_));
  }

 private:
  static constexpr IndexKind kKinds[] = {IndexKind::Bytes, IndexKind::Unicode, IndexKind::Utf16, IndexKind::Event};

  // Yields 0 to bound - 1. The bound must not be zero, which is why callers pass size() + 1 or
  // test for an empty model first.
  std::size_t pick(std::size_t bound) { return static_cast<std::size_t>(rng_() % bound); }

  // Each UTF-8 width from one to four bytes is equally likely, so byte, UTF-16 and Unicode
  // positions soon drift apart.
  char32_t random_char() {
    switch (pick(4)) {
      case 0: return static_cast<char32_t>(U'a' + pick(26));
      case 1: return static_cast<char32_t>(0xE0 + pick(0x20));     // two bytes
      case 2: return static_cast<char32_t>(0x4E00 + pick(0x100));  // three bytes
      default: return static_cast<char32_t>(0x1F600 + pick(0x40));  // four bytes, a surrogate pair
    }
  }

  // A position inside a character of `kind`, when the text has one.
  std::optional<std::uint64_t> inside_a_character(IndexKind kind) {
    // Eight random probes, so a text with few wide characters may still yield nothing, and the
    // caller then skips its check. Adding 1 to a character's start lands inside it because it is
    // at least two units wide.
    for (std::size_t tries = 0; tries < 8 && !model_.empty(); ++tries) {
      const std::size_t at = pick(model_.size());
      if (units_of(model_[at], kind) > 1) return position_of(model_, at, kind) + 1;
    }
    return std::nullopt;
  }

  void insert(const TextHandler& text, IndexKind kind) {
    std::u32string inserted;
    for (std::size_t n = 1 + pick(3); n > 0; --n) inserted += random_char();
    const std::string bytes = utf8_of(inserted);
    if (pick(8) == 0) {  // a refused position leaves the text alone
      // The end itself is a valid insertion point, so the refused position starts one unit beyond
      // it.
      const std::uint64_t past = position_of(model_, model_.size(), kind) + 1 + pick(3);
      const auto refused = text.insert(past, bytes, kind);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), SorvError::Kind::OutOfBound);
      // Only these two kinds have positions that fall inside a code point, and each reports its
      // own error kind.
      if (kind == IndexKind::Bytes || kind == IndexKind::Utf16) {
        if (const auto inside = inside_a_character(kind)) {
          const auto split = text.insert(*inside, bytes, kind);
          ASSERT_FALSE(split.has_value());
          EXPECT_EQ(split.error().kind(), kind == IndexKind::Bytes ? SorvError::Kind::UTF8InUnicodeCodePoint
                                                                    : SorvError::Kind::UTF16InUnicodeCodePoint);
        }
      }
      // The model is left unchanged, so the length checks at the end of the step would show a
      // refused insert that altered the text.
      return;
    }
    const std::size_t at = pick(model_.size() + 1);
    const auto inserted_ok = text.insert(position_of(model_, at, kind), bytes, kind);
    ASSERT_TRUE(inserted_ok.has_value()) << inserted_ok.error().display();
    model_.insert(at, inserted);
  }

  void remove(const TextHandler& text, IndexKind kind) {
    const std::size_t at = pick(model_.size() + 1);
    // Removes 0 to 6 characters, fewer near the end, so deletes of length zero are tried too.
    const std::size_t count = pick(std::min<std::size_t>(model_.size() - at, 6) + 1);
    const std::uint64_t pos = position_of(model_, at, kind);
    // The length is a difference of two positions in the same kind. Deleting one four-byte
    // character is a length of 4 in Bytes and 2 in Utf16.
    const std::uint64_t len = position_of(model_, at + count, kind) - pos;
    if (pick(8) == 0) {
      // Reaches exactly one unit past the end of the text from a valid start.
      const auto refused = text.delete_text(pos, position_of(model_, model_.size(), kind) - pos + 1, kind);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), SorvError::Kind::OutOfBound);
      return;
    }
    const auto deleted = text.delete_text(pos, len, kind);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    model_.erase(at, count);
  }

  void check_lengths_and_conversions(const TextHandler& text) {
    EXPECT_EQ(text.len_unicode(), model_.size());
    EXPECT_EQ(text.len_utf8(), position_of(model_, model_.size(), IndexKind::Bytes));
    EXPECT_EQ(text.len_utf16(), position_of(model_, model_.size(), IndexKind::Utf16));
    // One random character boundary per step, end included, is converted between all sixteen pairs
    // of kinds.
    const std::size_t at = pick(model_.size() + 1);
    for (const IndexKind from : kKinds) {
      for (const IndexKind to : kKinds) {
        EXPECT_EQ(text.convert_pos(position_of(model_, at, from), from, to), position_of(model_, at, to));
      }
    }
  }

  // The stored changes applied one op after another to an empty text.
  std::string replayed() const {
    RichtextState state(ContainerIdx::from_parts(ContainerType::kText, 0),
                        std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles()));
    for (const Change& change : stored_changes(fixture_.doc)) {
      for (const Op& op : change.ops) {
        // An op's Lamport lies as far from its change's Lamport as its counter does from the
        // change's first counter. In a change starting at counter 10 and Lamport 20, the op at
        // counter 13 gets Lamport 23.
        const Counter offset = op.counter - change.id.counter;
        state.apply_local_op(IdFull{change.peer(), change.lamport + static_cast<Lamport>(offset), op.counter},
                             *op.content.list());
      }
    }
    return state.to_string();
  }

  DocFixture fixture_;
  std::mt19937_64 rng_;
  // The expected text with one element per code point, so an index into it is a Unicode position.
  std::u32string model_;
};

TEST(TextHandlerModel, AgreesWithACodePointStringAndReplaysFromItsStoredChanges) {
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE(seed);
    TextModel(seed).run(500);
  }
}

}  // namespace
}  // namespace velkor::docengine
