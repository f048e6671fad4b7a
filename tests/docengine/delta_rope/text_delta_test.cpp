// Text delta items and rope: Unicode lengths, splits, joins of shared and owned text,
// attribute maps, builders, and composition against a string model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "docengine/delta_rope/text_delta_rope.h"
#include "platform/base/internal_fault.h"
#include "rope_test_util.h"

namespace velkor::docengine::delta_rope_test {
namespace {

// The pair's key is const so that the list has the value type of a standard map and can be handed
// to SorvMap as it is.
TextMeta meta(std::initializer_list<std::pair<const std::string, SorvValue>> entries) { return TextMeta{SorvMap(entries)}; }
TextMeta bold() { return meta({{"bold", SorvValue::boolean(true)}}); }

DeltaText owned(std::string text) { return DeltaText::owned(std::move(text)); }

// One shared buffer; slice(a, b) covers its bytes [a, b).
struct Buffer {
  // The text is appended once and then only sliced, so two slices touch exactly when one ends at
  // the byte where the other starts. Offsets count bytes, not characters: "héllo" needs slice(0,
  // 6) to be whole.
  explicit Buffer(std::string_view text) { buffer.append(as_bytes(text)); }
  DeltaText slice(std::uint32_t from, std::uint32_t to) const { return DeltaText::shared(buffer.slice(from, to)); }
  SharedByteBuffer buffer;
};

// "abc" for a plain insert, "abc+4" with deletes, "abc{bold}" with attributes, "=3" for a retain.
std::string brief(const TextDeltaItem& item) {
  // Only the attribute keys are printed, not their values, so a test that cares about a value has
  // to compare with text_attrs_eq as well.
  std::string keys;
  for (const auto& [key, value] : item.attr().map) keys += (keys.empty() ? "" : ",") + key;
  const std::string attrs = keys.empty() ? "" : "{" + keys + "}";
  if (const auto* r = item.as_retain()) return "=" + std::to_string(r->len) + attrs;
  // An item that is not a retain is read as a replace. With empty text and a delete length of 4
  // the result is just "+4", the form of a pure delete.
  const auto& r = *item.as_replace();
  return std::string(r.value.as_str()) + (r.delete_len > 0 ? "+" + std::to_string(r.delete_len) : "") + attrs;
}

// Gives one string per stored item, so an expected list checks where items were joined or kept
// apart and not just the resulting text.
std::vector<std::string> shape(const TextDeltaRope& rope) {
  std::vector<std::string> out;
  for (const TextDeltaItem& item : items_of(rope)) out.push_back(brief(item));
  return out;
}

// data_len counts the inserted characters, while delta_len adds the deleted ones: a pure delete of
// 5 has 0 and 5. "é" takes two bytes and "😀" four, yet both count as 1.
TEST(TextDeltaItemTest, LengthsCountScalarValues) {
  EXPECT_EQ(TextDeltaItem::pure_delete(5).data_len(), 0u);
  EXPECT_EQ(TextDeltaItem::pure_delete(5).delta_len(), 5u);
  EXPECT_EQ(TextDeltaItem::replace(owned("ab")).data_len(), 2u);
  EXPECT_EQ(TextDeltaItem::replace(owned("ab")).delta_len(), 2u);
  EXPECT_EQ(TextDeltaItem::replace(owned("é")).data_len(), 1u);
  EXPECT_EQ(TextDeltaItem::replace(owned("😀")).data_len(), 1u);
  // 0xC3 opens a two-byte UTF-8 sequence but 0x28 is no continuation byte, so making the text must
  // fail.
  EXPECT_THROW(DeltaText::owned("\xC3\x28"), InternalFault);
  EXPECT_EQ(TextDeltaItem::replace(owned("a"), bold(), 2).debug_string(),
            "Replace { value: StringSlice { bytes: \"a\" }, attr: TextMeta({\"bold\": Bool(true)}), delete: 2 }");
}

// A split position runs over the text first and the deletes after it, so this item spans 3 + 4 = 7
// positions.
TEST(TextDeltaItemTest, SplitReplaceOfAbcDeletingFour) {
  const TextMeta a = meta({{"a", SorvValue::i64(1)}});
  struct Case {
    std::uint64_t at;
    std::string left;
    std::string right;
  };
  // At 1 the text is cut and the whole delete goes right. At 3 the left keeps all the text and the
  // right is the delete alone. At 5 the left also keeps 5 - 3 = 2 deletes and leaves 2. A right
  // half without text drops the attributes.
  for (const Case& c : {Case{1, "a{a}", "bc+4{a}"}, Case{3, "abc{a}", "+4"}, Case{5, "abc+2{a}", "+2"}}) {
    TextDeltaItem item = TextDeltaItem::replace(owned("abc"), a, 4);
    const TextDeltaItem right = item.split(c.at);
    EXPECT_EQ(brief(item), c.left) << c.at;
    EXPECT_EQ(brief(right), c.right) << c.at;
    // From position 3 on the right half holds no text, and it must have the same spare room as an
    // item made by pure_delete, so that a short owned insert can still join it.
    if (c.at >= 3) {
      EXPECT_EQ(right.as_replace()->value.capacity(), kDeleteTextCapacity);
    }
  }
  // The two caches add up to the whole item's.
  TextDeltaItem item = TextDeltaItem::replace(owned("abc"), a, 4);
  // Splitting at 5 gives "abc+2" and "+2". Their caches {3, 5} and {0, 2} sum to 3 inserted
  // characters and a full length of 7.
  const TextDeltaItem right = item.split(5);
  EXPECT_EQ(TextDeltaRope::Trait::leaf_cache(item), (TextDeltaRope::Len{3, 5}));
  EXPECT_EQ(TextDeltaRope::Trait::leaf_cache(right), (TextDeltaRope::Len{0, 2}));

  // Shared text is cut in place; owned text keeps its room on the left.
  const Buffer buf("héllo");
  // The cut is given in characters: 2 covers "hé", which is three of the six bytes, and so leaves
  // "llo".
  TextDeltaItem shared = TextDeltaItem::replace(buf.slice(0, 6));
  EXPECT_EQ(shared.split(2).as_replace()->value.as_str(), "llo");
  TextDeltaItem spacious = TextDeltaItem::pure_delete(1);
  // Inserting into a pure delete's empty text is how these tests get owned text with spare
  // capacity, since DeltaText::owned leaves no room to grow.
  ASSERT_TRUE(spacious.as_replace()->value.try_insert(0, owned("wörld")));
  const TextDeltaItem tail = spacious.split(2);
  EXPECT_EQ(spacious.as_replace()->value.capacity(), kDeleteTextCapacity);
  EXPECT_EQ(tail.as_replace()->value.as_str(), "rld");
  // The right part is given a buffer of exactly its three bytes, so only the left half can still
  // take text in place.
  EXPECT_EQ(tail.as_replace()->value.capacity(), 3u);
}

// can_merge needs equal attributes, and for text also that the join can be made in place: touching
// slices of one buffer, or owned text with enough room on the left.
TEST(TextDeltaItemTest, MergeRule) {
  const Buffer buf("abcdef");
  TextDeltaItem roomy = TextDeltaItem::pure_delete(1);
  ASSERT_TRUE(roomy.as_replace()->value.try_insert(0, owned("xy")));
  // A copy holds exactly its bytes, so copies never join in place.
  const TextDeltaItem copy = roomy;
  EXPECT_EQ(copy.as_replace()->value.capacity(), 2u);
  EXPECT_EQ(roomy.as_replace()->value.capacity(), kDeleteTextCapacity);
  struct Case {
    const char* name;
    TextDeltaItem left;
    TextDeltaItem right;
    bool merges;
  };
  // A plain array lets the roomy item be moved in, and the loop below reads by reference. Copying
  // it on the way would trim its capacity to two bytes and turn "owned with room" into a case that
  // does not merge.
  const Case cases[] = {
      {"touching slices", TextDeltaItem::replace(buf.slice(0, 2)), TextDeltaItem::replace(buf.slice(2, 4)), true},
      {"a byte apart", TextDeltaItem::replace(buf.slice(0, 2)), TextDeltaItem::replace(buf.slice(3, 4)), false},
      {"shared then owned", TextDeltaItem::replace(buf.slice(0, 2)), TextDeltaItem::replace(owned("c")), false},
      {"owned, no room", TextDeltaItem::replace(owned("ab")), TextDeltaItem::replace(owned("c")), false},
      {"owned with room", std::move(roomy), TextDeltaItem::replace(owned("c")), true},
      {"other attributes", TextDeltaItem::replace(buf.slice(0, 2), bold()), TextDeltaItem::replace(buf.slice(2, 4)),
       false},
      {"retains", TextDeltaItem::retain(1, bold()), TextDeltaItem::retain(2, bold()), true},
  };
  for (const Case& c : cases) EXPECT_EQ(TextDeltaItem::can_merge(c.left, c.right), c.merges) << c.name;

  // Merging joins the texts and adds the deletes: "ab" with 1 and "c" with 2 become "abc" with 3.
  TextDeltaItem left = TextDeltaItem::replace(buf.slice(0, 2), {}, 1);
  left.merge_right(TextDeltaItem::replace(buf.slice(2, 3), {}, 2));
  EXPECT_EQ(brief(left), "abc+3");
  TextDeltaItem gap = TextDeltaItem::replace(buf.slice(0, 2));
  // merge_right relies on can_merge holding. Bytes [0, 2) and [3, 4) leave byte 2 out, so the call
  // faults instead of joining them.
  EXPECT_THROW(gap.merge_right(TextDeltaItem::replace(buf.slice(3, 4))), InternalFault);

  // Putting text in front: shared slices join, owned text grows.
  DeltaText tail = buf.slice(3, 6);
  text_slice_prepend(tail, buf.slice(1, 3));
  EXPECT_EQ(tail.as_str(), "bcdef");
  DeltaText text = owned("cd");
  text_slice_prepend(text, owned("ab"));
  EXPECT_EQ(text.as_str(), "abcd");
  EXPECT_EQ(text.unicode_len(), 4u);
  // Unlike a merge, prepending may reallocate owned text, and the new buffer has exactly the four
  // bytes needed.
  EXPECT_EQ(text.capacity(), 4u);
  DeltaText mixed = owned("c");
  // Shared and owned text cannot be joined by prepending either, so mixing the kinds is a fault.
  EXPECT_THROW(text_slice_prepend(mixed, buf.slice(0, 1)), InternalFault);
}

// On a key held by both maps the second argument's value wins, and keys it lacks are left as they
// are, so "bold" turns true while "italic" stays.
TEST(TextMetaTest, EqualityCloneAndMerge) {
  TextMeta into = meta({{"bold", SorvValue::boolean(false)}, {"italic", SorvValue::boolean(true)}});
  text_attrs_merge(into, bold());
  EXPECT_TRUE(text_attrs_eq(into, meta({{"bold", SorvValue::boolean(true)}, {"italic", SorvValue::boolean(true)}})));
  // A null value is stored like other values and does not remove the key, which is why the map
  // grows to three entries.
  text_attrs_merge(into, meta({{"link", SorvValue::null()}}));
  EXPECT_EQ(into.map.size(), 3u);
  EXPECT_TRUE(into.map.at("link").is_null());
  // Equality looks at the value's type too: boolean true and integer 1 differ under the same key.
  EXPECT_FALSE(text_attrs_eq(bold(), meta({{"bold", SorvValue::i64(1)}})));
  EXPECT_FALSE(text_attrs_eq(bold(), TextMeta{}));
  EXPECT_TRUE(text_attrs_eq(text_attrs_clone(into), into));
}

TEST(TextDeltaRopeTest, Builders) {
  const Buffer buf("abcdef");
  TextDeltaRope rope;
  // Pushes of length zero must leave no item behind, whichever builder they come through.
  rope.push_retain(0).push_delete(0).push_insert(owned("")).push_item(TextDeltaItem::pure_delete(0));
  EXPECT_TRUE(rope.is_empty());

  // [0, 2) and [2, 3) touch and become one item. The later [4, 5) skips byte 3, so it has to stay
  // separate.
  rope.push_insert(buf.slice(0, 2)).push_insert(buf.slice(2, 3));
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"abc"}));
  rope.push_insert(buf.slice(4, 5));
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"abc", "e"}));

  // A short owned insert joins the room of a pure delete.
  TextDeltaRope del;
  del.push_delete(3).push_insert(owned("hi"));
  EXPECT_EQ(shape(del), (std::vector<std::string>{"hi+3"}));
  del.push_insert(owned("!"));
  EXPECT_EQ(shape(del), (std::vector<std::string>{"hi!+3"}));

  TextDeltaRope grow;
  // A delete joins the replace before it even when that text has no spare room, because only the
  // delete length changes. After a retain there is no replace to join, so "+1" stands alone.
  grow.push_insert(owned("ab")).push_delete(3).push_retain(2).push_delete(1);
  EXPECT_EQ(shape(grow), (std::vector<std::string>{"ab+3", "=2", "+1"}));

  // push_item follows the same merge rule as the other builders. The slices "b" and "c" touch, but
  // "c" has no attributes and so starts a new item.
  TextDeltaRope items;
  items.push_item(TextDeltaItem::retain(2)).push_item(TextDeltaItem::retain(1));
  items.push_item(TextDeltaItem::replace(buf.slice(0, 1), bold(), 1));
  items.push_item(TextDeltaItem::replace(buf.slice(1, 2), bold(), 2));
  items.push_item(TextDeltaItem::replace(buf.slice(2, 3), {}, 0));
  EXPECT_EQ(shape(items), (std::vector<std::string>{"=3", "ab+3{bold}", "c"}));
  expect_consistent(items);
}

