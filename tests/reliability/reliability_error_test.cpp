/*
 * Checks the display text of reliability errors and how it is carried into a protocol error.
 */
#include "reliability/reliability_error.h"

#include <gtest/gtest.h>

#include "protocol/protocol_error.h"

namespace velkor::reliability {
namespace {

TEST(ReliabilityError, DisplayTextsAndTheProtocolWrapping) {
  struct Case {
    ReliabilityError error;
    const char* display;
  };
  // A timeout adds its text around the message id, a core error puts a prefix before the inner
  // display, and a reached limit shows its text unchanged.
  const Case cases[] = {
      {ReliabilityError::ack_timeout("67e55044-10b1-426f-9247-bb680e5fe0c8"),
       "ACK timeout for message 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {ReliabilityError::core_error(core::CoreError::invalid_message("bad uuid")),
       "Core error: Invalid message: bad uuid"},
      {ReliabilityError::limit_reached("Maximum pending ACKs limit reached (no lower priority ACKs to evict)"),
       "Maximum pending ACKs limit reached (no lower priority ACKs to evict)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Wrapping keeps the whole inner text, so prefixes add up: "Reliability error: Core error:
    // Invalid message: bad uuid".
    const protocol::ProtocolError wrapped = to_protocol_error(c.error);
    EXPECT_EQ(wrapped.kind(), protocol::ProtocolError::Kind::Reliability);
    EXPECT_EQ(wrapped.display(), std::string("Reliability error: ") + c.display);
  }
}

}  // namespace
}  // namespace velkor::reliability
