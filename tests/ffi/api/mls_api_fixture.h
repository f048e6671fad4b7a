// A host object over a manual clock, with MLS initialised over in-memory
// storages when asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"

namespace velkor::ffi::testing {

inline std::shared_ptr<VelkorApi> make_mls_api(bool initialise) {
  auto api = VelkorApi::create(valid_config(), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  if (initialise) {
    EXPECT_TRUE((*api)
                    ->initialize_mls(std::make_shared<mls::testing::TestBackend>(),
                                     std::make_shared<protocol::testing::MemoryStateStorage>())
                    .has_value());
  }
  return *api;
}

}  // namespace velkor::ffi::testing
