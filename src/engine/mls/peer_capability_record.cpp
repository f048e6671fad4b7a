/*
 * Converts a peer's capability record to and from the JSON text kept in protocol-state storage.
 * One shape table names the members, and lists_of lines the record's byte lists up with it, so
 * that writer and reader walk the same order by index. The Nostr key is the one member that is not
 * a list, and both directions handle it apart. Empty members are left out on writing and stay
 * empty on reading.
 */
#include "engine/mls/peer_capability_record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

#include "mls/manager/json_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::engine {

namespace json = platform::json;

namespace {

// The order here must match lists_of and kNostrKeyAt, as members are paired by position alone. No
// member is required, because the writer omits the empty ones.
constexpr json::RecordShape<8> kPeerCapabilityRecordShape{
    .type_name = "struct PeerCapabilityRecord",
    .names = {"env_versions", "rich_versions", "data_versions", "attested_rich_versions", "attested_data_versions",
              "ctrl_versions", "nostr_pubkey", "wire_versions"},
    .required_mask = 0,
    .min_elements = 0};
// The one member of the shape that is not a list.
constexpr std::size_t kNostrKeyAt = 6;

// The record's lists in the shape's order, none at the key's place.
template <typename Record>
auto lists_of(Record& record) {
  using List = std::conditional_t<std::is_const_v<Record>, const Bytes, Bytes>;
  // The pointers reach into the caller's record and are valid only while it lives; both users test
  // for kNostrKeyAt before they dereference.
  return std::array<List*, kPeerCapabilityRecordShape.names.size()>{
      &record.env_versions,           &record.rich_versions, &record.data_versions, &record.attested_rich_versions,
      &record.attested_data_versions, &record.ctrl_versions, nullptr,               &record.wire_versions};
}

}  // namespace

// When this holds, apply_capability_advert deletes the stored record instead of writing an empty
// one.
bool PeerCapabilityRecord::is_empty() const {
  return env_versions.empty() && rich_versions.empty() && data_versions.empty() && attested_rich_versions.empty() &&
         attested_data_versions.empty() && ctrl_versions.empty() && !nostr_pubkey && wire_versions.empty();
}

// Taking the smaller of size and cap keeps the end iterator in range: a shorter list is copied
// whole, and one two entries over the cap loses its last two.
Bytes capability_list_head(const Bytes& list) {
  return Bytes(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kCapabilityListCap)));
}

std::string write_peer_capability_record(const PeerCapabilityRecord& record) {
  json::Writer out;
  out.begin_object();
  const auto lists = lists_of(record);
  for (std::size_t at = 0; at < lists.size(); ++at) {
    if (at == kNostrKeyAt) {
      if (record.nostr_pubkey) out.key(kPeerCapabilityRecordShape.names[at]).string(*record.nostr_pubkey);
    } else if (!lists[at]->empty()) {
      out.key(kPeerCapabilityRecordShape.names[at]);
      mls::write_byte_array(out, *lists[at]);
    }
  }
  out.end_object();
  return out.take();
}

// load_peer_capabilities treats a failure here like an absent record.
std::expected<PeerCapabilityRecord, json::JsonError> read_peer_capability_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  PeerCapabilityRecord record;
  // Points into the local record, so the reads below fill it in place.
  const auto lists = lists_of(record);
  auto read = json::read_record(
      *value, kPeerCapabilityRecordShape,
      [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        if (index == kNostrKeyAt) {
          return json::assign(record.nostr_pubkey,
                              json::read_optional(member, [](const json::Value& v) { return json::read_string(v); }));
        }
        return json::assign(*lists[index], mls::read_byte_array(member));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace velkor::engine
