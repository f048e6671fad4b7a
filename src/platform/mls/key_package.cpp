/*
 * Derives from an encoded KeyPackage the bytes its signature covers and the hash reference that
 * identifies it.
 */
#include "platform/mls/key_package.h"

#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

Bytes key_package_tbs(const KeyPackage& key_package) {
  return without_trailing_signature(encode(key_package), key_package.signature);
}

Bytes make_key_package_ref(const KeyPackage& key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", encode(key_package));
}

}  // namespace velkor::platform::mls
