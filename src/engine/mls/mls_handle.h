// The engine's handle to its MLS manager: shared, behind a reader-writer
// lock that a writer's fault poisons.
#pragma once

#include <memory>

#include "core/sync.h"

namespace velkor::mls {
class MlsManager;
}

namespace velkor::engine {

using MlsManagerHandle = std::shared_ptr<core::PoisonableRwLock<std::unique_ptr<mls::MlsManager>>>;

}  // namespace velkor::engine
