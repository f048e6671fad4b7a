// The display texts of DataError and its conversion into the core error.
#include "datastore/data_error.h"

#include <fmt/format.h>

#include "platform/base/overloaded.h"
#include "platform/text/debug_quote.h"
#include "protocol/protocol_error.h"

namespace velkor::datastore {

// The visitor has one lambda per alternative and no catch-all, so adding an alternative to Variant
// fails to compile until it gets a text here. The texts also decide equality, since operator==
// compares them: two Operation errors that differ only in refused_argument are equal.
std::string DataError::display() const {
  return std::visit(
      Overloaded{
          [](const Corrupt& e) { return "document data is corrupt: " + e.text; },
          [](const Poisoned&) { return std::string("document handle is poisoned by an earlier decode failure"); },
          [](const DocumentTooLarge& e) {
            return fmt::format("document is {} bytes compacted, over the {} byte cap", e.size, e.cap);
          },
          [](const ValueTooLarge& e) { return fmt::format("value is {} bytes, over the {} byte limit", e.size, e.limit); },
          [](const InvalidName& e) {
            return fmt::format("invalid name {}: {}", platform::text::debug_quoted(e.name), e.reason);
          },
          [](const InvalidAttachment& e) { return std::string("invalid attachment: ") + e.reason; },
          [](const PositionOutOfRange& e) {
            return fmt::format("position {} is out of range for length {}", e.position, e.len);
          },
          [](const Operation& e) { return "data operation failed: " + e.text; },
      },
      v_);
}

protocol::ProtocolError DataError::into_protocol_error() const {
  using protocol::ProtocolError;
  return std::visit(
      Overloaded{
          [](const Corrupt& e) { return ProtocolError::document_corrupt(e.text); },
          [](const Operation& e) {
            // The flag separates a bad call from a bad document: only a refused argument leaves
            // the document out of the blame.
            return e.refused_argument ? ProtocolError::invalid_argument(e.text) : ProtocolError::document_corrupt(e.text);
          },
          [](const Poisoned&) {
            return ProtocolError::document_corrupt("document handle poisoned by an earlier decode failure");
          },
          [](const DocumentTooLarge& e) { return ProtocolError::document_too_large(e.size, e.cap); },
          [this](const auto&) { return ProtocolError::invalid_argument(display()); },
      },
      v_);
}

}  // namespace velkor::datastore
