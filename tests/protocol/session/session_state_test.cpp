/*
 * Checks the stored text of a session state: each state is written as its quoted name and reads
 * back to itself, and other text is refused with an error.
 */
#include "protocol/session/session_state.h"

#include <gtest/gtest.h>

namespace velkor::protocol {
namespace {

TEST(SessionState, StoredAsTheQuotedVariantName) {
  EXPECT_EQ(session_state_json(SessionState::Pending), "\"Pending\"");
  EXPECT_EQ(session_state_json(SessionState::Pending).size(), 9U);
  EXPECT_EQ(session_state_json(SessionState::Confirmed), "\"Confirmed\"");
  EXPECT_EQ(session_state_json(SessionState::Confirmed).size(), 11U);
  for (auto state : {SessionState::Pending, SessionState::Confirmed}) {
    EXPECT_EQ(session_state_from_json(session_state_json(state)), state);
  }
}

TEST(SessionState, AnythingButTheTwoNamesIsAnErrorOnLoad) {
  // The unquoted name, a different case, trailing text and an array around a valid name are all
  // refused.
  for (std::string_view text : {"Pending", "\"pending\"", "\"Absent\"", "1", "null", "", "\"Confirmed\" x",
                                "[\"Pending\"]"}) {
    EXPECT_FALSE(session_state_from_json(text).has_value()) << text;
  }
  EXPECT_EQ(session_state_from_json("\"Gone\"").error(), "unknown variant `Gone`, expected `Pending` or `Confirmed`");
}

}  // namespace
}  // namespace velkor::protocol
