// The pool record's JSON form and lifetime arithmetic.
#include "mls/manager/key_package_bundle.h"

#include <gtest/gtest.h>

#include "platform/time/clock.h"

namespace velkor::mls {
namespace {

TEST(KeyPackageBundleJson, WritesEveryFieldInOrderAndReadsItBack) {
  platform::time::ManualClock clock;
  clock.set_unix_millis(1000);
  KeyPackageBundle bundle = KeyPackageBundle::create("id", "user", Bytes{0, 255}, 2, clock);
  // The lifetime is given in seconds and the stamps are in milliseconds: 1000 + 2 * 1000 = 3000.
  EXPECT_EQ(bundle.expires_at_ms, 3000u);
  // Comparing the whole text pins the field order and the spelling of absent optionals, which are
  // written as null and not left out.
  EXPECT_EQ(bundle.to_json(),
            R"({"package_id":"id","user_id":"user","key_package_data":[0,255],"created_at_ms":1000,)"
            R"("expires_at_ms":3000,"synced":false,"reserved_for_publication":false,"assigned_peer":null,)"
            R"("provider_hash_ref":null})");
  bundle.synced = true;
  bundle.reserved_for_publication = true;
  bundle.assigned_peer = "peer";
  bundle.provider_hash_ref = Bytes{1, 9};
  EXPECT_EQ(bundle.to_json(),
            R"({"package_id":"id","user_id":"user","key_package_data":[0,255],"created_at_ms":1000,)"
            R"("expires_at_ms":3000,"synced":true,"reserved_for_publication":true,"assigned_peer":"peer",)"
            R"("provider_hash_ref":[1,9]})");
  EXPECT_EQ(KeyPackageBundle::from_json(bundle.to_json()).value(), bundle);
}

TEST(KeyPackageBundleJson, ReadingRules) {
  // Holds the six fields without a default and no braces, so each case can add members before or
  // after them.
  const std::string required =
      R"("package_id":"id","user_id":"u","key_package_data":[7],"created_at_ms":1,"expires_at_ms":2,"synced":true)";
  auto minimal = KeyPackageBundle::from_json("{" + required + "}");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().display();
  EXPECT_FALSE(minimal->reserved_for_publication);
  EXPECT_FALSE(minimal->assigned_peer.has_value());
  EXPECT_FALSE(minimal->provider_hash_ref.has_value());
  EXPECT_TRUE(minimal->synced);

  auto extra = KeyPackageBundle::from_json(R"({"future":{"x":[1]},)" + required + R"(,"assigned_peer":null})");
  ASSERT_TRUE(extra.has_value()) << "unknown members are skipped, null is absent";
  EXPECT_EQ(*extra, *minimal);

  struct Case {
    std::string json;
    std::string error;
  };
  // A repeated field is refused even though both values are valid, so neither the first nor the
  // last one silently wins. Text after the closing brace is refused as well.
  const Case refused[] = {
      {R"({"package_id":"id","user_id":"u","key_package_data":[7],"created_at_ms":1,"expires_at_ms":2})",
       "missing field `synced`"},
      {"{" + required + R"(,"synced":false})", "duplicate field `synced`"},
      {"{" + required + R"(,"provider_hash_ref":[256]})", "invalid value: integer `256`, expected u8"},
      {"{" + required + "} x", "trailing characters"},
  };
  for (const Case& c : refused) {
    auto read = KeyPackageBundle::from_json(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
  }
}

// The maximum lifetime in seconds would overflow when turned into milliseconds, so the expiry
// stops at the maximum. With expiry 4 and clock 5, the remaining time is 0 and not a
// wrapped-around huge number.
TEST(KeyPackageBundleJson, LifetimeArithmeticSaturates) {
  platform::time::ManualClock clock;
  clock.set_unix_millis(5);
  KeyPackageBundle bundle = KeyPackageBundle::create("id", "u", {}, UINT64_MAX, clock);
  EXPECT_EQ(bundle.expires_at_ms, UINT64_MAX);
  bundle.expires_at_ms = 4;
  EXPECT_EQ(bundle.remaining_validity_ms(clock), 0u);
  EXPECT_FALSE(bundle.hash_ref().has_value()) << "no reference from bytes that are no key package";
  // The stored reference is in encoded form: the leading 2 is the length of the two bytes after
  // it, and hash_ref() returns those without it. The bundle's package bytes are empty, so the
  // result can come from this field alone.
  bundle.provider_hash_ref = Bytes{2, 0xAA, 0xBB};
  EXPECT_EQ(bundle.hash_ref(), (Bytes{0xAA, 0xBB}));
}

}  // namespace
}  // namespace velkor::mls
