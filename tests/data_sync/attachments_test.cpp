// Attachment fetches, requests, answers and group chunks: the windows,
// bounds and checks of each, and what reaches the host.
#include <gtest/gtest.h>

#include "datastore/attachment_hash.h"
#include "platform/codec/base64.h"
#include "engine/support/logged_count.h"
#include "platform/log/log.h"
#include "sync_fixture.h"

namespace velkor::data_sync {
namespace {

using engine::testing::logged_count;
using protocol::ProtocolEvent;
using testing::SyncFixture;

// Sixty-four characters pass the length check on hashes, but the bytes provided in these tests do
// not hash to this value, so it also serves as a well-formed mismatch.
const std::string kHash(64, 'a');

// Writes n in decimal over the tail of a row of zeros, so 12 gives 62 zeros followed by "12".
// Different non-negative numbers give different hashes of the full 64 characters.
std::string hash_n(int n) {
  std::string hash = "0000000000000000000000000000000000000000000000000000000000000000";
  const std::string digits = std::to_string(n);
  hash.replace(64 - digits.size(), digits.size(), digits);
  return hash;
}

// Reads the port's whole event list anew on each call and gives "peer:reason" in the order raised.
// back() is thus the newest ending, and clearing port.events starts the list afresh.
std::vector<std::string> unavailable(const testing::FakeSyncPort& port) {
  std::vector<std::string> out;
  for (const ProtocolEvent& event : port.events) {
    if (const auto* u = event.get_if<ProtocolEvent::DataAttachmentUnavailable>()) {
      out.push_back(u->peer_id + ":" + u->reason);
    }
  }
  return out;
}

// The local device is "me", one of three members of team:1. The lists given to peer() decide what
// a peer may be asked for: {1} is refused even one-to-one, {1, 2} inside a group.
struct GroupFixture : SyncFixture {
  GroupFixture() {
    port.groups["team:1"] = {"me", "bob", "carol"};
    peer("bob", {1, 2, 3, 6});
    peer("carol", {1, 2, 3, 6});
  }
  // Feeds a hand-built chunk frame to the sync layer as if `sender` had addressed it to this
  // member. The index i counts from 0 and n is the declared total. The blob goes in unescaped,
  // which base64 text allows.
  void chunk(std::string_view sender, std::uint32_t i, std::uint32_t n, std::string_view blob,
             const std::string& hash) {
    sync.handle_sync_frame("team:1", SyncRoute::to_member(std::string(sender)), sender,
                           R"({"v":1,"k":"chunk","hash":")" + hash + R"(","i":)" + std::to_string(i) + R"(,"n":)" +
                               std::to_string(n) + R"(,"blob":")" + std::string(blob) + R"("})");
  }
};

TEST(AttachmentFetch, RefusalsInOrder) {
  GroupFixture f;
  f.peer("old", {1});
  struct Case {
    std::string space;
    // Set when a group member is named, which selects fetch_attachment_from below; when empty,
    // fetch_attachment is asked for the space itself.
    std::optional<std::string> member;
    std::string hash;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bob", std::nullopt, "ABC", "hash must be exactly 64 characters"},
      {"team:1", std::nullopt, kHash, "is a group: a reference names bytes"},
      {"old", std::nullopt, kHash, "peer old did not advertise attachment carriage"},
      {"bob", std::string("bob"), kHash, "space bob is not a group; use data_fetch_attachment"},
      {"team:1", std::string("dave"), kHash, "dave is not a member of team:1"},
      {"team:1", std::string("me"), kHash, "a device is not a peer of itself"},
  };
  for (const Case& c : cases) {
    auto asked = c.member ? f.sync.fetch_attachment_from(c.space, *c.member, c.hash)
                          : f.sync.fetch_attachment(c.space, c.hash);
    // Must stop the test on failure, because the next line reads error(), which exists only when
    // the call was refused.
    ASSERT_FALSE(asked.has_value()) << c.error;
    EXPECT_NE(asked.error().display().find(c.error), std::string::npos) << asked.error().display();
  }
  // Replaces carol's earlier list. She is still a member and the hash is well formed, so what
  // remains to refuse is carriage inside a group.
  f.peer("carol", {1, 2});
  EXPECT_NE(f.sync.fetch_attachment_from("team:1", "carol", kHash).error().display().find(
                "does not carry attachment bytes inside a group"),
            std::string::npos);
  // A refused fetch leaves no trace: no frame went out and no table entry was made that would
  // later time out.
  EXPECT_TRUE(f.port.sent.empty());
  EXPECT_TRUE(f.sync.pending_fetches().empty());
}

TEST(AttachmentFetch, RepeatsWindowEvictionAndLifetime) {
  GroupFixture f;
  ASSERT_TRUE(f.sync.fetch_attachment("bob", kHash).has_value());
  // At 29 s the repeat still succeeds for the caller, but the first request stands and no second
  // frame is sent.
  f.port.advance_secs(29);
  ASSERT_TRUE(f.sync.fetch_attachment("bob", kHash).has_value());
  EXPECT_EQ(f.port.sent.size(), 1u);
  // Exactly 30 s after the first request the window is over, so the same call sends again.
  f.port.advance_secs(1);
  ASSERT_TRUE(f.sync.fetch_attachment("bob", kHash).has_value());
  EXPECT_EQ(f.port.sent.size(), 2u);
  EXPECT_EQ(f.port.sent[1].text, R"(__DATA_V1__{"v":1,"k":"need_blob","hash":")" + kHash + R"("})");

  // 63 more fill the table; the 65th evicts the oldest (kHash, asked last at 30 s).
  for (int i = 1; i <= 64; ++i) {
    // One second apart, the fetches have distinct ages, which settles which is oldest. With kHash
    // the table is full at i = 63, and i = 64 pushes kHash out.
    f.port.advance_secs(1);
    ASSERT_TRUE(f.sync.fetch_attachment("bob", hash_n(i)).has_value());
  }
  EXPECT_EQ(f.sync.pending_fetches().size(), 64u);
  EXPECT_EQ(unavailable(f.port), std::vector<std::string>{"bob:evicted"});
  EXPECT_FALSE(f.sync.fetch_pending("bob", kHash));

  // Asking another member ends the old fetch with "evicted".
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "bob", kHash).has_value());
  // Pending fetches are keyed by space and hash, not by member, so carol's request takes the place
  // of bob's under the same key.
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "carol", kHash).has_value());
  EXPECT_EQ(unavailable(f.port).back(), "bob:evicted");
  EXPECT_EQ(f.port.sent.back().road, "member:carol");

  // 900 s without an answer: every fetch times out at the next sweep.
  f.port.advance_secs(900);
  // Drops the earlier evictions, so the count below covers the sweep alone. The newest fetches are
  // exactly 900 s old here, so that age already counts as expired.
  f.port.events.clear();
  f.sync.expire_fetches();
  EXPECT_TRUE(f.sync.pending_fetches().empty());
  EXPECT_EQ(unavailable(f.port).size(), 64u);
}

