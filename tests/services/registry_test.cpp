// The registry's services, its error texts, the service-id rule and the
// seen-query memory.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "services/service_error.h"
#include "services/service_id.h"

namespace velkor::services {
namespace {

using testing::RegistryFixture;

// The kind of error supplies the lead words and the stored text follows the colon. An invalid
// status stores just the refused text, and display adds the list of accepted ones.
TEST(ServiceError, DisplayForms) {
  EXPECT_EQ(ServiceError::serialization("bad").display(), "serialization error: bad");
  EXPECT_EQ(ServiceError::payload_too_large("request body size 65537 exceeds maximum 65536").display(),
            "payload too large: request body size 65537 exceeds maximum 65536");
  EXPECT_EQ(ServiceError::invalid_status("OK").display(), "invalid status: OK (expected one of: ok, not_found, error)");
  // An empty status leaves two spaces in a row, one from each side of the missing text.
  EXPECT_EQ(ServiceError::invalid_status("").display(), "invalid status:  (expected one of: ok, not_found, error)");
}

// Registering an id again does not merge the entries: units and region from the first call must be
// gone, and only lang remains.
TEST(ServiceRegistry, RegisterReplacesWholeEntry) {
  RegistryFixture f;
  EXPECT_EQ(f.registry.service_count(), 0u);
  EXPECT_EQ(f.registry.seen_query_count(), 0u);
  f.registry.register_service({"weather", "1", {{"units", "metric"}, {"region", "eu"}}});
  f.registry.register_service({"weather", "2", {{"lang", "fr"}}});
  ASSERT_EQ(f.registry.service_count(), 1u);
  EXPECT_EQ(*f.registry.find_service("weather"), (LocalService{"weather", "2", {{"lang", "fr"}}}));
}

// The result tells whether an entry was really removed. It is false for an empty registry, for an
// unknown id beside a known one, and for the second removal of the same id.
TEST(ServiceRegistry, UnregisterReportsRemoval) {
  RegistryFixture f;
  EXPECT_FALSE(f.registry.unregister_service("never"));
  f.registry.register_service({"echo", "1", {}});
  EXPECT_FALSE(f.registry.unregister_service("never"));
  EXPECT_EQ(f.registry.service_count(), 1u);
  EXPECT_TRUE(f.registry.unregister_service("echo"));
  EXPECT_FALSE(f.registry.unregister_service("echo"));
  EXPECT_EQ(f.registry.find_service("echo"), nullptr);
}

// Ids are neither case-folded nor trimmed, so "Weather" and "weather" are two services, and a
// trailing space finds none.
TEST(ServiceRegistry, IdsCompareByteForByte) {
  RegistryFixture f;
  f.registry.register_service({"Weather", "1", {}});
  f.registry.register_service({"weather", "2", {}});
  EXPECT_EQ(f.registry.service_count(), 2u);
  EXPECT_EQ(f.registry.find_service("Weather")->version, "1");
  EXPECT_EQ(f.registry.find_service("weather")->version, "2");
  EXPECT_EQ(f.registry.find_service("weather "), nullptr);
  f.registry.register_service({"empty-caps", "1", {}});
  EXPECT_TRUE(f.registry.find_service("empty-caps")->capabilities.empty());
}

TEST(CheckServiceId, ReasonsInOrder) {
  struct Case {
    std::string id;
    std::string reason;  // empty: accepted
  };
  // Rows that break two rules fix the order of the checks. 257 spaces are reported as
  // whitespace-only, not as too long, and "__" with 300 letters as too long, not as reserved.
  // Exactly 256 bytes pass, as do a single leading underscore and spaces around a name.
  const std::vector<Case> cases = {
      {"", "service ID cannot be empty"},
      {" \t\n", "service ID cannot be whitespace-only"},
      {"\xe3\x80\x80\xc2\xa0", "service ID cannot be whitespace-only"},  // U+3000, U+00A0
      {std::string(257, ' '), "service ID cannot be whitespace-only"},
      {std::string(257, 'a'), "service ID exceeds maximum length of 256"},
      {"__" + std::string(300, 'a'), "service ID exceeds maximum length of 256"},
      {"__SVC_REQ__", "service ID cannot start with '__' (reserved for protocol internals)"},
      {"__", "service ID cannot start with '__' (reserved for protocol internals)"},
      {std::string(256, 'a'), ""},
      {"_weather", ""},
      {" weather ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto checked = check_service_id(c.id);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.reason);
    }
  }
}

TEST(SeenQueries, CapacityEvictsTheOldestFirst) {
  RegistryFixture f;
  // Fills the memory exactly, with q0 as the oldest id. The next mark must push out q0 alone, so
  // the count stays at capacity and q1 is still known.
  for (std::size_t i = 0; i < kSeenQueryCapacity; ++i) f.registry.mark_query_seen("q" + std::to_string(i));
  EXPECT_EQ(f.registry.seen_query_count(), kSeenQueryCapacity);
  f.registry.mark_query_seen("new");
  EXPECT_EQ(f.registry.seen_query_count(), kSeenQueryCapacity);
  EXPECT_FALSE(f.registry.is_query_seen("q0"));
  EXPECT_TRUE(f.registry.is_query_seen("q1"));
  EXPECT_TRUE(f.registry.is_query_seen("new"));
}

// The limit is inclusive: an id is forgotten at an age of exactly 60 s. The test moves the
// fixture's clock by hand, 100 ms plus 59,900 ms, so it hits that instant without waiting.
TEST(SeenQueries, PruningForgetsIdsSixtySecondsOld) {
  RegistryFixture f;
  f.registry.mark_query_seen("old");
  f.clock->advance_millis(100);
  f.registry.mark_query_seen("young");
  f.clock->advance_millis(59'900);  // "old" is 60 s old, "young" 59.9 s
  f.registry.prune_seen_queries();
  EXPECT_FALSE(f.registry.is_query_seen("old"));
  EXPECT_TRUE(f.registry.is_query_seen("young"));
  f.clock->advance_millis(100);
  f.registry.prune_seen_queries();
  EXPECT_EQ(f.registry.seen_query_count(), 0u);

  // Marking again refreshes the instant.
  f.registry.mark_query_seen("again");
  f.clock->advance_secs(30);
  f.registry.mark_query_seen("again");
  f.clock->advance_secs(59);
  // The second mark is 59 s old here, so the id stays. Counted from the first mark it would be 89
  // s old and would be forgotten.
  f.registry.prune_seen_queries();
  EXPECT_TRUE(f.registry.is_query_seen("again"));
}

}  // namespace
}  // namespace velkor::services
