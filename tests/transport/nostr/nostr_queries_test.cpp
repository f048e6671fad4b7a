/*
 * Drives the look-up side of a Nostr link: a request waits in a queue, get_next_query turns it
 * into a subscription with its own id, and events handed back under that id become opened records.
 * Tests that feed events run request, mint, then feed, because an id exists only once a query is
 * minted. Genuine events come from a second link acting as author. The last test covers the link's
 * standing subscription and how its start time follows the clock and the receive mark.
 */
#include <gtest/gtest.h>

#include "nostr_link_fixture.h"
#include "transport/nostr/nostr_event_builders.h"
#include "transport/transport_test_support.h"

namespace velkor::transport {
namespace {

using testing::address_of;
using testing::count_records;
using testing::event_text_of;
using testing::NostrLinkFixture;

// Turns username discovery on before each test body, since a link with it off answers
// DiscoveryDisabled instead of queueing.
struct QueryFixture : NostrLinkFixture {
  QueryFixture() { link->set_username_discovery_enabled(true); }

  // get_next_query returns two layers: whether the call worked and whether a query was waiting.
  // Both must hold here; otherwise the failure is recorded and an empty query returned, so the
  // test goes on without reading a missing value.
  NostrMintedQuery mint() {
    auto query = link->get_next_query();
    EXPECT_TRUE(query && *query);
    return query && *query ? **query : NostrMintedQuery{};
  }

  // A claim for `username` published by `author` (another link), as the
  // relay hands its event back.
  std::string claim_event(NostrTransport& author, const std::string& username, const std::string& record) {
    author.set_username_discovery_enabled(true);
    author.queue_discovery_claim(username, record);
    auto event = author.get_next_signed_event();
    return event && *event ? event_text_of((*event)->relay_message) : std::string();
  }