TEST(AttachmentChunks, AssembleInIndexOrderAndRefuseBadShapes) {
  GroupFixture f;
  Bytes bytes(70'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string hash = datastore::attachment_hash(bytes);
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "bob", hash).has_value());
  // Cuts the bytes at multiples of 32768. For 70,000 bytes the pieces are 32768, 32768 and 4464
  // long, since the last starts at 65536.
  auto piece = [&](std::size_t i) {
    const std::size_t start = i * 32768;
    return platform::codec::base64_standard(ByteView(bytes).subspan(start, std::min<std::size_t>(32768, bytes.size() - start)));
  };
  platform::log::ScopedCapture capture;
  // Two bad shapes: 33 chunks is one more than the 32 a group answer may have, and index 3 of 3
  // lies outside 0 to 2.
  f.chunk("bob", 0, 33, piece(0), hash);
  f.chunk("bob", 3, 3, piece(0), hash);
  // Index and count are fine here, but the blob decodes to 32769 bytes, one over the size of a
  // piece.
  f.chunk("bob", 0, 3, platform::codec::base64_standard(Bytes(32769, 1)), hash);
  f.chunk("carol", 0, 3, piece(0), hash);
  EXPECT_EQ(logged_count(capture.sink(), "A blob chunk declares a shape this layer does not carry"), 2u);
  EXPECT_EQ(logged_count(capture.sink(), "A blob chunk is over the frame budget"), 1u);
  EXPECT_EQ(logged_count(capture.sink(), "Discarding a blob chunk from a member this fetch was not put to"), 1u);
  // None of the four refused chunks may fix the count. Had the 33 of the first one stuck, bob's
  // real chunks would contradict it.
  EXPECT_FALSE(f.sync.pending_fetches().at(fetch_key("team:1", hash)).declared);

  // The last piece comes first and declares three chunks, so assembly has to go by index rather
  // than by arrival.
  f.chunk("bob", 2, 3, piece(2), hash);
  f.port.advance_secs(10);
  f.chunk("bob", 0, 4, piece(0), hash);
  EXPECT_EQ(logged_count(capture.sink(), "A blob chunk contradicts the count its siblings declared"), 1u);
  // The chunk claiming four pieces is refused, yet it moves the fetch's time on to 10 s. It also
  // leaves piece 2 in place, since sending 0 and 1 below completes the attachment.
  EXPECT_EQ(f.sync.pending_fetches().at(fetch_key("team:1", hash)).asked_at, f.port.now);
  f.chunk("bob", 0, 3, piece(0), hash);
  f.chunk("bob", 1, 3, piece(1), hash);
  ASSERT_FALSE(f.port.events.empty());
  const auto* received = f.port.events.back().get_if<ProtocolEvent::DataAttachmentReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->peer_id, "bob");
  // The whole is encoded afresh. Joining the encoded pieces would not match: 32768 leaves a
  // remainder of 2 when divided by 3, so a full piece ends in padding.
  EXPECT_EQ(received->data, platform::codec::base64_standard(bytes));
  EXPECT_TRUE(f.sync.pending_fetches().empty());
}

