/*
 * Pins how free failure texts become a fixed set of reason codes, and which reasons count as a
 * failed delivery. Texts match whole and exactly: other case, a leading space or an added suffix
 * falls back to transport_send_failed, as does empty text.
 */
#include "delivery/send_failure_reasons.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::delivery {
namespace {

TEST(SendFailureReasons, KnownCodesPassAndEverythingElseIsATransportFailure) {
  struct Case {
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"recipient_unreachable", "recipient_unreachable"},
      {"relay_pushed", "relay_pushed"},
      {"relay_stored", "relay_stored"},
      {"relay_pushed_stored", "relay_pushed_stored"},
      {"transport_not_connected", "transport_not_connected"},
      {"protocol_state_invalid", "protocol_state_invalid"},
      {"Welcome send confirmation timed out", "send_confirmation_timed_out"},
      {"", "transport_send_failed"},
      {"RELAY_PUSHED", "transport_send_failed"},
      {"recipient_unreachable: no route", "transport_send_failed"},
      {" relay_pushed", "transport_send_failed"},
      {"Internet transport send failed", "transport_send_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_reason_code(c.text), c.code) << c.text;
}

// A stored message is still undelivered, so relay_stored counts as a failure while
// relay_pushed_stored does not. A missing reason counts as a failure too.
TEST(SendFailureReasons, OnlyRelayPushesAreNoDeliveryFailure) {
  EXPECT_FALSE(reason_is_delivery_failure("relay_pushed"));
  EXPECT_FALSE(reason_is_delivery_failure("relay_pushed_stored"));
  EXPECT_TRUE(reason_is_delivery_failure(std::nullopt));
  EXPECT_TRUE(reason_is_delivery_failure("relay_stored"));
  EXPECT_TRUE(reason_is_delivery_failure("Internet transport send failed"));
}

}  // namespace
}  // namespace velkor::delivery
