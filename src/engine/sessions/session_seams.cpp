// Where the session layer hands over to document sync, which this engine
// does not have yet: the call is made at the point it expects it and does
// nothing until it exists.
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::offer_document_versions_on_confirmation(std::string_view /*peer_id*/,
                                                     std::string_view /*source_event*/) {}

}  // namespace velkor::engine