TEST(AttachmentRequests, BudgetWindowAndAddressing) {
  GroupFixture f;
  auto request = [&](std::string_view space, const SyncRoute& route, std::string_view sender,
                     const std::string& hash, std::optional<std::string> to) {
    // The object stays open until the closing brace is added on sending, so that "to" can be left
    // out or put in.
    std::string body = R"({"v":1,"k":"need_blob","hash":")" + hash + "\"";
    if (to) body += R"(,"to":")" + *to + "\"";
    f.sync.handle_sync_frame(space, route, sender, body + "}");
  };
  // Counts over the whole event list, so the expected numbers below are running totals.
  auto requested = [&] {
    std::size_t n = 0;
    for (const auto& e : f.port.events) n += e.get_if<ProtocolEvent::DataAttachmentRequested>() != nullptr ? 1 : 0;
    return n;
  };
  // In a group the request must name this device. One meant for carol and one naming nobody both
  // raise nothing.
  request("team:1", SyncRoute::to_member("bob"), "bob", kHash, "carol");
  request("team:1", SyncRoute::to_member("bob"), "bob", kHash, std::nullopt);
  EXPECT_EQ(requested(), 0u);
  // Thirty-three different hashes against a budget of 32 for one sender: the last, hash_n(32), is
  // dropped, and the repeat of hash_n(0) after it raises nothing either.
  for (int i = 0; i < 33; ++i) request("bob", SyncRoute::peer(), "bob", hash_n(i), std::nullopt);
  request("bob", SyncRoute::peer(), "bob", hash_n(0), std::nullopt);
  // Carol's request still gets through, so bob's spent budget does not count against her.
  request("team:1", SyncRoute::to_member("carol"), "carol", kHash, "me");
  EXPECT_EQ(requested(), 33u);  // 32 of bob's, 1 of carol's
  f.port.advance_secs(30);
  request("bob", SyncRoute::peer(), "bob", hash_n(40), std::nullopt);
  EXPECT_EQ(requested(), 34u);
  // Requests from both bob and carol were accepted at 0 s, yet one entry is left: old entries are
  // dropped, not gathered for good.
  EXPECT_EQ(f.sync.blob_requests().size(), 1u);
}

