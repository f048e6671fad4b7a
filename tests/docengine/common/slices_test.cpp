/*
 * Checks three layers of shared text storage. A SharedByteBuffer grows by appending and hands out
 * BytesSlice views of its block; a StringSlice holds either such a view or a string of its own,
 * and is addressed by character rather than by byte. Slices keep their block readable after the
 * buffer has moved on to a new one. Broken range, merge and split rules raise faults, whose
 * messages are read through fault_text.
 */
#include <gtest/gtest.h>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/string_slice.h"
#include "platform/base/internal_fault.h"
#include "support/fault_text.h"

namespace velkor::docengine {
namespace {

using test_support::fault_text;

TEST(SharedByteBuffer, GrowthPolicy) {
  SharedByteBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.append(as_bytes("a"));
  EXPECT_EQ(buffer.capacity(), 32u);
  // 1 + 31 bytes fill the 32 exactly, so growth waits for the next byte.
  buffer.append(as_bytes(std::string(31, 'b')));
  EXPECT_EQ(buffer.capacity(), 32u);
  buffer.append(as_bytes("c"));
  EXPECT_EQ(buffer.capacity(), 64u);
  buffer.append(as_bytes(std::string(200, 'd')));  // 64 → 128 → 256
  EXPECT_EQ(buffer.capacity(), 256u);
  EXPECT_EQ(buffer.len(), 233u);
  SharedByteBuffer small(16);
  small.reserve(17);
  EXPECT_EQ(small.capacity(), 32u);  // twice 16 is below 34
  SharedByteBuffer seventeen(17);
  seventeen.reserve(18);
  // Capacity doubles from its present value and is not rounded to a power of two: 17 becomes 34,
  // not 32.
  EXPECT_EQ(seventeen.capacity(), 34u);
}

TEST(BytesSlice, SlicesSurviveGrowth) {
  SharedByteBuffer buffer;
  buffer.append(as_bytes("hello"));
  BytesSlice hello = buffer.slice(0, 5);
  buffer.append(as_bytes(std::string(100, 'x')));  // moves to a new block
  // The old slice still reads the block it was cut from, although the buffer no longer uses it. A
  // slice taken now has equal bytes but lies in the new block, so equality and same_block give
  // different answers.
  EXPECT_EQ(hello.as_text(), "hello");
  BytesSlice copied = buffer.slice(0, 5);
  EXPECT_EQ(copied, hello);
  EXPECT_FALSE(copied.same_block(hello));
  EXPECT_EQ(hello.debug_string(), "BytesSlice { data: [104, 101, 108, 108, 111], start: 0, end: 5 }");
}

TEST(BytesSlice, SubSlicesAndMerge) {
  BytesSlice all = BytesSlice::copy_from(as_bytes("abcdef"));
  BytesSlice left = all.slice(0, 2);
  BytesSlice right = all.slice(2, 6);
  // Positions are relative to the slice, not the block: right covers bytes 2 to 6, so its 1 to 3
  // are the block's 3 to 5.
  EXPECT_EQ(right.slice(1, 3).as_text(), "de");
  // Merging works in one direction: the argument must begin where this slice ends, here at 2. The
  // merge then only moves left's end to 6.
  EXPECT_TRUE(left.can_merge(right));
  EXPECT_FALSE(right.can_merge(left));
  left.merge(right);
  EXPECT_EQ(left.as_text(), "abcdef");
  EXPECT_EQ(left.start(), 0u);
  EXPECT_EQ(left.end(), 6u);

  // Touching slices of different blocks (same bytes) do not merge.
  BytesSlice other = BytesSlice::copy_from(as_bytes("abcdef"));
  BytesSlice a = all.slice(0, 3);
  BytesSlice b = other.slice(3, 6);
  EXPECT_FALSE(a.can_merge(b));
  EXPECT_EQ(fault_text([&] { a.merge(b); }), "called `Result::unwrap()` on an `Err` value: MergeFailed");
}

TEST(BytesSlice, RangeAssertions) {
  BytesSlice s = BytesSlice::copy_from(as_bytes("abc"));
  EXPECT_EQ(fault_text([&] { (void)s.slice(2, 1); }), "assertion failed: start <= end");
  EXPECT_EQ(fault_text([&] { (void)s.slice(0, 4); }), "assertion failed: end <= max_len");
  SharedByteBuffer buffer(8);
  EXPECT_EQ(fault_text([&] { (void)buffer.slice(0, 9); }), "assertion failed: end <= max_len");
  EXPECT_EQ(fault_text([&] { (void)buffer.slice(3, 2); }), "assertion failed: start <= end");
  // A slice made by default has no bytes, yet can still be asked for them.
  EXPECT_TRUE(BytesSlice().empty());
  EXPECT_TRUE(BytesSlice().bytes().empty());
}

TEST(StringSlice, CountsAndSplit) {
  // "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes)
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  StringSlice shared = StringSlice::from_bytes_slice(BytesSlice::copy_from(as_bytes(text)));
  EXPECT_EQ(shared.unicode_len(), 4u);
  // The emoji lies above U+FFFF and takes two UTF-16 units, the other three characters one each: 3
  // + 2 = 5.
  EXPECT_EQ(shared.utf16_len(), 5u);
  // The split position counts characters: 2 means byte 3, after the one-byte a and the two-byte é.
  // The slice keeps the front and returns the rest, still in the shared form.
  StringSlice tail = shared.split(2);
  EXPECT_EQ(shared.as_str(), "a\xC3\xA9");
  EXPECT_EQ(tail.as_str(), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_FALSE(tail.is_owned());
  // Splitting at the character count leaves an empty slice at the old end.
  StringSlice empty = tail.split(2);
  EXPECT_EQ(empty.as_str(), "");
  EXPECT_EQ(tail.unicode_len(), 2u);
  // tail holds two characters, so position 2 is the last one allowed.
  EXPECT_EQ(fault_text([&] { (void)tail.split(3); }), "character position past the end of the text");

  StringSlice owned(text);
  // Character 3 is byte 1 + 2 + 3 = 6. Splitting an owned string gives a tail that is owned as
  // well.
  StringSlice owned_tail = owned.split(3);
  EXPECT_TRUE(owned_tail.is_owned());
  EXPECT_EQ(owned.as_str(), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(owned_tail.as_str(), "\xF0\x9F\x98\x80");
}

TEST(StringSlice, InvalidUtf8IsAFault) {
  // 0xC3 opens a two-byte character, but 0x28 is not a continuation byte, so the check happens
  // when the slice is made.
  EXPECT_THROW((void)StringSlice::from_bytes_slice(BytesSlice::copy_from(Bytes{0xC3, 0x28})), InternalFault);
}

TEST(StringSlice, TryInsert) {
  std::string spacious = "ac";
  // try_insert needs spare capacity in the owned string. The reserve provides it, and moving the
  // string in passes that room along, which a copy need not do.
  spacious.reserve(64);
  StringSlice owned(std::move(spacious));
  auto inserted = owned.try_insert(1, StringSlice(std::string("b")));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(owned.as_str(), "abc");

  // No spare room: handed back unchanged.
  std::string tight = "xy";
  tight.shrink_to_fit();
  StringSlice full(tight);
  // 100 bytes exceed whatever small capacity the two-character string has. The error carries the
  // text back, so the caller still has it to place elsewhere.
  auto refused = full.try_insert(1, StringSlice(std::string(100, 'z')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().as_str(), std::string(100, 'z'));
  EXPECT_EQ(full.as_str(), "xy");

  // The shared form never takes an insertion.
  StringSlice shared = StringSlice::from_bytes_slice(BytesSlice::copy_from(as_bytes("ab")));
  auto handed_back = shared.try_insert(0, StringSlice(std::string("q")));
  ASSERT_FALSE(handed_back.has_value());
  EXPECT_EQ(handed_back.error().as_str(), "q");
  EXPECT_EQ(shared.as_str(), "ab");
}

TEST(StringSlice, DebugForm) {
  // Quotes inside the text are escaped, and the owned and shared forms print alike.
  EXPECT_EQ(StringSlice(std::string("hi \"x\"")).debug_string(), "StringSlice { bytes: \"hi \\\"x\\\"\" }");
  EXPECT_EQ(StringSlice::from_bytes_slice(BytesSlice::copy_from(as_bytes("ab"))).debug_string(),
            "StringSlice { bytes: \"ab\" }");
}

}  // namespace
}  // namespace velkor::docengine
