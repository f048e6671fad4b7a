// Seeded random runs over one group of up to four installs: the admin adds
// and removes, every member self-updates and sends; after each step every
// member agrees on the epoch and the roster, and messages arrive intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "installs.h"

namespace velkor::mls {
namespace {

using testing::Install;
using testing::must;

// Choices are drawn by index from a fixed seed, so a failing run takes the same path again even
// where the installs' keys and ids differ. Three seeds of 24 steps give 72 steps in all.
TEST(MlsGroupsRandom, MembersAgreeAfterEveryStep) {
  int adds = 0;
  int removals = 0;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto clock = testing::start_clock();
    std::vector<std::unique_ptr<Install>> installs;
    for (int i = 0; i < 4; ++i) installs.push_back(std::make_unique<Install>(clock));
    Install& admin = *installs[0];
    const std::string group = must(admin->create_group("random")).group_id;
    // Holds indices into installs, in order. Index 0 is the admin, who is never removed, so it
    // stays the first entry.
    std::set<std::size_t> in_group{0};

    // Every member but the sender processes the envelope.
    auto deliver = [&](std::size_t sender, const sealed::EncryptedMessage& envelope, std::optional<Bytes> expected) {
      // Whoever is in in_group at the time of the call must open the envelope, so callers change
      // the set before or after delivery on purpose. A commit yields an empty optional, a message
      // its text.
      for (std::size_t member : in_group) {
        if (member == sender) continue;
        auto outcome = installs[member]->reload().decrypt(envelope, installs[sender]->id);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        EXPECT_EQ(*outcome, expected);
      }
    };
    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE(step);
      std::vector<std::size_t> members(in_group.begin(), in_group.end());
      std::vector<std::size_t> outside;
      for (std::size_t i = 0; i < installs.size(); ++i) {
        if (!in_group.contains(i)) outside.push_back(i);
      }
      // Only the self-update and the message use the actor; adds and removals go through the
      // admin.
      const std::size_t actor = members[random() % members.size()];
      switch (random() % 4) {
        case 0: {
          if (outside.empty()) break;
          const std::size_t joining = outside[random() % outside.size()];
          Install& newcomer = *installs[joining];
          AddedMember added = must(admin->add_member(group, newcomer.id, newcomer.key_package()));
          // The existing members take the commit while the newcomer is still outside the set,
          // because it enters by the Welcome and has no earlier epoch from which to process that
          // commit.
          deliver(0, added.commit, std::nullopt);
          must(newcomer.reload().process_welcome(WelcomeMessage::from_json(added.welcome.to_json()).value()));
          in_group.insert(joining);
          ++adds;
          break;
        }
        case 1: {
          if (members.size() < 2) break;
          // Skips position 0 and so the admin: with members {0, 2, 3} the index is 1 + (0 or 1),
          // which picks install 2 or 3.
          const std::size_t leaving = members[1 + random() % (members.size() - 1)];
          auto removal = must(admin->remove_member(group, installs[leaving]->id));
          // Erased before delivery, so the removed install is not asked to process its own
          // removal. It then drops its copy of the group by itself, and a later step may add it
          // again.
          in_group.erase(leaving);
          deliver(0, removal, std::nullopt);
          must((*installs[leaving])->leave_group(group));
          ++removals;
          break;
        }
        case 2:
          deliver(actor, must(installs[actor]->reload().self_update(group)), std::nullopt);
          break;
        default: {
          const Bytes text = testing::text_bytes("step " + std::to_string(step));
          deliver(actor, must(installs[actor]->reload().encrypt_group_message(group, text)), text);
          break;
        }
      }
      // The expected roster comes from the test's own bookkeeping, not from a manager. Both sides
      // are sorted because leaf order depends on the history of adds and removals.
      std::vector<std::string> expected_members;
      for (std::size_t member : in_group) expected_members.push_back(installs[member]->id);
      std::ranges::sort(expected_members);
      const GroupRoster reference = must(admin->group_roster(group)).value();
      for (std::size_t member : in_group) {
        GroupRoster roster = must((*installs[member])->group_roster(group)).value();
        std::vector<std::string> got = roster.members;
        std::ranges::sort(got);
        EXPECT_EQ(got, expected_members) << "member " << member;
        EXPECT_EQ(roster.epoch, reference.epoch) << "member " << member;
        EXPECT_EQ(roster.unproven_leaf_count, 0u);
      }
      // A failed ASSERT inside deliver returns from the lambda alone. This check ends the whole
      // test at the first bad step, before later steps pile up follow-on failures.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Both counters run over all the seeds and guard against a sequence of draws that hardly reaches
  // the add and remove branches.
  EXPECT_GE(adds, 3);
  EXPECT_GE(removals, 2) << "the seeds exercise re-adding removed installs";
}

}  // namespace
}  // namespace velkor::mls
