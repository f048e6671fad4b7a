/*
 * Checks that a value holding a container id is refused wherever the id sits, with the exact error
 * text, and that plain values pass even when nested very deeply.
 */
#include "docengine/doc/plain_value_check.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::docengine {
namespace {

// Compared in full below, so any change to the wording of the message must be made here too.
constexpr const char* kContainerRefusal =
    "Cannot use a SorvValue::Container as a regular value. To create a child container, use "
    "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children";

TEST(EnsureNotContainerValue, RefusesContainersAtAnyDepth) {
  const SorvValue container = ContainerID::root("child", ContainerType::kText);
  // The id lies inside a list, in a map, in a list, behind plain siblings, so the check must go on
  // past harmless entries.
  const SorvValue deep = SorvValue::list(
      {SorvValue::i64(1), SorvValue::map({{"a", SorvValue::string("x")}, {"b", SorvValue::list({container})}})});
  for (const SorvValue& refused : {container, SorvValue::list({container}), SorvValue::map({{"k", container}}), deep}) {
    const auto result = ensure_not_container_value(refused);
    ASSERT_FALSE(result.has_value()) << refused.debug_string();
    EXPECT_EQ(result.error().kind(), SorvError::Kind::ArgErr);
    EXPECT_EQ(result.error().text(), kContainerRefusal);
  }
}

TEST(EnsureNotContainerValue, AcceptsPlainValuesIncludingDeepNesting) {
  SorvValue nested = SorvValue::string("leaf");
  // Each pass wraps the last value once more, giving 10000 levels. A check that used much call
  // stack per level could overflow here.
  for (int depth = 0; depth < 10000; ++depth) nested = SorvValue::list({nested});
  for (const SorvValue& plain :
       {SorvValue::null(), SorvValue::boolean(true), SorvValue::f64(1.5), SorvValue::i64(-2),
        SorvValue::binary({1, 2}), SorvValue::string("text"), SorvValue::map({{"k", SorvValue::list({})}}), nested}) {
    EXPECT_TRUE(ensure_not_container_value(plain).has_value());
  }
}

}  // namespace
}  // namespace velkor::docengine