// chop removes a trailing retain only if it has no attributes. The "=5" in the middle must stay
// because it places what follows, and "=2{bold}" must stay because it changes the text it covers.
TEST(TextDeltaRopeTest, Chop) {
  TextDeltaRope rope;
  rope.push_insert(owned("x")).push_retain(5).push_retain(2, bold()).push_retain(2);
  rope.chop();
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"x", "=5", "=2{bold}"}));
  TextDeltaRope plain;
  plain.push_insert(owned("x")).push_retain(5);
  plain.chop();
  EXPECT_EQ(shape(plain), (std::vector<std::string>{"x"}));
  TextDeltaRope only;
  only.push_retain(3);
  only.chop();
  EXPECT_TRUE(only.is_empty());
}

// Deleting text that the rope itself inserted removes it outright: no delete length is left over,
// since the source never held those characters.
TEST(TextDeltaRopeTest, DeleteInsideOneInsert) {
  // Owned text keeps its room on the left, so the two ends join again.
  TextDeltaRope rope;
  // Removing the 3 characters from index 1 takes "bcd". The index stays at 1 because it moves only
  // past inserted text, and none was given.
  rope.push_insert(owned("abcde"));
  std::uint64_t index = 1;
  rope.compose_replace(DeltaText(), {}, 3, index);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"ae"}));
  EXPECT_EQ(index, 1u);

  // Slices of a shared buffer that no longer touch stay apart.
  const Buffer buf("abcde");
  TextDeltaRope shared;
  shared.push_insert(buf.slice(0, 5));
  TextDeltaRope del;
  del.push_retain(1).push_delete(3);
  // Bytes 0 and 4 of the buffer remain. Joining them would need a slice that also covers the
  // deleted bytes.
  shared.compose(del);
  EXPECT_EQ(shape(shared), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(shared.full_len(), 2u);
}

