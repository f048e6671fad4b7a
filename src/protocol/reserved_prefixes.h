// The reserved control prefixes: contents that begin with one of them are
// protocol traffic, never user text. One table serves the send road (which
// refuses them), forwarding and the inbound dispatch. Constant data.
#pragma once

#include <array>
#include <string_view>

namespace velkor::protocol {

inline constexpr std::size_t kReservedPrefixCount = 36;

// In this order; "__SVC_" is the family entry that also begins the four
// service prefixes, every other entry is a prefix of no other.
inline constexpr std::array<std::string_view, kReservedPrefixCount> kReservedPrefixes = {
    "__MLS_KEY_PKG__",     "__MLS_WELCOME__",        "__MLS_ENC__",          "__MLS_CONFIRM_PROBE__",
    "__MLS_CONFIRM_ACK__", "__MLS_ENC_CONFIRM__",    "__RICH_V1__",          "__DATA_V1__",
    "__CONN_REQ__",        "__CONN_ACC__",           "__CONN_REJ__",         "__CONN_CAN__",
    "__GROUP_CREATED__",   "__GROUP_MSG__",          "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",      "__USER_GROUPS__",        "__GROUP_ERROR__",      "__GRP_MLS_MSG__",
    "__GRP_MLS_WELCOME__", "__GRP_MLS_COMMIT__",     "__GRP_MLS_LEAVE__",    "__GRP_RELAY_REG__",
    "__GRP_RELAY_BCAST__", "__GRP_ROLE_CHG__",       "__GRP_RENAME__",       "__PRESENCE__",
    "__TYPING__",          "__READ_RECEIPT__",       "__CUSTODY_RECEIPT__",  "__SVC_",
    "__SVC_DISC_Q__",      "__SVC_DISC_R__",         "__SVC_REQ__",          "__SVC_RESP__",
};

// A document-sync frame of the data layer, only ever inside a sealed payload.
inline constexpr std::string_view kDataSyncPrefix = "__DATA_V1__";
// The three peer notices a host can ask for.
inline constexpr std::string_view kTypingPrefix = "__TYPING__";
inline constexpr std::string_view kPresencePrefix = "__PRESENCE__";
inline constexpr std::string_view kReadReceiptPrefix = "__READ_RECEIPT__";
// The connection handshake: a request and an acceptance carry a JSON
// payload after the prefix; a cancellation and a rejection are the bare
// prefix.
inline constexpr std::string_view kConnectionRequestPrefix = "__CONN_REQ__";
inline constexpr std::string_view kConnectionAcceptedPrefix = "__CONN_ACC__";
inline constexpr std::string_view kConnectionRejectedPrefix = "__CONN_REJ__";
inline constexpr std::string_view kConnectionCancelledPrefix = "__CONN_CAN__";

// True when the content's bytes begin with an entry of the table: exact,
// case-sensitive, no trimming. Allocates nothing.
constexpr bool is_reserved_internal_prefix(std::string_view content) {
  if (!content.starts_with("__")) return false;  // every entry begins so
  for (std::string_view prefix : kReservedPrefixes) {
    if (content.size() >= prefix.size() && content.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace velkor::protocol
