// Username resolution on one started engine with its Nostr link: look-ups
// queued, queries minted, records gathered per author and every look-up
// answered by exactly one "protocol.username.resolved".
#include <gtest/gtest.h>

#include "../fixtures.h"
#include "../storage/fake_nostr_link.h"
#include "mls/discovery_record.h"
#include "mls/identity_keys.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using protocol::ProtocolEvent;

// Cold contact stays on in both variants, so `discovery` alone decides whether look-ups are
// allowed.
EngineConfig discovery_config(bool discovery = true) {
  EngineConfig config = valid_config();
  config.protocol.nostr_cold_contact_enabled = true;
  config.protocol.nostr_username_discovery_enabled = discovery;
  return config;
}

// A claimant: an Ed25519 identity whose records a Nostr author publishes.
struct Claimant {
  // `seed` has to stay declared above `identity`, whose default initialiser reads it.
  std::uint8_t seed;
  mls::IdentityKeyPair identity = *mls::IdentityKeyPair::from_private_key(Bytes(32, seed));
  std::string author_hex;  // the Nostr event's author

  // The signature is made last, over the fields already filled in, so changing a signed field
  // afterwards invalidates the record. RecordsPerAuthor relies on this for its forgery.
  // `author_hex` must be valid hex, because the decoded result is used unchecked.
  mls::DiscoveryRecordV1 record(std::string username, std::uint64_t issued_at_ms) const {
    mls::DiscoveryRecordV1 r;
    r.username = std::move(username);
    r.pubkey = Bytes(identity.public_key().begin(), identity.public_key().end());
    r.address = *mls::derive_address_from_key(r.pubkey);
    r.nostr_author = *platform::codec::hex_decode(author_hex);
    r.issued_at_ms = issued_at_ms;
    const auto signature = mls::sign_data(identity, *mls::discovery_signing_payload(r));
    r.sig = Bytes(signature->begin(), signature->end());
    return r;
  }
};

// One seed gives both the identity key and the author, so different seeds give claimants that
// differ in both. Seed 1 yields an author of "01" repeated 32 times.
Claimant claimant(std::uint8_t seed) {
  return Claimant{.seed = seed,
                  .identity = *mls::IdentityKeyPair::from_private_key(Bytes(32, seed)),
                  .author_hex = platform::codec::hex_encode(Bytes(32, seed))};
}

struct ResolutionFixture {
  EngineFixture fixture;
  std::shared_ptr<transport::NostrTransport> link;

  // The link is registered before start(), so the engine already has it when the first look-up is
  // queued.
  explicit ResolutionFixture(bool discovery = true) : fixture(discovery_config(discovery)) {
    link = make_nostr_link(fixture.clock);
    engine().transport_manager().register_transport(protocol::TransportType::Nostr, link);
    EXPECT_TRUE(engine().start());
  }
  Velkor& engine() { return *fixture.engine; }

  // The query the host takes next, handed to the engine as the bridge does.
  std::string mint() {
    // Takes one queued look-up off the link and tells the engine which query id now serves which
    // name. Records and the finish call are matched by that id, so nothing can be fed before this
    // step. On a missing query the expectation fails and an empty id is returned, which avoids
    // reading an absent value.
    auto query = link->get_next_query();
    EXPECT_TRUE(query && *query && (*query)->username);
    if (!query || !*query || !(*query)->username) return {};
    engine().on_discovery_query_minted((*query)->query_id, *(*query)->username);
    return (*query)->query_id;
  }

  // Gives copies in the order the events were raised. Each call builds a new vector, so a test
  // that wants a reference to an answer must first keep the vector in a local.
  std::vector<ProtocolEvent::UsernameResolved> answers() const {
    std::vector<ProtocolEvent::UsernameResolved> out;
    for (const ProtocolEvent& event : *fixture.events) {
      if (const auto* resolved = event.get_if<ProtocolEvent::UsernameResolved>()) out.push_back(*resolved);
    }
    return out;
  }
};

// Delivers the record under the claimant's own author, the one that is also signed into it.
void feed(ResolutionFixture& f, const std::string& query, const Claimant& c, const mls::DiscoveryRecordV1& record) {
  f.engine().on_discovery_record(query, c.author_hex, as_bytes(record.serialize()));
}