TEST(AttachmentAnswers, ProvideAndDeclineCheckTheirArguments) {
  GroupFixture f;
  // One byte over what a group can carry: 32 chunks of 32768 bytes make 1048576. Dropping the last
  // byte gives `fits`, which lands exactly on the limit.
  const Bytes data(1048577, 3);
  const std::string big = datastore::attachment_hash(data);
  const Bytes fits(data.begin(), data.end() - 1);
  const std::string fits_hash = datastore::attachment_hash(fits);
  EXPECT_EQ(f.sync.provide_attachment("bob", "bob", kHash, Bytes{}).error().display(),
            "an attachment must have bytes");
  // kHash does not match these bytes either, so this error shows that the address is checked
  // before the hash.
  EXPECT_NE(f.sync.provide_attachment("bob", "carol", kHash, fits).error().display().find("is not the 1:1 space with carol"),
            std::string::npos);
  EXPECT_NE(f.sync.provide_attachment("bob", "bob", kHash, fits).error().display().find("these bytes hash to " + fits_hash),
            std::string::npos);
  // The hash is the right one for these bytes, which leaves the size as the reason for refusal.
  EXPECT_NE(f.sync.provide_attachment("team:1", "bob", big, data).error().display().find(
                "and these are 1048577: send it over a 1:1 session instead"),
            std::string::npos);
  ASSERT_TRUE(f.sync.provide_attachment("team:1", "bob", fits_hash, fits).has_value());
  // One frame per chunk, at the largest size allowed. The count starts from zero, so the refusals
  // above sent nothing.
  EXPECT_EQ(f.port.sent.size(), 32u);
  EXPECT_EQ(f.port.sent.back().road, "member:bob");

  // One-to-one: one transfer per peer and hash.
  ASSERT_TRUE(f.sync.provide_attachment("bob", "bob", fits_hash, fits).has_value());
  ASSERT_TRUE(f.sync.provide_attachment("bob", "bob", fits_hash, fits).has_value());
  EXPECT_EQ(f.port.carried.size(), 1u);
  // One-to-one the ceiling is 4194304 bytes, four times that of a group; the test offers one byte
  // more.
  EXPECT_NE(f.sync.provide_attachment("bob", "bob", datastore::attachment_hash(Bytes(4194305, 1)), Bytes(4194305, 1))
                .error()
                .display()
                .find("at most 4194304 bytes, and these are 4194305"),
            std::string::npos);

  // A refusal ends only a fetch put to its sender.
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "bob", kHash).has_value());
  f.sync.handle_sync_frame("team:1", SyncRoute::to_member("carol"), "carol",
                           R"({"v":1,"k":"blob_gone","hash":")" + kHash + R"("})");
  EXPECT_TRUE(f.sync.fetch_pending("team:1", kHash));
  // Declining towards carol answers her and does not touch our own fetch from bob, which is still
  // there for his refusal to end.
  ASSERT_TRUE(f.sync.decline_attachment("team:1", "carol", kHash).has_value());
  f.sync.handle_sync_frame("team:1", SyncRoute::to_member("bob"), "bob",
                           R"({"v":1,"k":"blob_gone","hash":")" + kHash + R"("})");
  EXPECT_EQ(unavailable(f.port), std::vector<std::string>{"bob:declined"});

  // Dropping a peer ends its fetches and forgets its requests.
  ASSERT_TRUE(f.sync.fetch_attachment("bob", kHash).has_value());
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "bob", hash_n(1)).has_value());
  ASSERT_TRUE(f.sync.fetch_attachment_from("team:1", "carol", hash_n(2)).has_value());
  // Ends bob's fetches in both spaces, the one-to-one and the group; the one put to carol is what
  // remains.
  f.sync.drop_peer("bob");
  EXPECT_EQ(f.sync.pending_fetches().size(), 1u);
  EXPECT_EQ(unavailable(f.port).back(), "bob:peer_gone");
}

}  // namespace
}  // namespace velkor::data_sync
