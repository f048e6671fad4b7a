// A document's configuration: six cells, each shared by every copy, so the
// operation log and the state see a change made through any copy. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "docengine/common/container_id.h"
#include "docengine/common/engine_lock.h"
#include "docengine/container/richtext/style_config.h"

namespace velkor::docengine {

struct Configure {
  static constexpr std::int64_t kDefaultMergeIntervalSeconds = 1000;

  StyleConfigHandle text_styles;
  // Commits without an explicit timestamp take the wall clock.
  std::shared_ptr<std::atomic<bool>> record_timestamps;
  // Seconds within which a local change joins the previous one of its peer;
  // the change store holds the same cell.
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval;
  std::shared_ptr<std::atomic<bool>> detached_editing;
  // Root containers left out when empty (the state's hidden roots).
  std::shared_ptr<EngineMutex<std::unordered_set<ContainerID>>> root_id_set;
  std::shared_ptr<std::atomic<bool>> omit_empty_roots;

  // Default styles, no timestamps, 1000 s merging, no detached editing, no
  // hidden roots.
  static Configure make_default();
};

inline Configure Configure::make_default() {
  return Configure{
      std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles()),
      std::make_shared<std::atomic<bool>>(false),
      std::make_shared<std::atomic<std::int64_t>>(kDefaultMergeIntervalSeconds),
      std::make_shared<std::atomic<bool>>(false),
      std::make_shared<EngineMutex<std::unordered_set<ContainerID>>>(),
      std::make_shared<std::atomic<bool>>(false),
  };
}

}  // namespace velkor::docengine
