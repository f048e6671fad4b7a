// Every event kind against its golden JSON line and diagnostic text.
#include <gtest/gtest.h>

#include <string>

#include "golden_events.h"

namespace velkor::protocol {
namespace {

using test_data::Golden;
using test_data::golden_events;
using E = ProtocolEvent;

TEST(ProtocolEventGolden, EveryKindInIndexOrderWritesItsJsonAndDiagnosticText) {
  const auto cases = golden_events();
  // Stops before the loop: a table of another length would make the index checks below misleading.
  ASSERT_EQ(cases.size(), kProtocolEventKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Golden& g = cases[i];
    SCOPED_TRACE(std::string(g.event.kind_name()));
    // Row position must equal the kind's index, so new rows go where the kind is declared.
    EXPECT_EQ(g.event.index(), i);
    EXPECT_EQ(g.event.to_json(), g.json);
    EXPECT_EQ(g.event.diagnostic_text(), g.diagnostic);
  }
}

TEST(ProtocolEventGolden, DeepCopiesAreEqualAndIndependent) {
  for (const Golden& g : golden_events()) {
    // Comparing by text also works for the row holding a NaN score, which is not equal to itself
    // as a float.
    ProtocolEvent copy = g.event;
    EXPECT_EQ(copy.to_json(), g.json);
    EXPECT_EQ(copy.diagnostic_text(), g.diagnostic);
  }
  ProtocolEvent original = E::MessageReceived{.reply_context = test_data::golden_reply()};
  ProtocolEvent copy = original;
  EXPECT_EQ(copy, original);
  // Changes nested data through the copy; a copy sharing its reply context would alter the
  // original too.
  copy.get_if<E::MessageReceived>()->reply_context->text = "changed";
  EXPECT_EQ(original.get_if<E::MessageReceived>()->reply_context->text, "quoted");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace velkor::protocol
