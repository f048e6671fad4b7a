/*
 * Pins the default settings and shows that copying a Configure copies handles to its cells, not
 * their contents. A write through the copy is therefore seen through the original, while a second
 * make_default starts from fresh cells.
 */
#include "docengine/state/configure.h"

#include <gtest/gtest.h>

namespace velkor::docengine {
namespace {

TEST(Configure, DefaultsAndCellsSharedByCopies) {
  const Configure config = Configure::make_default();
  EXPECT_EQ(config.text_styles->read()->map.size(), 7U);
  EXPECT_FALSE(config.record_timestamps->load());
  EXPECT_EQ(config.merge_interval->load(), 1000);
  EXPECT_FALSE(config.detached_editing->load());
  EXPECT_TRUE(config.root_id_set->lock()->empty());
  EXPECT_FALSE(config.omit_empty_roots->load());

  const Configure copy = config;
  // The copy is const, yet its cells can be written: constness covers the handles and not what
  // they point to.
  copy.merge_interval->store(5);
  copy.record_timestamps->store(true);
  copy.root_id_set->lock()->insert(ContainerID::root("hidden", ContainerType::kMap));
  copy.text_styles->write()->map.emplace("strike", 1);
  EXPECT_EQ(config.merge_interval->load(), 5);
  EXPECT_TRUE(config.record_timestamps->load());
  EXPECT_EQ(config.root_id_set->lock()->size(), 1U);
  EXPECT_EQ(config.text_styles->read()->map.size(), 8U);

  // Two defaults share nothing.
  EXPECT_EQ(Configure::make_default().merge_interval->load(), 1000);
}

}  // namespace
}  // namespace velkor::docengine
