// LeafCheckContext: where a check that a group leaf's signature key derives
// to its claimed address runs; its phrase opens the mismatch message.
// Constants and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::mls {

enum class LeafCheckContext : std::uint8_t {
  WelcomeRatchetTree = 0,
  CommittedAddProposal = 1,
  CommittedUpdateProposal = 2,
  CommitUpdatePath = 3,
  MessageSender = 4,
  StoredRoster = 5,
};

// "Welcome ratchet-tree", "committed Add proposal's", ...
std::string_view context_phrase(LeafCheckContext context);
// "WelcomeRatchetTree", ... (debug form)
std::string_view context_name(LeafCheckContext context);

}  // namespace velkor::mls