  // An empty inner record means the event was ignored, which is a normal outcome; only a failed
  // call counts as a test failure. So EXPECT_FALSE(f.feed(...)) asserts a refusal without an
  // error.
  std::optional<ResolutionRecord> feed(const std::string& query_id, const std::string& event_json) {
    auto record = link->query_event_received(query_id, event_json);
    EXPECT_TRUE(record);
    return record ? *record : std::nullopt;
  }
};

TEST(NostrQueries, RequestsAndTheirOrder) {
  QueryFixture f;
  EXPECT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  EXPECT_EQ(f.notified, 1);
  EXPECT_TRUE(f.link->request_key_package_lookup(address_of(2)));
  EXPECT_EQ(f.notified, 1);  // key-package look-ups do not notify

  // The username was requested first, yet the key-package look-up is minted first: it goes ahead
  // of the waiting username.
  const NostrMintedQuery key_package = f.mint();
  EXPECT_EQ(key_package.query_id.size(), 32U);
  EXPECT_FALSE(key_package.username);
  EXPECT_EQ(key_package.request, "[\"REQ\",\"" + key_package.query_id + "\",{\"#p\":[\"" +
                                     *nostr::routing_tag_for_address(address_of(2)) +
                                     "\"],\"kinds\":[30443],\"limit\":5}]");
  const NostrMintedQuery username = f.mint();
  EXPECT_EQ(username.username, "alice");
  EXPECT_EQ(username.request, "[\"REQ\",\"" + username.query_id + "\",{\"#p\":[\"" +
                                  *nostr::discovery_tag_for_username("alice") + "\"],\"kinds\":[30777],\"limit\":16}]");
  EXPECT_FALSE(*f.link->get_next_query());
  // Completion names the username whose look-up ended; a key-package query and an unknown id both
  // give nullopt.
  EXPECT_EQ(f.link->query_completed(username.query_id), "alice");
  EXPECT_EQ(f.link->query_completed(key_package.query_id), std::nullopt);
  EXPECT_EQ(f.link->query_completed("unknown"), std::nullopt);
}

TEST(NostrQueries, KeyPackageLookupLimits) {
  QueryFixture f;
  EXPECT_FALSE(f.link->request_key_package_lookup("alice"));
  ASSERT_TRUE(f.link->request_key_package_lookup(address_of(2)));
  // The look-up still waiting blocks a repeat both at 299 s and at 300 s. Once mint() has taken it
  // out, the same address is accepted at 300 s.
  f.clock->advance_secs(299);
  EXPECT_FALSE(f.link->request_key_package_lookup(address_of(2)));
  f.clock->advance_secs(1);
  EXPECT_FALSE(f.link->request_key_package_lookup(address_of(2)));  // its digest still waits
  (void)f.mint();
  EXPECT_TRUE(f.link->request_key_package_lookup(address_of(2)));
  // 63 addresses (3 to 65) join the repeated look-up for address 2, which makes 64.
  for (std::uint8_t n = 3; n <= 65; ++n) ASSERT_TRUE(f.link->request_key_package_lookup(address_of(n)));
  EXPECT_FALSE(f.link->request_key_package_lookup(address_of(66)));  // 64 waiting
  // Minting one frees a place, so the last refusal comes from the switch and not from a full
  // queue. Look-ups already waiting survive the switch, or mint() would fail.
  f.link->set_cold_contact_enabled(false);
  (void)f.mint();
  EXPECT_FALSE(f.link->request_key_package_lookup(address_of(67)));
}

TEST(NostrQueries, UsernameLookupAnswers) {
  QueryFixture f;
  EXPECT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  EXPECT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::AlreadyQueued);
  // alice plus u1 to u63 fills the 64 places.
  for (int i = 1; i < 64; ++i) ASSERT_EQ(f.link->request_username_query("u" + std::to_string(i)), UsernameQueryAnswer::Queued);
  EXPECT_EQ(f.link->request_username_query("late"), UsernameQueryAnswer::QueueFull);
  EXPECT_TRUE(f.link->remove_queued_username_query("alice"));
  EXPECT_FALSE(f.link->remove_queued_username_query("alice"));
  // Removing alice left 63 waiting, so bob is turned away by the switch and not by a full queue.
  f.link->set_username_discovery_enabled(false);
  EXPECT_EQ(f.link->request_username_query("bob"), UsernameQueryAnswer::DiscoveryDisabled);
}

TEST(NostrQueries, AFailingRandomSourceGivesTheFixedId) {
  QueryFixture f;
  ASSERT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  ASSERT_EQ(f.link->request_username_query("bob"), UsernameQueryAnswer::Queued);
  platform::log::ScopedCapture logs;
  // Covers one draw for each of the two mints below.
  f.random.fail_next = 2;
  EXPECT_EQ(f.mint().query_id, "velkor-kp-query");
  EXPECT_EQ(f.mint().query_id, "velkor-kp-query");
  EXPECT_EQ(count_records(logs.sink(), "OS RNG unavailable for Nostr query id; using a fixed one"), 2U);
  EXPECT_EQ(f.link->query_completed("velkor-kp-query"), "bob");  // the second replaced the first
  // One entry existed under the shared id, and the completion above removed it.
  EXPECT_EQ(f.link->query_completed("velkor-kp-query"), std::nullopt);
}

TEST(NostrQueries, ClaimsComeBackOpenedOncePerQuery) {
  QueryFixture f;
  auto author = f.make(address_of(2));
  const std::string event = f.claim_event(*author, "alice", R"({"claim":1})");
  ASSERT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  const std::string first = f.mint().query_id;
  // A name is AlreadyQueued only while its request waits; minting took the first one out, so alice
  // can be asked for again and two queries for the same name are open together.
  ASSERT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  const std::string second = f.mint().query_id;

  auto record = f.feed(first, event);
  ASSERT_TRUE(record);
  // The record holds either kind of resolution; std::get throws if a username query ever returned
  // the other kind.
  const auto& claim = std::get<DiscoveryResolution>(*record);
  EXPECT_EQ(claim.username, "alice");
  EXPECT_EQ(claim.author, author->public_key_hex());
  EXPECT_EQ(claim.plaintext, testing::bytes_of(R"({"claim":1})"));
  platform::log::ScopedCapture logs;
  EXPECT_FALSE(f.feed(first, event));
  EXPECT_EQ(count_records(logs.sink(), "Duplicate Nostr resolution record for this query; already taken"), 1U);
  // Taken events are remembered for each query on its own, so the second query still gets the
  // claim the first has used.
  EXPECT_TRUE(f.feed(second, event));
}

// Feeds one query a series of bad events, then a good one. The final success shows that no refusal
// closed the query or marked the genuine event as taken, although two cases contain that event's
// full text.
TEST(NostrQueries, HostileEventsAreRefusedCleanly) {
  QueryFixture f;
  auto author = f.make(address_of(2));
  const std::string good = f.claim_event(*author, "alice", "claim");
  ASSERT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  const std::string id = f.mint().query_id;

  std::string forged = good;
  // The quoted key and its colon are 13 characters, so this overwrites the first digit of the
  // time. The text stays valid JSON, which leaves the change for the signature check to catch.
  forged.replace(forged.find("\"created_at\":") + 13, 1, "9");
  // A properly signed event by the same author, but a key-package one, so its kind is the reason a
  // username query ignores it.
  author->queue_key_package_publication("slot", Bytes{1});
  auto key_package = author->get_next_signed_event();
  const std::string wrong_kind = event_text_of((*key_package)->relay_message);
  // Exactly 65536 bytes, one fewer than the oversized case, so the two pin the limit from both
  // sides.
  std::string padded = good + std::string(65536 - good.size(), ' ');

  struct Case {
    const char* name;
    std::string text;
    const char* log;  // nullptr: ignored without a line
  };
  const Case cases[] = {
      {"oversized", std::string(65537, ' '), "Oversized Nostr resolution record; ignoring"},
      {"not JSON", "{\"kind\":", "Unparseable Nostr resolution record"},
      {"trailing garbage", good + "x", "Unparseable Nostr resolution record"},
      {"wrong kind", wrong_kind, nullptr},
      {"not an object", "[30777]", nullptr},
      {"bad signature", forged, "Discovery event failed its own signature check; ignoring"},
      {"unknown query", good, "Nostr query event for an unknown query"},
  };
  for (const auto& c : cases) {
    platform::log::ScopedCapture logs;
    // The event is good in the last case; only its query id is wrong. The string_view makes ==
    // compare text and not pointers.
    const std::string query = std::string_view(c.name) == "unknown query" ? "nope" : id;
    EXPECT_FALSE(f.feed(query, c.text)) << c.name;
    if (c.log != nullptr) {
      EXPECT_EQ(count_records(logs.sink(), c.log), 1U) << c.name;
    } else {
      EXPECT_TRUE(logs.sink().records().empty()) << c.name;
    }
  }
  // 65536 bytes are parsed (white space after the value is allowed).
  EXPECT_TRUE(f.feed(id, padded));
}

TEST(NostrQueries, EventCeilingPerQuery) {
  QueryFixture f;
  ASSERT_EQ(f.link->request_username_query("alice"), UsernameQueryAnswer::Queued);
  const std::string id = f.mint().query_id;
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(f.feed(id, "garbage"));  // malformed ones count too
  auto author = f.make(address_of(2));
  platform::log::ScopedCapture logs;
  // The 65th event is a genuine claim, so only the count can be what refuses it.
  EXPECT_FALSE(f.feed(id, f.claim_event(*author, "alice", "claim")));
  EXPECT_EQ(count_records(logs.sink(), "Nostr resolution query exceeded its event ceiling; ignoring the rest"), 1U);
}

TEST(NostrQueries, KeyPackageRecordsCarryTheQueriedAddress) {
  QueryFixture f;
  const std::string peer = address_of(2);
  auto author = f.make(peer);
  author->queue_key_package_publication("slot", Bytes{4, 5, 6});
  const std::string event = event_text_of((*author->get_next_signed_event())->relay_message);
  ASSERT_TRUE(f.link->request_key_package_lookup(peer));
  auto record = f.feed(f.mint().query_id, event);
  ASSERT_TRUE(record);
  const auto& found = std::get<KeyPackageResolution>(*record);
  // The outer parentheses keep the commas in the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(found.plaintext, (Bytes{4, 5, 6}));
  EXPECT_EQ(found.author, author->public_key_hex());
  EXPECT_EQ(core::encode_address(found.queried), peer);

  // Published under another address: it does not open for this look-up.
  ASSERT_TRUE(f.link->request_key_package_lookup(address_of(3)));
  platform::log::ScopedCapture logs;
  // The event is the one just opened for address 2; only the address asked for has changed, so
  // opening depends on it.
  EXPECT_FALSE(f.feed(f.mint().query_id, event));
  EXPECT_EQ(count_records(logs.sink(), "Nostr key-package record did not open"), 1U);
}

TEST(NostrQueries, SubscriptionSince) {
  QueryFixture f;
  const std::string tag = f.link->own_routing_tag();
  // Moves the clock to an absolute time, forward or back, and leaves it there; later steps must
  // set it again if they need another time.
  auto filter_at = [&](std::int64_t now_secs) {
    f.clock->set_unix_millis(now_secs * 1000);
    return *f.link->get_subscription_filter("sub");
  };
  // With no receive mark the start lies 86400 s before now: 100000 - 86400 = 13600. At 50 s that
  // would be negative, so it stops at 0.
  EXPECT_EQ(filter_at(100000),
            "[\"REQ\",\"sub\",{\"#p\":[\"" + tag + "\"],\"kinds\":[4,1059],\"limit\":500,\"since\":13600}]");
  EXPECT_TRUE(filter_at(50).ends_with("\"since\":0}]"));
  f.clock->set_unix_millis(100000 * 1000);
  ASSERT_TRUE(f.link->advance_receive_watermark(5000));
  // With a mark the start is 3900 s before it: 5000 - 3900 = 1100. At 4500 s the lower of mark and
  // now counts, and 4500 - 3900 = 600.
  EXPECT_TRUE(filter_at(100000).ends_with("\"since\":1100}]"));
  EXPECT_TRUE(filter_at(4500).ends_with("\"since\":600}]"));  // the mark capped at now
  // A new link, because the first one already has a mark of 5000. Here 3000 - 3900 is negative and
  // stops at 0.
  auto low = f.make(address_of(3));
  f.clock->set_unix_millis(100000 * 1000);
  ASSERT_TRUE(low->advance_receive_watermark(3000));
  EXPECT_TRUE(low->get_subscription_filter("sub")->ends_with("\"since\":0}]"));
}

}  // namespace
}  // namespace velkor::transport
