// What OpenDocument keeps of the engine: the document, the stored version
// with its rollback point, and the root texts it has attached. Included by
// the bridge's own files only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "datastore/open_document.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/version/version_vector.h"

namespace velkor::datastore {

// Root texts attached once by name.
using RootTexts = std::map<std::string, docengine::TextHandler, std::less<>>;

struct OpenDocument::Engine {
  docengine::SorvDoc doc;
  docengine::VersionVector persisted_version;
  std::optional<docengine::VersionVector> previous_version;
  // Root texts attached once by name: typing into a text finds its handler
  // without the engine's container lookups. Declared after `doc`, so the
  // document's own handle is the last to go.
  RootTexts texts;
};

}  // namespace velkor::datastore