TEST(TextDeltaRopeTest, ComposeAttributes) {
  TextDeltaRope rope;
  rope.push_insert(owned("abc"), meta({{"bold", SorvValue::boolean(false)}, {"italic", SorvValue::boolean(true)}}));
  TextDeltaRope style;
  // The styled retain of 4 starts at character 1 of "abc", so it covers "bc" and runs 2 past the
  // end. Those 2 become a new retain that carries the style to the source.
  style.push_retain(1).push_retain(4, bold());
  rope.compose(style);
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"a{bold,italic}", "bc{bold,italic}", "=2{bold}"}));
  // shape shows the same keys on "a" and "bc", so the values are compared here: "bold" turns true
  // only on the part the styled retain covered.
  const auto parts = items_of(rope);
  EXPECT_TRUE(text_attrs_eq(parts[1].attr(),
                            meta({{"bold", SorvValue::boolean(true)}, {"italic", SorvValue::boolean(true)}})));
  EXPECT_TRUE(text_attrs_eq(parts[0].attr(),
                            meta({{"bold", SorvValue::boolean(false)}, {"italic", SorvValue::boolean(true)}})));

  // Composing a zero-length retain must change nothing, even when it has attributes. The debug
  // forms are compared because they show attribute values as well as keys.
  TextDeltaRope before = rope.clone();
  TextDeltaRope nothing;
  nothing.push_item(TextDeltaItem::retain(0, bold()));
  rope.compose(nothing);
  EXPECT_EQ(debug_items(rope), debug_items(before));
}

