/*
 * Exercises building, copying and updating a message, then the key-stripping copy of media
 * metadata and the two Lamport clock helpers. The build tests go from a builder to a finished
 * message, either with default time and randomness or with a manual clock and a counting random
 * source passed in, so timestamps can be checked exactly. The setters that can refuse return an
 * expected value, and the tests check both the error and that the old value is still in place.
 * Each test makes its own messages and shares no state with the others.
 */
#include "core/message.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/lamport.h"
#include "fixtures.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;

// Fills with a running counter so ids are predictable.
class CountingRandom final : public platform::crypto::RandomSource {
 public:
  // The counter carries on between calls, so a second fill does not repeat the first. It is one
  // byte wide and wraps from 255 to 0.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(MessageBuild, DefaultsAndFixedMembers) {
  Message a = Message::build(Message::builder("alice", "bob", "chat"));
  Message b = Message::build(Message::builder("alice", "bob", "chat"));
  // Equal builders must still give distinct messages, because the id is drawn at build time and
  // not derived from the members.
  EXPECT_NE(a.id, b.id);
  for (const Message& m : {a, b}) {
    EXPECT_EQ(m.sender, "alice");
    EXPECT_EQ(m.recipient, "bob");
    EXPECT_EQ(m.app_id, "chat");
    EXPECT_EQ(m.priority, MessagePriority::Medium);
    EXPECT_EQ(m.ttl, 8);
    EXPECT_EQ(m.hop_count, 0);
    EXPECT_EQ(m.lamport_clock, 0u);
    EXPECT_EQ(m.content_type, ContentType::Text);
    EXPECT_EQ(m.content, "");
    EXPECT_TRUE(m.requires_ack);
    EXPECT_TRUE(m.metadata.empty());
    // Each operand is tested for presence, so a single optional that is set by default makes the
    // whole expression true and fails the check.
    EXPECT_FALSE(m.binary_content || m.media_metadata || m.reply_to_msg || m.forwarded_from || m.reply_context);
    EXPECT_FALSE(m.transport_peer_id.has_value());
    EXPECT_FALSE(m.use_wire_v1);
  }
}

TEST(MessageBuild, VersionFourIdAndInjectedTime) {
  CountingRandom random;
  platform::time::ManualClock clock;
  // The extra 999,999 nanoseconds are just short of another millisecond, so the expected
  // 1,700,000,000,123 shows that the division truncates; rounding would give a value ending in
  // 124.
  clock.set_unix_nanos(1'700'000'000'123'999'999);
  Message m = Message::build(Message::builder("a", "b", "c"), clock, random);
  EXPECT_EQ(m.timestamp, 1'700'000'000'123);
  // The first 64 counter bytes are below 0x40, so neither pattern can come from them unaltered:
  // the version nibble 4 and the variant bits 10 have to be stamped over the random bytes.
  EXPECT_EQ(m.id.bytes[6] >> 4, 4);
  EXPECT_EQ(m.id.bytes[8] & 0xC0, 0x80);

  // Before the epoch: whole milliseconds of the distance, negated.
  clock.set_unix_nanos(-1'500'001);
  // -1,500,001 ns is -1.500001 ms, which truncates toward zero to -1; rounding down would give -2.
  EXPECT_EQ(Message::build(Message::builder("a", "b", "c"), clock, random).timestamp, -1);
}

TEST(MessageBuild, SettersReplaceMembers) {
  MediaMetadata media = testing::media("image/png", "a.png", 3);
  ForwardInfo forward{"carol", Uuid::nil(), 5, 2};
  ReplyContext reply = testing::reply("dave", "quoted");
  Uuid reply_to = Uuid::v4();
  // The repeated calls are deliberate input: the second content replaces the first, and the second
  // value for "k" replaces "v1" while "j" is added beside it.
  Message m = Message::build(Message::builder("a", "b", "c")
                                 .content("first")
                                 .content("hello")
                                 .content_type(ContentType::Image)
                                 .priority(MessagePriority::Critical)
                                 .ttl(3)
                                 .lamport_clock(77)
                                 .requires_ack(false)
                                 .reply_to_msg(reply_to)
                                 .media_metadata(media)
                                 .forwarded_from(forward)
                                 .reply_context(reply)
                                 .set_metadata("k", "v1")
                                 .set_metadata("k", "v2")
                                 .set_metadata("j", "x"));
  EXPECT_EQ(m.content, "hello");
  EXPECT_EQ(m.content_type, ContentType::Image);
  EXPECT_EQ(m.priority, MessagePriority::Critical);
  EXPECT_EQ(m.ttl, 3);
  EXPECT_EQ(m.lamport_clock, 77u);
  EXPECT_FALSE(m.requires_ack);
  EXPECT_EQ(m.reply_to_msg, reply_to);
  EXPECT_EQ(m.media_metadata, media);
  EXPECT_EQ(m.forwarded_from, forward);
  EXPECT_EQ(m.reply_context, reply);
  EXPECT_EQ(m.metadata, (std::map<std::string, std::string>{{"j", "x"}, {"k", "v2"}}));
}

