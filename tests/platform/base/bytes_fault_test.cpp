/*
 * Checks that text and byte views alias one buffer, and that a failed internal check throws a
 * catchable exception carrying its message.
 */
#include <gtest/gtest.h>

#include "platform/base/bytes.h"
#include "platform/base/internal_fault.h"

namespace velkor {
namespace {

TEST(Bytes, TextViewsShareStorage) {
  // The explicit length keeps the embedded NUL, where a plain literal would stop.
  const std::string text("a\0\xff", 3);
  const ByteView bytes = as_bytes(text);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0xff);
  EXPECT_EQ(as_text(bytes), text);
  EXPECT_EQ(static_cast<const void*>(as_text(bytes).data()), static_cast<const void*>(text.data()));
}

TEST(InternalFault, CarriesTheTextAndNeverAborts) {
  EXPECT_NO_THROW(fault_unless(true, "unused"));
  try {
    fault_unless(false, "assertion failed: index < len");
    FAIL() << "no fault thrown";
  } catch (const std::runtime_error& e) {
    // Caught by reference to the base class, so the dynamic type survives.
    EXPECT_NE(dynamic_cast<const InternalFault*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "assertion failed: index < len");
  }
}

}  // namespace
}  // namespace velkor