TEST(TextDeltaRopeTest, ComposeIntoEmptyRopeClones) {
  const Buffer buf("abc");
  TextDeltaRope other;
  // The trailing plain retain must survive: composing into an empty rope copies the items and does
  // not chop them.
  other.push_retain(2, bold()).push_insert(buf.slice(0, 2)).push_delete(3).push_retain(4);
  TextDeltaRope rope;
  rope.compose(other);
  EXPECT_EQ(debug_items(rope), debug_items(other));
  EXPECT_EQ(shape(rope), (std::vector<std::string>{"=2{bold}", "ab+3", "=4"}));
}

TEST(TextDeltaRopeTest, InsertIntoInsert) {
  // In place where the owned text has room.
  TextDeltaRope roomy;
  // "abcd" goes into the spare room of the pure delete, which gives "abcd+2" with owned text that
  // can still take "XY" in its middle.
  roomy.push_delete(2).push_insert(owned("abcd"));
  TextDeltaRope add;
  add.push_retain(2).push_insert(owned("XY"));
  roomy.compose(add);
  EXPECT_EQ(shape(roomy), (std::vector<std::string>{"abXYcd+2"}));

  // Cut around the new text otherwise.
  const Buffer buf("abcd");
  TextDeltaRope shared;
  shared.push_insert(buf.slice(0, 4), bold());
  TextDeltaRope add_bold;
  add_bold.push_retain(2).push_insert(owned("XY"), bold());
  shared.compose(add_bold);
  // The attributes are equal throughout, yet three items remain, because owned "XY" cannot join
  // the shared slices on either side.
  EXPECT_EQ(shape(shared), (std::vector<std::string>{"ab{bold}", "XY{bold}", "cd{bold}"}));

  // A delete that starts at the end adds to a trailing pure delete.
  TextDeltaRope tail;
  // A pure delete has no data length, so the rope ends at index 2 although its full length is 3.
  tail.push_retain(2).push_delete(1);
  std::uint64_t index = 2;
  // The deletes reach past what the rope covers and are added up: 1 + 3 = 4. With no text to
  // style, the bold attributes are dropped.
  tail.compose_replace(DeltaText(), bold(), 3, index);
  EXPECT_EQ(shape(tail), (std::vector<std::string>{"=2", "+4"}));
  // Past the end: padded first.
  index = 5;
  tail.compose_replace(owned("z"), {}, 1, index);
  EXPECT_EQ(shape(tail), (std::vector<std::string>{"=2", "+4", "=3", "z+1"}));
  EXPECT_EQ(index, 6u);
  EXPECT_EQ(tail.len(), 6u);
}

