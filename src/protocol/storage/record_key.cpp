/*
 * Copies the record key into its slot and wipes it out again; a key of the wrong size faults
 * before the held one is touched.
 */
#include "protocol/storage/record_key.h"

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::protocol {

void RecordKeySlot::install(ByteView key) {
  fault_unless(key.size() == kRecordKeySize, "record key must be 32 bytes");
  std::copy(key.begin(), key.end(), bytes_.begin());
  present_ = true;
}

void RecordKeySlot::clear() {
  platform::crypto::wipe(bytes_);
  present_ = false;
}

}  // namespace velkor::protocol
