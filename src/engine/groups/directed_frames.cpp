// Document-sync frames as group messages: to the whole roster, or directed
// to one member. A directed frame leaves a gap in every other member's view
// of the sender's ratchet, so at most 256 go out per group and epoch
// between two whole-roster sends (copies sealed anew for one member count
// too); the next one is promoted to the roster, or withheld while the
// group's replication gate is closed.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// Seals one replication frame for the group and hands it to one member or to the whole roster. The
// roster and the directed-frame budget decide first whether the frame goes out and how wide; then
// it is sealed under the MLS read lock, counted against the budget, and fanned out with the lock
// released. Withholding a frame, or having nobody to send to, counts as success, and so does a
// fan-out that fails for some members. Errors come only from reading the roster, taking the lock,
// parsing the group id or sealing.
std::expected<void, ProtocolError> Velkor::send_directed_replication_frame(std::string_view group_id,
                                                                           std::optional<std::string_view> member,
                                                                           std::string_view frame) {
  auto members = group_member_list(group_id);
  if (!members) return std::unexpected(std::move(members.error()));
  // all_of is true for an empty list as well, so an empty roster and a group holding only this
  // device both end here, before anything is sealed.
  if (std::ranges::all_of(*members, [&](const std::string& m) { return m == local_user_id_; })) return {};
  // The gate is open when data sync is enabled here and every other member is known to be data
  // capable. It is consulted only for a directed frame whose budget is spent; a frame without a
  // member is sent whatever its value.
  const bool gate_open = data_->enabled() && std::ranges::all_of(*members, [&](const std::string& m) {
                           return m == local_user_id_ || peer_is_data_capable(m);
                         });

  bool budget_spent = false;
  if (member) {
    auto roster = group_info(group_id);
    if (!roster) return std::unexpected(std::move(roster.error()));
    if (!*roster) return std::unexpected(ProtocolError::group_not_found(std::string(group_id)));
    // The budget is kept per epoch, so the roster is read for its epoch and not just its members.
    budget_spent = group_mesh::directed_frame_budget_spent(*group_mesh_, group_id, (*roster)->epoch);
    if (budget_spent && !gate_open) {
      log::debug(kGroupMeshLogTarget,
                 "Withholding a directed replication frame: its ratchet budget is spent and the group's "
                 "replication gate is held closed, so the promotion that would close the gap may not be sent",
                 {log::field("group_id", group_id)});
      return {};
    }
  }
  // Without a member this is false; with a member and budget left it is true; with the budget
  // spent and the gate open it is false, which turns the frame into a whole-roster send.
  const bool directed = member && !budget_spent;

  // The error is a placeholder so that the result can outlive the block below, whose end releases
  // the read lock before the fan-out starts.
  std::expected<mls::GroupSeal, mls::MlsError> sealed = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    sealed = (**guard)->seal_group_message(id->text(), as_bytes(frame));
  }
  if (!sealed) return std::unexpected(protocol_error_from_mls(sealed.error()));
  // Recorded as soon as sealing succeeds and before any delivery, because sealing has already
  // moved the sender ratchet on, whether or not a copy arrives. The epoch is the one the message
  // was sealed in, and the last argument is true for a whole-roster send.
  group_mesh::record_group_frame_sent(*group_mesh_, group_id, sealed->message.epoch, !directed);
  if (member && budget_spent) {
    log::debug(kGroupMeshLogTarget,
               "Promoting a directed replication frame to the whole roster to keep every member's sender ratchet "
               "within reach",
               {log::field("group_id", group_id)});
  }

  const GroupCiphertext ciphertext{.group_id = std::string(group_id),
                                   .message_id = std::nullopt,
                                   .ciphertext = platform::codec::base64_standard(sealed->message.ciphertext),
                                   .epoch = sealed->message.epoch,
                                   .reply_to = std::nullopt,
                                   .forward_info = std::nullopt};
  const std::vector<std::string> recipients = directed ? std::vector<std::string>{std::string(*member)} : *members;
  GroupFanOut fan_out = fan_out_group_message(ciphertext, recipients, core::MessagePriority::Low, frame,
                                              group_mesh::copy_seal_of(std::string(group_id), *sealed));
  // Failed recipients are joined with commas for the log, as in a,b, and are not reported to the
  // caller.
  if (!fan_out.failed.empty()) {
    std::string failed;
    for (const std::string& m : fan_out.failed) failed += (failed.empty() ? "" : ",") + m;
    log::debug(kGroupMeshLogTarget, "Some members could not be handed a replication frame",
               {log::field("group_id", group_id), log::field("failed", failed)});
  }
  return {};
}

}  // namespace velkor::engine