// --- composition against a model: characters with the attributes that reached them

struct Char {
  std::string text;
  SorvMap attrs;
  friend bool operator==(const Char&, const Char&) = default;
};

std::vector<std::string> chars_of(std::string_view text) {
  std::vector<std::string> out;
  for (const char c : text) {
    // UTF-8 continuation bytes have 10 as their top two bits and are added to the character before
    // them. "é" is C3 A9: C3 opens an entry and A9 joins it. The text must therefore not begin
    // with a continuation byte.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      out.back() += c;
    } else {
      out.emplace_back(1, c);
    }
  }
  return out;
}

// Works character by character and uses none of the rope's own composition, so that it can serve
// as the independent answer.
std::vector<Char> apply_text(const TextDeltaRope& delta, const std::vector<Char>& source) {
  std::vector<Char> out;
  std::size_t at = 0;
  for (const TextDeltaItem& item : items_of(delta)) {
    if (const auto* r = item.as_retain()) {
      for (std::uint64_t i = 0; i < r->len; ++i) {
        // at() throws when a retain reaches past the source, just as the check below does for
        // deletes, so a delta that does not fit its source cannot pass unseen.
        Char c = source.at(at++);
        // Attributes of the retain replace those already on the character, and a null is stored as
        // a value, which matches text_attrs_merge.
        for (const auto& [key, value] : r->attr.map) c.attrs.insert_or_assign(key, value);
        out.push_back(c);
      }
      continue;
    }
    const auto& r = *item.as_replace();
    // Inserted characters take only the item's own attributes and inherit none from their
    // neighbours.
    for (std::string& c : chars_of(r.value.as_str())) out.push_back({std::move(c), r.attr.map});
    at += r.delete_len;
    if (at > source.size()) throw std::runtime_error("delete past the source");
  }
  while (at < source.size()) out.push_back(source[at++]);
  return out;
}

