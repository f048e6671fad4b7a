// What a peer advertised or proved about the versions it speaks, as kept in
// the "peer_capabilities" records. Pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::engine {

// Writers keep at most this many numbers per list.
inline constexpr std::size_t kCapabilityListCap = 8;

struct PeerCapabilityRecord {
  Bytes env_versions;
  Bytes rich_versions;
  Bytes data_versions;
  Bytes attested_rich_versions;
  Bytes attested_data_versions;
  Bytes ctrl_versions;
  std::optional<std::string> nostr_pubkey;  // 64 lower-case hexadecimal digits
  // Last, so that a record without it reads as before.
  Bytes wire_versions;
  friend bool operator==(const PeerCapabilityRecord&, const PeerCapabilityRecord&) = default;

  // Seven empty lists and no key.
  bool is_empty() const;
};

// An object with the keys in field order, each list only when not empty and
// the key only when present; "{}" for an empty record.
std::string write_peer_capability_record(const PeerCapabilityRecord& record);
// Every key optional, unknown keys skipped, a repeated key refused; the
// positional array form is accepted too.
std::expected<PeerCapabilityRecord, platform::json::JsonError> read_peer_capability_record(std::string_view text);

// The first kCapabilityListCap numbers of a list.
Bytes capability_list_head(const Bytes& list);

// The result of reading a peer's record.
struct PeerCapabilityLookup {
  struct Found {
    PeerCapabilityRecord record;
  };
  struct Absent {};
  struct Unreadable {};
  std::variant<Found, Absent, Unreadable> result;
};

}  // namespace velkor::engine
