// ProtocolEvent: the one record through which the engine tells the host what
// happened: 75 kinds, each with its index, dotted name, JSON tag and members
// (all generated from event_list.h). Value type with deep copies; not
// internally locked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "platform/base/bytes.h"
#include "protocol/event_codes.h"
#include "protocol/event_list.h"

namespace velkor::protocol {

// Element of `members` of group_info.
struct GroupMemberEntry {
  std::string user_id;
  std::string role;
  std::string joined_at;
  friend bool operator==(const GroupMemberEntry&, const GroupMemberEntry&) = default;
};

// Element of `groups` of user_groups.
struct GroupSummary {
  std::string group_id;
  std::string name;
  std::string created_at;
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

// Element of `claims` of username_resolved.
struct ResolvedClaim {
  std::string address;
  std::string public_key;
  std::int64_t issued_at_ms = 0;
  friend bool operator==(const ResolvedClaim&, const ResolvedClaim&) = default;
};

// Element of `scores` of dors_score_updated: a link's text form and its score.
struct LinkScore {
  std::string link;
  float score = 0.0F;
  friend bool operator==(const LinkScore&, const LinkScore&) = default;
};

// The member types the event list names.
namespace event_member {
using Text = std::string;
using OptText = std::optional<std::string>;
using Bool = bool;
using OptBool = std::optional<bool>;
using U8 = std::uint8_t;
using OptU8 = std::optional<std::uint8_t>;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using OptU64 = std::optional<std::uint64_t>;
using OptI16 = std::optional<std::int16_t>;
using I64 = std::int64_t;
using OptI64 = std::optional<std::int64_t>;
using F32 = float;
using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;
using OptBytes = std::optional<Bytes>;
using OptMedia = std::optional<core::MediaMetadata>;
using OptForward = std::optional<core::ForwardInfo>;
using OptReply = std::optional<core::ReplyContext>;
using MemberList = std::vector<GroupMemberEntry>;
using GroupList = std::vector<GroupSummary>;
using ClaimList = std::vector<ResolvedClaim>;
using ScoreList = std::vector<LinkScore>;
using DeliveryFailureCode = protocol::DeliveryFailureCode;
using DorsReasonCode = protocol::DorsReasonCode;
using EscalationPhase = protocol::EscalationPhase;
using EscalationReason = protocol::EscalationReason;
using SecurityWarningCode = protocol::SecurityWarningCode;
using DecryptionFailureCode = protocol::DecryptionFailureCode;
using PresenceStatus = protocol::PresenceStatus;
using PresenceSource = protocol::PresenceSource;
using DocRemovalOrigin = protocol::DocRemovalOrigin;
}  // namespace event_member

namespace detail {
// Maps each kind struct to its Kind; defined for the 75 kinds only.
template <typename T>
struct EventKindOf;
}  // namespace detail

inline constexpr std::size_t kProtocolEventKindCount = 75;

// A tagged union over the kind structs. It is written out rather than built
// on std::variant: a 75-way variant costs most of a minute of compile time
// in every translation unit that copies it.
class ProtocolEvent {
 public:
#define VELKOR_EVENT_MEMBER(type, name, json, diagnostic, telemetry) event_member::type name{};
#define VELKOR_EVENT_STRUCT(Kind, dotted, tag)                                                                  \
  struct Kind {                                                                                                 \
    VELKOR_EVENT_FIELDS_##Kind(VELKOR_EVENT_MEMBER) friend bool operator==(const Kind&, const Kind&) = default; \
  };
  VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_STRUCT)
#undef VELKOR_EVENT_STRUCT
#undef VELKOR_EVENT_MEMBER

#define VELKOR_EVENT_ENUMERATOR(Kind, dotted, tag) Kind,
  enum class Kind : std::uint8_t { VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_ENUMERATOR) };
#undef VELKOR_EVENT_ENUMERATOR

  // True for the 75 kind structs.
  template <typename T>
  static constexpr bool is_kind = requires {
    detail::EventKindOf<T>::value;
  };

  template <typename T>
  requires is_kind<std::remove_cvref_t<T>> ProtocolEvent(
      T&& payload)  // NOLINT(google-explicit-constructor): events are built from their kind
      : kind_(detail::EventKindOf<std::remove_cvref_t<T>>::value) {
    ::new (static_cast<void*>(storage_)) std::remove_cvref_t<T>(std::forward<T>(payload));
  }

  // Deep copies; a moved-from event keeps its kind with moved-from members.
  ProtocolEvent(const ProtocolEvent& other);
  ProtocolEvent(ProtocolEvent&& other) noexcept;
  ProtocolEvent& operator=(const ProtocolEvent& other);
  ProtocolEvent& operator=(ProtocolEvent&& other) noexcept;
  ~ProtocolEvent();

  Kind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }

  // "protocol.message.sent" ... "protocol.data.doc_unsyncable"
  std::string_view name() const;
  // "message_sent", "user_groups", "typing_indicator_received", ...
  std::string_view json_tag() const;
  // "MessageSent", ...
  std::string_view kind_name() const;

  // The compact JSON object the host receives: "type" first, then the
  // members in order (event_json.cpp).
  std::string to_json() const;

  // One line for logs, with identities, contents and lists replaced by
  // markers and counts (event_diagnostic.cpp).
  std::string diagnostic_text() const;

  // The members of the event's kind, or nullptr for another kind.
  template <typename T>
  requires is_kind<T>
  const T* get_if() const {
    return kind_ == detail::EventKindOf<T>::value ? std::launder(reinterpret_cast<const T*>(storage_)) : nullptr;
  }
  template <typename T>
  requires is_kind<T> T* get_if() {
    return kind_ == detail::EventKindOf<T>::value ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
  }

  friend bool operator==(const ProtocolEvent& a, const ProtocolEvent& b);

 private:
#define VELKOR_EVENT_SIZE(Kind, dotted, tag) sizeof(Kind),
#define VELKOR_EVENT_ALIGN(Kind, dotted, tag) alignof(Kind),
  static constexpr std::size_t kStorageSize = std::max({VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_SIZE)});
  static constexpr std::size_t kStorageAlign = std::max({VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_ALIGN)});
#undef VELKOR_EVENT_ALIGN
#undef VELKOR_EVENT_SIZE

  void copy_from(const ProtocolEvent& other);
  void move_from(ProtocolEvent&& other) noexcept;
  void destroy() noexcept;

  Kind kind_;
  alignas(kStorageAlign) std::byte storage_[kStorageSize];
};

#define VELKOR_EVENT_KIND_OF(K, dotted, tag)                             \
  template <>                                                            \
  struct detail::EventKindOf<ProtocolEvent::K> {                         \
    static constexpr ProtocolEvent::Kind value = ProtocolEvent::Kind::K; \
  };
VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_KIND_OF)
#undef VELKOR_EVENT_KIND_OF

// Calls `f` with the event's kind struct.
template <typename Event, typename F>
requires std::is_same_v<std::remove_const_t<Event>, ProtocolEvent>
void visit_event(Event& event, F&& f) {
  switch (event.kind()) {
#define VELKOR_EVENT_VISIT(K, dotted, tag)         \
  case ProtocolEvent::Kind::K:                     \
    f(*event.template get_if<ProtocolEvent::K>()); \
    return;
    VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_VISIT)
#undef VELKOR_EVENT_VISIT
  }
}

// The per-kind tables, indexed by the kind.
std::string_view event_name(ProtocolEvent::Kind kind);
std::string_view event_json_tag(ProtocolEvent::Kind kind);
std::string_view event_kind_name(ProtocolEvent::Kind kind);

}  // namespace velkor::protocol
