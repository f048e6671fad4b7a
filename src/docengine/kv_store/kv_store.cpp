/*
 * Wraps a store in a new mutex and shares both by reference count.
 */
#include "docengine/kv_store/kv_store.h"

namespace velkor::docengine {

KvStoreHandle make_kv_store_handle(std::unique_ptr<KvStore> store) {
  return std::make_shared<EngineMutex<std::unique_ptr<KvStore>>>(std::move(store));
}

}  // namespace velkor::docengine
