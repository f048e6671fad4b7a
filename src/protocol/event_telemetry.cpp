// The telemetry copy of protocol events, generated from the event list: key
// removal by member type, pseudonymisation by the members marked Pseudo.
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol_event.h"
#include "protocol/telemetry_dispatch.h"

namespace velkor::protocol {

namespace {

// Media metadata never reaches telemetry with its key material.
template <typename T>
void remove_key_material(T&) {}

// For an argument of this type the overload wins over the empty template above, since a
// non-template is preferred when both match equally well. A media member of another type, say a
// vector, would take the empty template and keep its key material.
void remove_key_material(std::optional<core::MediaMetadata>& media) {
  if (media && media->has_key_material()) media = media->without_key_material();
}

void pseudonymize(std::string& id, const PseudonymSettings& p) { pseudonymize_in_place(id, p); }

void pseudonymize(std::optional<std::string>& id, const PseudonymSettings& p) {
  if (id) pseudonymize_in_place(*id, p);
}

void pseudonymize(std::vector<std::string>& ids, const PseudonymSettings& p) {
  for (auto& id : ids) pseudonymize_in_place(id, p);
}

void pseudonymize(std::optional<core::ForwardInfo>& forward, const PseudonymSettings& p) {
  if (forward) pseudonymize_in_place(forward->original_sender, p);
}

void pseudonymize(std::optional<core::ReplyContext>& reply, const PseudonymSettings& p) {
  if (reply) pseudonymize_in_place(reply->sender, p);
}

void pseudonymize(std::vector<GroupMemberEntry>& members, const PseudonymSettings& p) {
  for (auto& m : members) pseudonymize_in_place(m.user_id, p);
}

void pseudonymize(std::vector<GroupSummary>& groups, const PseudonymSettings& p) {
  for (auto& g : groups) pseudonymize_in_place(g.group_id, p);
}

// Both fields of a claim are replaced, since either one would identify the user.
void pseudonymize(std::vector<ResolvedClaim>& claims, const PseudonymSettings& p) {
  for (auto& c : claims) {
    pseudonymize_in_place(c.address, p);
    pseudonymize_in_place(c.public_key, p);
  }
}

// Empty types whose only role is to select a telemetry_member overload at compile time.
struct PseudoTag {};
struct KeepTag {};
[[maybe_unused]] constexpr PseudoTag Pseudo;
[[maybe_unused]] constexpr KeepTag Keep;

// The remove_key_material and pseudonymize overloads must stay declared above this template,
// because argument-dependent lookup does not search the unnamed namespace when the template is
// instantiated.
template <typename T>
void telemetry_member(T& member, const PseudonymSettings& p, PseudoTag) {
  // Stands outside the enabled check, so key material is removed even when pseudonyms are switched
  // off.
  remove_key_material(member);
  if (p.enabled) pseudonymize(member, p);
}

template <typename T>
void telemetry_member(T& member, const PseudonymSettings&, KeepTag) {
  remove_key_material(member);
}

// The expansion relies on prepare naming its parameters e and p; the telemetry column supplies
// Pseudo or Keep as the tag argument.
#define VELKOR_TELEMETRY_MEMBER(type, name, json, diagnostic, telemetry) telemetry_member(e.name, p, telemetry);
#define VELKOR_TELEMETRY_KIND(Kind, dotted, tag)                     \
  void prepare(ProtocolEvent::Kind& e, const PseudonymSettings& p) { \
    VELKOR_EVENT_FIELDS_##Kind(VELKOR_TELEMETRY_MEMBER)              \
  }
VELKOR_PROTOCOL_EVENTS(VELKOR_TELEMETRY_KIND)
#undef VELKOR_TELEMETRY_KIND
#undef VELKOR_TELEMETRY_MEMBER

}  // namespace

void prepare_telemetry_copy(ProtocolEvent& event, const PseudonymSettings& pseudonyms) {
  // The generic lambda picks the prepare overload for the concrete event type. The event is
  // changed in place, so a caller that still needs the original must pass a copy.
  visit_event(event, [&pseudonyms](auto& e) { prepare(e, pseudonyms); });
}

}  // namespace velkor::protocol
