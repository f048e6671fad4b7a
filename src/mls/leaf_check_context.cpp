/*
 * Maps a LeafCheckContext to its two texts by using the enum's number as an index into one
 * constexpr table. Both accessors go through the same range check and return views of string
 * literals, which stay valid for the whole program.
 */
#include "mls/leaf_check_context.h"

#include <array>

#include "platform/base/internal_fault.h"

namespace velkor::mls {

namespace {

struct ContextNames {
  std::string_view phrase;
  std::string_view name;
};

// Rows stand in the order of the enumerators' values: MessageSender is 4 and so reads the fifth
// row.
constexpr std::array<ContextNames, 6> kContexts{{
    {"Welcome ratchet-tree", "WelcomeRatchetTree"},
    {"committed Add proposal's", "CommittedAddProposal"},
    {"committed Update proposal's", "CommittedUpdateProposal"},
    {"commit update-path", "CommitUpdatePath"},
    {"message sender's", "MessageSender"},
    {"stored roster", "StoredRoster"},
}};

const ContextNames& row(LeafCheckContext context) {
  const auto index = static_cast<std::size_t>(context);
  // A cast can give the enum a value without a row, such as 6, which must not index the table.
  fault_unless(index < kContexts.size(), "leaf check context out of range");
  return kContexts[index];
}

}  // namespace

std::string_view context_phrase(LeafCheckContext context) { return row(context).phrase; }
std::string_view context_name(LeafCheckContext context) { return row(context).name; }

}  // namespace velkor::mls
