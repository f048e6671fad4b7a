// Where an unproven-leaf report comes from: a declined Welcome, a refused
// commit or the local roster check. Its byte is part of the report's
// rate-limit key; its name is the `site` field of the log lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::group_mesh {

enum class GroupSite : std::uint8_t { WelcomeDeclined = 0, CommitRefused = 1, RosterEntry = 2 };

constexpr std::string_view group_site_name(GroupSite site) {
  switch (site) {
    case GroupSite::WelcomeDeclined:
      return "WelcomeDeclined";
    case GroupSite::CommitRefused:
      return "CommitRefused";
    case GroupSite::RosterEntry:
      return "RosterEntry";
  }
  return "RosterEntry";
}

}  // namespace velkor::group_mesh