TEST(Message, CopyIsDeepAndEqual) {
  Message m = Message::build(Message::builder("a", "b", "c").content("x").set_metadata("k", "v"));
  m.binary_content = Bytes{1, 2, 3};
  m.use_wire_v1 = true;
  ASSERT_TRUE(m.set_transport_peer_id("peer-1").has_value());
  Message copy = m;
  EXPECT_EQ(copy, m);
  // Changes go to the copy after equality was checked, one in the byte buffer and one in the map,
  // so storage shared between the two messages would show up in the original.
  copy.binary_content->push_back(4);
  copy.metadata["k"] = "changed";
  EXPECT_EQ(m.binary_content, (Bytes{1, 2, 3}));
  EXPECT_EQ(m.metadata.at("k"), "v");
}

TEST(Message, TransportPeerId) {
  Message m = Message::build(Message::builder("a", "b", "c"));
  ASSERT_TRUE(m.set_transport_peer_id("first").has_value());
  // A refused id must leave the earlier one in place, so "first" is still expected afterwards.
  auto refused = m.set_transport_peer_id("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid message: transport_peer_id must not be empty");
  EXPECT_EQ(m.transport_peer_id, "first");
  // A single space is accepted and kept as given, so the setter does not trim before its emptiness
  // check.
  EXPECT_TRUE(m.set_transport_peer_id(" ").has_value());
  EXPECT_EQ(m.transport_peer_id, " ");
}

TEST(Message, HopCountStopsAt255) {
  Message m = Message::build(Message::builder("a", "b", "c"));
  m.hop_count = 254;
  ASSERT_TRUE(m.increment_hop_count().has_value());
  EXPECT_EQ(m.hop_count, 255);
  // At 255 the increment fails and leaves the count alone; a wrap to 0 would make a far-travelled
  // message look new.
  auto refused = m.increment_hop_count();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::invalid_hop_count(255));
  EXPECT_EQ(m.hop_count, 255);
}

TEST(Message, NextForwardInfo) {
  Message m = Message::build(Message::builder("alice", "bob", "chat"));
  // With no forwarding record yet, the message itself is the origin: its sender, id and timestamp
  // are taken and the count starts at 1.
  ForwardInfo first = m.next_forward_info();
  EXPECT_EQ(first, (ForwardInfo{"alice", m.id, m.timestamp, 1}));

  Message forward = Message::build(Message::builder("bob", "carol", "chat").forwarded_from(first));
  // The origin stays alice's message although bob sent this one; only the count moves, from 1 to
  // 2.
  EXPECT_EQ(forward.next_forward_info(), (ForwardInfo{"alice", m.id, m.timestamp, 2}));

  // The count saturates at the 32-bit maximum instead of wrapping to 0.
  forward.forwarded_from->forward_count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(forward.next_forward_info().forward_count, std::numeric_limits<std::uint32_t>::max());
}

TEST(MediaMetadata, WithoutKeyMaterial) {
  MediaMetadata full = testing::media("video/mp4", "v.mp4", 9);
  full.width = 0;
  full.encryption_key = "k";
  full.iv = "i";
  full.ciphertext_hash = "h";
  MediaMetadata stripped = full.without_key_material();
  EXPECT_FALSE(stripped.encryption_key || stripped.iv);
  EXPECT_EQ(stripped.ciphertext_hash, "h");
  // Putting the two removed values back makes a whole-struct comparison possible, which proves
  // that stripping changed nothing else.
  stripped.encryption_key = "k";
  stripped.iv = "i";
  EXPECT_EQ(stripped, full);

  MediaMetadata plain = testing::media("a", "b", 0);
  EXPECT_EQ(plain.without_key_material(), plain);
}

TEST(Lamport, ObserveAndClamp) {
  // The expected value is the larger of the clock and the received value, plus one, with the
  // received value first capped at the signed 64-bit maximum. So 5 and 10 give 11, and 5 with the
  // unsigned maximum gives 2^63. The local clock is not capped, and at the unsigned maximum it
  // stays there instead of wrapping.
  struct Case {
    std::uint64_t clock, received, expected;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {5, 3, 6},
      {5, 10, 11},
      {5, kMax, 9223372036854775808ULL},
      {kMax, 1, kMax},
      {9223372036854775807ULL, kMax, 9223372036854775808ULL},
      {0, 0, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t clock = c.clock;
    // The new value is both returned and stored through the reference, hence the second check on
    // the clock.
    EXPECT_EQ(lamport_observe(clock, c.received), c.expected) << c.clock << " " << c.received;
    EXPECT_EQ(clock, c.expected);
  }
  EXPECT_EQ(clamp_to_i64_max(9223372036854775808ULL), 9223372036854775807ULL);
  EXPECT_EQ(clamp_to_i64_max(9223372036854775807ULL), 9223372036854775807ULL);
  EXPECT_EQ(clamp_to_i64_max(5), 5u);
}

}  // namespace
}  // namespace velkor::core