// Each block sets up one reason for refusal on an engine of its own, so that no other reason can
// answer first.
TEST(UsernameResolution, RefusalsInOrder) {
  {
    ResolutionFixture f;
    const auto address_like = f.engine().resolve_username("vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g");
    ASSERT_FALSE(address_like);
    EXPECT_EQ(address_like.error().kind(), ProtocolError::Kind::InvalidArgument);
    EXPECT_TRUE(address_like.error().display().find("Not a resolvable username: ") != std::string::npos);
  }
  {
    ResolutionFixture f(false);
    const auto disabled = f.engine().resolve_username("alice");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(),
              ProtocolError::invalid_config("Username discovery is disabled; enable nostr_username_discovery_enabled "
                                            "(which also requires nostr_cold_contact_enabled)"));
  }
  {
    ResolutionFixture f;
    // A paused engine refuses with the same error as one that was not started.
    ASSERT_TRUE(f.engine().pause());
    EXPECT_EQ(f.engine().resolve_username("alice").error(), ProtocolError::not_started());
  }
  ResolutionFixture f;
  // The limit of 64 counts look-ups still waiting to be minted. Minting one leaves 63 waiting, so
  // "late" then fits although the minted query is still open.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(*f.engine().resolve_username("user" + std::to_string(i)));
  EXPECT_EQ(f.engine().resolve_username("late").error(),
            ProtocolError::invalid_state("Too many username lookups in flight; retry shortly"));
  (void)f.mint();
  EXPECT_TRUE(*f.engine().resolve_username("late"));
}

// The returned flag tells whether the call began a new look-up. A name already queued or running
// gives false and shares the one answer, and "Alice" and "alice" count as the same name.
TEST(UsernameResolution, OneAnswerPerLookup) {
  ResolutionFixture f;
  EXPECT_TRUE(*f.engine().resolve_username("Alice"));
  EXPECT_FALSE(*f.engine().resolve_username("alice"));  // the same normal form
  const std::string query = f.mint();
  EXPECT_FALSE(*f.engine().resolve_username("alice"));  // running
  const Claimant a = claimant(1);
  feed(f, query, a, a.record("alice", 1000));
  f.engine().finish_username_resolution(query);
  // The first finish closed the query, so its id is no longer open and a second finish raises
  // nothing.
  f.engine().finish_username_resolution(query);  // silent
  ASSERT_EQ(f.answers().size(), 1U);
  const auto answers = f.answers();
  const auto& answer = answers[0];
  EXPECT_EQ(answer.username, "alice");
  ASSERT_EQ(answer.claims.size(), 1U);
  // The address and key depend on the identity alone, so a record with another issue time serves
  // for the comparison.
  EXPECT_EQ(answer.claims[0].address, core::encode_address(a.record("alice", 1).address));
  EXPECT_EQ(answer.claims[0].public_key, platform::codec::base64_standard(a.record("alice", 1).pubkey));
  EXPECT_EQ(answer.claims[0].issued_at_ms, 1000);
  // Pins the JSON that hosts receive: the key order, the issue time as a bare number, and both
  // counters present even at zero.
  EXPECT_EQ(ProtocolEvent(answer).to_json(),
            R"({"type":"username_resolved","username":"alice","claims":[{"address":")" + answer.claims[0].address +
                R"(","public_key":")" + answer.claims[0].public_key + R"(","issued_at_ms":1000}],"rejected":0,"truncated":0})");
}

// Three authors answer one query. Author a has a valid claim, b sends only unusable records and c
// withdraws its own, so a single claim is left.
TEST(UsernameResolution, RecordsPerAuthor) {
  ResolutionFixture f;
  ASSERT_TRUE(*f.engine().resolve_username("alice"));
  const std::string query = f.mint();
  const Claimant a = claimant(1);
  const Claimant b = claimant(2);
  const Claimant c = claimant(3);
  feed(f, query, a, a.record("alice", 2000));
  feed(f, query, a, a.record("alice", 1000));  // older: the first stays
  feed(f, query, a, a.record("alice", 2000));  // equal: the first stays
  mls::DiscoveryRecordV1 forged = b.record("alice", 5);
  // The issue time is covered by the signature, so changing it from 5 to 6 is enough to make the
  // record fail.
  forged.issued_at_ms = 6;  // signature no longer holds
  feed(f, query, b, forged);
  // Correctly signed, but for a name this query did not ask about, so it gives no claim for
  // "alice".
  feed(f, query, b, b.record("bob", 5));  // another name
  f.engine().on_discovery_record(query, "zz", as_bytes(b.record("alice", 5).serialize()));  // author not hex
  feed(f, query, c, c.record("alice", 7));
  // The retraction has no name, key or signature. It is tied to c only by the author it arrives
  // under.
  f.engine().on_discovery_record(query, c.author_hex, as_bytes(std::string(R"({"v":1,"retracted":true})")));
  // A retraction holds for the rest of the query: even a newer valid record, 9 against 7, does not
  // bring c's claim back.
  feed(f, query, c, c.record("alice", 9));  // after its retraction
  f.engine().on_discovery_record(query, c.author_hex, as_bytes(std::string("garbage")));
  f.engine().finish_username_resolution(query);
  ASSERT_EQ(f.answers().size(), 1U);
  const auto answers = f.answers();
  const auto& answer = answers[0];
  ASSERT_EQ(answer.claims.size(), 1U);
  EXPECT_EQ(answer.claims[0].issued_at_ms, 2000);
  EXPECT_EQ(answer.rejected, 3U);
  EXPECT_EQ(answer.truncated, 0U);
}

