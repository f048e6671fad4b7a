// What OpenDocument keeps of the engine: the document and the stored
// version with its rollback point. Included by the bridge's own files only.
#pragma once

#include <optional>

#include "datastore/open_document.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/version/version_vector.h"

namespace velkor::datastore {

struct OpenDocument::Engine {
  docengine::SorvDoc doc;
  docengine::VersionVector persisted_version;
  std::optional<docengine::VersionVector> previous_version;
};

}  // namespace velkor::datastore
