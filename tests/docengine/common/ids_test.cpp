/*
 * Checks the identifier types: their text, their twelve-byte form, their compact forms, and the
 * ordering and hashing of ID. An ID pairs a peer with a signed counter, an IdLp a peer with an
 * unsigned lamport. Bad input takes two routes: id_from_bytes and try_compact return an error the
 * caller can inspect, while compact, inc and slice throw InternalFault, whose exact message is
 * checked too.
 */
#include "docengine/common/ids.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "docengine/common/id_bytes.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using Bytes12 = std::array<std::uint8_t, 12>;

// The counter or lamport is printed before the peer, the reverse of the constructor's argument
// order: ID(12, 3) reads 3@12. The L keeps a lamport from being read as a counter.
TEST(Ids, TextForms) {
  EXPECT_EQ(ID(12, 3).to_string(), "3@12");
  EXPECT_EQ(ID(12, -1).to_string(), "-1@12");
  EXPECT_EQ(ID(12, -1).debug_string(), "-1@12");
  EXPECT_EQ(IdLp(12, 7).to_string(), "L7@12");
  EXPECT_EQ(IdLp(12, 0).to_string(), "L0@12");
  EXPECT_EQ(IdFull(1, 2, 3).debug_string(), "IdFull { peer: 1, lamport: 2, counter: 3 }");
  EXPECT_EQ(TreeID(7, 3).debug_string(), "TreeID { peer: 7, counter: 3 }");
  EXPECT_EQ(CounterSpan(3, 7).debug_string(), "3~7");
  EXPECT_EQ(IdSpan(1, CounterSpan(3, 7)).debug_string(), "IdSpan { peer: 1, counter: 3~7 }");
}

TEST(Ids, TwelveByteForm) {
  // Eight bytes of peer, then four of counter, both with the highest byte first. The counter is
  // stored in two's complement, so -1 becomes four 0xFF bytes.
  const Bytes12 bytes = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(id_to_bytes(ID(1, 2)), bytes);
  auto back = id_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ID(1, 2));

  const Bytes12 negative = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(id_to_bytes(ID(0x0123'4567'89AB'CDEFull, -1)), negative);
  EXPECT_EQ(*id_from_bytes(negative), ID(0x0123'4567'89AB'CDEFull, -1));
  EXPECT_EQ(*id_from_bytes(id_to_bytes(ID(kPeerIdMax, INT32_MIN))), ID(kPeerIdMax, INT32_MIN));
}

TEST(Ids, WrongKeyLengthIsADecodeError) {
  // An empty key, one byte short and one byte long.
  for (std::size_t len : {0u, 11u, 13u}) {
    Bytes input(len, 0);
    auto id = id_from_bytes(input);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), SorvError::Kind::DecodeError);
    EXPECT_EQ(id.error().text(), "Invalid ID bytes. Expected 12 bytes but got " + std::to_string(len) + " bytes");
  }
}

// The held value is the counter's bits XOR 0x7FFFFFFF, so 0 is held as 0x7FFFFFFF and -1 as
// 0x80000000. INT32_MAX is the one counter that would be held as 0, and it is refused; the error
// hands back the ID itself.
TEST(Ids, CompactIdHoldsCounterXored) {
  EXPECT_EQ(ID(1, 0).try_compact()->held_counter, 0x7FFF'FFFFu);
  EXPECT_EQ(ID(1, -1).try_compact()->held_counter, 0x8000'0000u);
  EXPECT_EQ(ID(1, -1).compact().to_id(), ID(1, -1));
  EXPECT_EQ(ID(9, INT32_MIN).compact().to_id(), ID(9, INT32_MIN));

  auto reserved = ID(4, INT32_MAX).try_compact();
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error(), ID(4, INT32_MAX));
  try {
    (void)ID(4, INT32_MAX).compact();
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "called `Result::unwrap()` on an `Err` value: 2147483647@4");
  }
}

TEST(Ids, CompactIdInc) {
  EXPECT_EQ(ID(3, 5).compact().inc(1).to_id(), ID(3, 6));
  EXPECT_EQ(ID(3, -3).compact().inc(5).to_id(), ID(3, 2));
  // Wraps around: the counter after 2^31 - 1 would be reserved, but
  // INT32_MAX + 2 wraps to INT32_MIN + 1.
  EXPECT_EQ(ID(3, INT32_MAX - 1).compact().inc(3).to_id(), ID(3, INT32_MIN + 1));
  // INT32_MAX - 2 plus 2 lands exactly on the reserved counter, so inc faults. The increment of 3
  // above steps over it and succeeds.
  EXPECT_THROW((void)ID(3, INT32_MAX - 2).compact().inc(2), InternalFault);
  try {
    (void)ID(3, INT32_MAX - 1).compact().inc(1);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "called `Option::unwrap()` on a `None` value");
  }
}

// The held value is the lamport's bitwise complement: 0 is held as 0xFFFFFFFF and UINT32_MAX - 1
// as 1. UINT32_MAX would be held as 0 and faults.
TEST(Ids, CompactIdLpHoldsComplement) {
  EXPECT_EQ(IdLp(2, 0).compact().held_lamport, 0xFFFF'FFFFu);
  EXPECT_EQ(IdLp(2, 77).compact().to_idlp(), IdLp(2, 77));
  EXPECT_EQ(IdLp(2, UINT32_MAX - 1).compact().held_lamport, 1u);
  try {
    (void)IdLp(2, UINT32_MAX).compact();
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "called `Option::unwrap()` on a `None` value");
  }
}

TEST(Ids, CounterSpanSlice) {
  struct Case {
    CounterSpan span;
    std::size_t from, to;
    CounterSpan want;
  };
  // Offsets count from the span's start in the direction it runs. For 10~5, offsets 1 and 3 give
  // 10 - 1 = 9 and 10 - 3 = 7; for 5~10 they give 6 and 8.
  const Case cases[] = {
      {{10, 5}, 1, 3, {9, 7}}, {{5, 10}, 1, 3, {6, 8}}, {{5, 10}, 0, 5, {5, 10}},
      {{5, 10}, 2, 2, {7, 7}}, {{0, 0}, 0, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.span.slice(c.from, c.to), c.want) << c.span.debug_string();
  }
  EXPECT_EQ(CounterSpan(10, 5).content_len(), 5u);
  // This length, 2^32 - 1, does not fit a signed 32-bit difference.
  EXPECT_EQ(CounterSpan(INT32_MIN, INT32_MAX).content_len(), UINT32_MAX);

  try {
    (void)CounterSpan(5, 10).slice(3, 1);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "assertion failed: from <= to");
  }
  try {
    (void)CounterSpan(5, 10).slice(0, 6);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "assertion failed: len <= self.content_len()");
  }
}

TEST(Ids, OrderAndHash) {
  // The peer decides first, so counter 100 under peer 1 sorts before counter 0 under peer 2.
  // Counters compare as signed numbers.
  EXPECT_LT(ID(1, 100), ID(2, 0));
  EXPECT_LT(ID(1, -1), ID(1, 0));
  std::unordered_set<ID> ids{ID(1, 2), ID(1, 2), ID(2, 1)};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::hash<ID>()(ID(1, 2)), std::hash<ID>()(ID(1, 2)));
  // The same two numbers with peer and counter swapped must not hash alike.
  EXPECT_NE(std::hash<ID>()(ID(1, 2)), std::hash<ID>()(ID(2, 1)));
}

}  // namespace
}  // namespace velkor::docengine
