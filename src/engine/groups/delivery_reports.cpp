// The relay's delivery report for one broadcast: it settles the tracked
// broadcast and re-issues per-member copies to every member the relay
// neither delivered to nor pushed to.
#include <set>

#include "engine/groups/broadcast_ciphertext.h"
#include "engine/velkor.h"
#include "group_mesh/delivery_report.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_broadcasts.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// Settles one tracked broadcast from the relay's report. The report is matched by message id and
// then by group id, the entry is moved out of the tracker, and the roster minus everyone delivered
// or pushed to gets the same ciphertext again through fan_out_group_message. One event closes the
// exchange, even when nobody needed a new copy. Only a report that fails to parse is an error; one
// that matches nothing returns success and emits no event.
std::expected<void, ProtocolError> Velkor::internet_group_report_received(std::string_view report_text) {
  auto report = group_mesh::RelayGroupDeliveryReport::parse(report_text);
  if (!report) return std::unexpected(ProtocolError::serialization("Parse group delivery report: " + report.error().display()));

  group_mesh::RelayBroadcasts& tracker = group_mesh_->relay_broadcasts;
  auto tracked = tracker.find(report->message_id);
  if (tracked == tracker.end()) {
    log::debug(kGroupMeshLogTarget, "Group delivery report correlates with no in-flight broadcast, ignoring",
               {log::field("group_id", report->group_id), log::field("msg_id", report->message_id)});
    return {};
  }
  // A mismatch returns before the erase, so the entry stays armed and a report naming the right
  // group can still settle it.
  if (tracked->second.group_id != report->group_id) {
    log::warn(kGroupMeshLogTarget, "Group delivery report names a different group than the armed broadcast, ignoring",
              {log::field("report_group", report->group_id), log::field("armed_group", tracked->second.group_id),
               log::field("msg_id", report->message_id)});
    return {};
  }
  // The entry is moved out before the erase destroys it. Erasing ahead of the re-send also means
  // that a second report for the same message id finds nothing and cannot trigger another fan-out.
  const group_mesh::RelayBroadcastEntry entry = std::move(tracked->second);
  tracker.erase(tracked);
  // The relay's own list of misses is only logged. Who gets a new copy is worked out from the
  // roster below, so a member the relay mentions in no list is still covered.
  for (const group_mesh::RelayGroupDeliveryMiss& miss : report->missed) {
    log::debug(kGroupMeshLogTarget, "Relay reports group member missed",
               {log::field("group_id", entry.group_id), log::field("member", miss.username),
                log::field("reason", miss.reason)});
  }

  std::set<std::string, std::less<>> reached(report->delivered.begin(), report->delivered.end());
  reached.insert(report->pushed.begin(), report->pushed.end());
  std::vector<std::string> unreached;
  for (std::string& member : fresh_or_cached_members(entry.group_id)) {
    // With a roster of a, b, c and d on device a, delivered {b} and pushed {c}, only d is left.
    if (member != local_user_id_ && !reached.contains(member)) unreached.push_back(std::move(member));
  }
  std::vector<std::string> reissued;
  if (!unreached.empty()) {
    log::info(kGroupMeshLogTarget, "Re-sending group message per-member to members the relay did not reach",
              {log::field("group_id", entry.group_id), log::field("msg_id", report->message_id),
               log::field("count", unreached.size())});
    reissued = fan_out_group_message(ciphertext_of(report->message_id, entry), unreached, entry.priority).succeeded;
  }
  // The report's fields are moved from here, so this has to stay after their last use above.
  // missed_reissued holds the members whose new copy succeeded, not everyone who was tried.
  emit_event(ProtocolEvent::GroupMessageDeliveryReport{.group_id = entry.group_id,
                                                       .message_id = std::move(report->message_id),
                                                       .delivered = std::move(report->delivered),
                                                       .pushed = std::move(report->pushed),
                                                       .missed_reissued = std::move(reissued)});
  return {};
}

}  // namespace velkor::engine