struct Typist {
  Typist() {
    const std::string alphabet[] = {"a", "b", "é", "😀", "x", "ñ", "z"};
    std::string text;
    // i * 7 is a multiple of 7, so i / 5 alone picks the letter: five "a", five "b", five "é" and
    // so on.
    for (int i = 0; i < 20000; ++i) text += alphabet[(i * 7 + i / 5) % 7];
    buffer.append(as_bytes(text));
    starts.push_back(0);
    for (std::size_t i = 1; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(static_cast<std::uint32_t>(i));
    }
    // The end of the text closes the list, so character i spans starts[i] to starts[i + 1], the
    // last one included. The first "é" is character 10 at byte 10, and character 11 starts at byte
    // 12.
    starts.push_back(static_cast<std::uint32_t>(text.size()));
  }
  // The next n characters of the buffer; often right after the last ones.
  DeltaText next(std::mt19937_64& rng, std::size_t n) {
    // One call in three skips 1 to 3 characters, so its slice does not touch the last one. The
    // other calls continue where the last slice ended, which gives slices that can merge.
    if (pick(rng, 0, 2) == 0) at += pick(rng, 1, 3);
    const std::uint32_t from = starts.at(at);
    at += n;
    // The checked at() throws if a test uses up the buffer's characters. With n = 0 both ends are
    // equal and the slice is empty.
    return DeltaText::shared(buffer.slice(from, starts.at(at)));
  }
  SharedByteBuffer buffer;
  std::vector<std::uint32_t> starts;
  std::size_t at = 0;
};

// With two keys and two values for each, neighbouring items often get equal attributes, so both
// the merging and the separating paths are reached.
TextMeta random_meta(std::mt19937_64& rng) {
  TextMeta m;
  if (pick(rng, 0, 2) == 0) m.map.emplace("bold", pick(rng, 0, 1) == 0 ? SorvValue::boolean(true) : SorvValue::null());
  if (pick(rng, 0, 3) == 0) m.map.emplace("size", SorvValue::i64(static_cast<std::int64_t>(pick(rng, 1, 2))));
  return m;
}

