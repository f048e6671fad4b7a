// The stored form of an ordinary outbox entry (category "outbox", one
// record per message id) and the rule that keeps confirmation probes and
// file chunks out of storage. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "delivery/outbox.h"
#include "platform/json/json_error.h"

namespace velkor::delivery {

inline constexpr std::string_view kOutboxCategory = "outbox";
// Confirmation probes are re-sent by their own schedule, never from storage.
inline constexpr std::string_view kConfirmProbePrefix = "__MLS_CONFIRM_PROBE__";

bool is_confirmation_probe(const core::Message& message);
// File chunks and confirmation probes never get a record.
bool outbox_entry_is_storable(const core::Message& message);

// {"message":{…},"attempt_count":…,"first_sent_at":"…Z","last_sent_at":"…Z",
//  "last_transport":"ble"|null,"relay_pushed":false}, then "resend":{…}
// when the entry keeps one, then "taken_by_a_link":true|false.
std::string outbox_entry_json(const OutboxEntry& entry);

// The object form (the first four members required, a repeated member or
// trailing characters refused) or the array of six to eight values.
std::expected<OutboxEntry, platform::json::JsonError> outbox_entry_from_json(std::string_view text);

}  // namespace velkor::delivery
