// What a removal floor keeps out. The floor is the version a document had
// when it was removed; content it covers is stale and must not bring the
// document back, nor enter a document created again under the same name
// (that one starts empty, with changes of its own the floor never names).
// A change the floor does not cover outlives the removal, and the document
// lives on with the history it grew from. Once a document here holds such
// a change together with content the floor covers, what the floor covers
// is part of a living document, and every member must take it to agree.
#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "datastore/version_encoding.h"

namespace velkor::data_sync {

bool DataSync::lives_on_past_removal(std::string_view space, std::string_view doc, ByteView floor) {
  const datastore::SpaceRecord* record = cached_space_record(space);
  if (record == nullptr || !record->docs.contains(std::string(doc))) return false;
  auto entry = store_.enter_document(space, doc);
  if (!entry) return false;
  const Bytes version = (*entry)->handle.encoded_current_version();
  auto straddles = datastore::encoded_version_straddles(floor, version);
  return straddles && *straddles;
}

}  // namespace velkor::data_sync
