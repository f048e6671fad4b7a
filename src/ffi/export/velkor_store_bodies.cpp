// The bodies of the built-in file-store exports: the host's directories and
// store key go to the host-API object, which opens, locks and gives up the
// sealed stores.
#include "ffi/export/velkor_bodies.h"

namespace velkor::ffi::bodies {

std::expected<void, VelkorError> velkor_initialize_mls_with_file_stores(VelkorApi& api, std::string mls_root,
                                                                        std::string state_root,
                                                                        SecretBytes store_key) {
  // The host object wipes its own copy however the call ends.
  return api.initialize_mls_with_file_stores(mls_root, state_root,
                                             Bytes(store_key.view().begin(), store_key.view().end()));
}

std::expected<void, VelkorError> velkor_close_file_stores(VelkorApi& api) { return api.close_file_stores(); }

}  // namespace velkor::ffi::bodies