DeltaText random_owned(std::mt19937_64& rng, std::size_t n) {
  const std::string alphabet[] = {"P", "Q", "ü", "🙂"};
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += alphabet[pick(rng, 0, 3)];
  return DeltaText::owned(text);
}

TextDeltaRope random_text_delta(std::mt19937_64& rng, Typist& typist, std::uint64_t source_len,
                                std::uint64_t max_steps) {
  TextDeltaRope d;
  // Counts the source characters not yet retained or deleted. Those steps draw at most this many
  // and subtract them, so the delta never reaches past its source. Inserts leave it alone.
  std::uint64_t left = source_len;
  const std::uint64_t steps = pick(rng, 0, max_steps);
  for (std::uint64_t s = 0; s < steps; ++s) {
    switch (pick(rng, 0, 4)) {
      case 0: {
        const std::uint64_t n = pick(rng, 0, std::min<std::uint64_t>(left, 10));
        d.push_retain(n, random_meta(rng));
        left -= n;
        break;
      }
      case 1: {
        const std::uint64_t n = pick(rng, 0, std::min<std::uint64_t>(left, 5));
        d.push_delete(n);
        left -= n;
        break;
      }
      case 2: {
        const std::uint64_t del = pick(rng, 0, std::min<std::uint64_t>(left, 3));
        d.push_item(TextDeltaItem::replace(random_owned(rng, pick(rng, 0, 3)), random_meta(rng), del));
        left -= del;
        break;
      }
      // Draws 3 and 4 both land here, so two steps in five are plain inserts, split evenly between
      // shared and owned text. Lengths may be 0, which also covers empty pushes.
      default:
        d.push_insert(pick(rng, 0, 1) == 0 ? typist.next(rng, pick(rng, 0, 5)) : random_owned(rng, pick(rng, 0, 4)),
                      pick(rng, 0, 1) == 0 ? TextMeta{} : random_meta(rng));
    }
  }
  if (pick(rng, 0, 4) == 0) d.chop();
  return d;
}

// The property under test: applying the composed rope to the source gives the same characters and
// attributes as applying the deltas one after another.
TEST(TextDeltaRopeTest, ComposeMatchesApplyingInTurn) {
  std::mt19937_64 rng(5151);
  struct Size {
    int rounds;
    std::uint64_t source;
    std::uint64_t steps;
  };
  // Many rounds of up to 8 steps cover the edge cases at short lengths, while a few rounds of up
  // to 120 steps give ropes with many items.
  for (const Size size : {Size{300, 30, 8}, Size{10, 300, 120}}) {
    for (int round = 0; round < size.rounds; ++round) {
      // One typist serves the whole round, so slices from different deltas share a buffer and can
      // touch once they are composed.
      Typist typist;
      std::vector<Char> source;
      const std::uint64_t n = pick(rng, 0, size.source);
      // This character is in neither alphabet, so in a failed comparison source text can be told
      // from inserted text.
      for (std::uint64_t i = 0; i < n; ++i) source.push_back({"·", {}});
      TextDeltaRope composed = random_text_delta(rng, typist, source.size(), size.steps);
      std::vector<Char> expected = apply_text(composed, source);
      const int followers = static_cast<int>(pick(rng, 1, 6));
      for (int f = 0; f < followers; ++f) {
        // A follower is written for the text as it stands after the earlier deltas, so its length
        // limit is expected.size() and not the source's.
        const TextDeltaRope next = random_text_delta(rng, typist, expected.size(), size.steps);
        expected = apply_text(next, expected);
        composed.compose(next);
        // expect_consistent reports by throwing, so it is wrapped here to fail with the round
        // number.
        ASSERT_NO_THROW(expect_consistent(composed)) << "round " << round;
        ASSERT_EQ(apply_text(composed, source), expected) << "round " << round << " step " << f;
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine::delta_rope_test
