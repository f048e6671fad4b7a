// Readers of the changes an export blob carries, for merging into a document
// that already has content. They never change the document; the caller holds
// the op log's lock.
#pragma once

#include <expected>
#include <vector>

#include "docengine/common/sorv_error.h"
#include "docengine/doc/export_blob.h"
#include "docengine/oplog/change.h"

namespace velkor::docengine {

class OpLog;

// The changes of an updates body that `oplog` does not have yet (a block's
// known prefix trimmed), sorted by Lamport.
std::expected<std::vector<Change>, SorvError> decode_updates(const OpLog& oplog, ByteView body);
// The changes of a blob of any readable mode, sorted by Lamport.
std::expected<std::vector<Change>, SorvError> decode_oplog(const OpLog& oplog, const ParsedBlobHeader& header);

}  // namespace velkor::docengine