// Of 34 authors the first 32 are kept, and the records of the last two are only counted as
// truncated.
TEST(UsernameResolution, ClaimCeiling) {
  ResolutionFixture f;
  ASSERT_TRUE(*f.engine().resolve_username("alice"));
  const std::string query = f.mint();
  for (std::uint8_t seed = 1; seed <= 34; ++seed) {
    const Claimant c = claimant(seed);
    feed(f, query, c, c.record("alice", 10));
  }
  const Claimant first = claimant(1);
  // The ceiling limits authors, not records. A newer record from an author already held replaces
  // the old one and leaves the truncated count at 2.
  feed(f, query, first, first.record("alice", 11));  // one of the 32: still replaces
  f.engine().finish_username_resolution(query);
  const auto answers = f.answers();
  const auto& answer = answers.at(0);
  EXPECT_EQ(answer.claims.size(), 32U);
  EXPECT_EQ(answer.truncated, 2U);
  bool replaced = false;
  // Searches all claims instead of assuming a place, because the test does not depend on their
  // order.
  for (const auto& claim : answer.claims) replaced = replaced || claim.issued_at_ms == 11;
  EXPECT_TRUE(replaced);
}

// The two names say the opposite of their state here: "waiting" is minted and open, while
// "running" is still queued on the link. The time limit has to answer both kinds.
TEST(UsernameResolution, TimeoutsEvictionAndStop) {
  ResolutionFixture f;
  ASSERT_TRUE(*f.engine().resolve_username("waiting"));
  ASSERT_TRUE(*f.engine().resolve_username("running"));
  // Key-package look-ups come first; none here, so "waiting" is minted.
  const std::string waiting_query = f.mint();
  f.fixture.clock->advance_secs(30);
  f.engine().expire_username_lookups();
  EXPECT_TRUE(f.answers().empty());  // exactly 30 s: not yet
  // A look-up expires only when more than 30 s old, so one further millisecond is enough to answer
  // both.
  f.fixture.clock->advance_millis(1);
  f.engine().expire_username_lookups();
  ASSERT_EQ(f.answers().size(), 2U);
  EXPECT_FALSE(f.link->remove_queued_username_query("running"));  // taken off the link's queue
  // The query was already answered by the timeout, so a late finish from the host must not add a
  // second answer.
  f.engine().finish_username_resolution(waiting_query);
  EXPECT_EQ(f.answers().size(), 2U);

  // A 33rd minted query answers the oldest open one.
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(*f.engine().resolve_username("n" + std::to_string(i)));
    (void)f.mint();
    f.fixture.clock->advance_millis(1);
  }
  ASSERT_EQ(f.answers().size(), 3U);
  EXPECT_EQ(f.answers()[2].username, "n0");

  // Stop answers every open resolution and waiting look-up.
  ASSERT_TRUE(*f.engine().resolve_username("late"));
  ASSERT_TRUE(f.engine().stop());
  // Three answers came before, "n1" to "n32" were still open and "late" was queued, which makes
  // 36. "late" comes last, so open queries are answered ahead of queued look-ups.
  EXPECT_EQ(f.answers().size(), 3U + 32U + 1U);
  EXPECT_EQ(f.answers().back().username, "late");
  EXPECT_TRUE(f.answers().back().claims.empty());
}

}  // namespace
}  // namespace velkor::engine::testing
