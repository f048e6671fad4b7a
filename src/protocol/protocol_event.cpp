/*
 * Gives ProtocolEvent its copying, moving, destruction, comparison and names. The first four
 * switch on the kind, with one case per kind generated from the event list, and work on the
 * matching struct inside storage_. kind_ says which struct lives there, so it must be set before a
 * struct is built and still hold the old value when one is destroyed.
 */
#include "protocol/protocol_event.h"

#include <array>

namespace velkor::protocol {

namespace {

struct KindNames {
  std::string_view name;
  std::string_view tag;
  std::string_view kind;
};

#define VELKOR_EVENT_NAMES(Kind, dotted, tag) KindNames{dotted, tag, #Kind},
// The list that makes the Kind enumerators also fills this table in the same order, so a kind's
// numeric value is its row.
constexpr std::array<KindNames, kProtocolEventKindCount> kNames{{VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_NAMES)}};
#undef VELKOR_EVENT_NAMES

const KindNames& names_of(ProtocolEvent::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view event_name(ProtocolEvent::Kind kind) { return names_of(kind).name; }
std::string_view event_json_tag(ProtocolEvent::Kind kind) { return names_of(kind).tag; }
std::string_view event_kind_name(ProtocolEvent::Kind kind) { return names_of(kind).kind; }

ProtocolEvent::ProtocolEvent(const ProtocolEvent& other) : kind_(other.kind_) { copy_from(other); }

ProtocolEvent::ProtocolEvent(ProtocolEvent&& other) noexcept : kind_(other.kind_) { move_from(std::move(other)); }

ProtocolEvent& ProtocolEvent::operator=(const ProtocolEvent& other) {
  if (this != &other) {
    // The copy is finished before this event is touched, so a throw while copying leaves it as it
    // was.
    ProtocolEvent copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ProtocolEvent& ProtocolEvent::operator=(ProtocolEvent&& other) noexcept {
  if (this != &other) {
    // destroy() reads kind_ to choose the destructor, so it has to run before kind_ takes the
    // other's value. Without the self check, the source would be destroyed before being moved
    // from.
    destroy();
    kind_ = other.kind_;
    move_from(std::move(other));
  }
  return *this;
}

ProtocolEvent::~ProtocolEvent() { destroy(); }

// REQUIRES: kind_ is other's kind and storage_ holds no object.
void ProtocolEvent::copy_from(const ProtocolEvent& other) {
  switch (kind_) {
#define VELKOR_EVENT_COPY(K, dotted, tag)                       \
  case Kind::K:                                                 \
    ::new (static_cast<void*>(storage_)) K(*other.get_if<K>()); \
    return;
    VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_COPY)
#undef VELKOR_EVENT_COPY
  }
}

// The source keeps its kind and a live moved-from struct, which its own destructor still ends.
void ProtocolEvent::move_from(ProtocolEvent&& other) noexcept {
  switch (kind_) {
#define VELKOR_EVENT_MOVE(K, dotted, tag)                                  \
  case Kind::K:                                                            \
    ::new (static_cast<void*>(storage_)) K(std::move(*other.get_if<K>())); \
    return;
    VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_MOVE)
#undef VELKOR_EVENT_MOVE
  }
}

// kind_ is left as it was, so the caller must build a new struct or end the event's life.
void ProtocolEvent::destroy() noexcept {
  switch (kind_) {
#define VELKOR_EVENT_DESTROY(K, dotted, tag) \
  case Kind::K:                              \
    get_if<K>()->~K();                       \
    return;
    VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_DESTROY)
#undef VELKOR_EVENT_DESTROY
  }
}

bool operator==(const ProtocolEvent& a, const ProtocolEvent& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
#define VELKOR_EVENT_EQUAL(K, dotted, tag) \
  case ProtocolEvent::Kind::K:             \
    return *a.get_if<ProtocolEvent::K>() == *b.get_if<ProtocolEvent::K>();
    VELKOR_PROTOCOL_EVENTS(VELKOR_EVENT_EQUAL)
#undef VELKOR_EVENT_EQUAL
  }
  return false;
}

std::string_view ProtocolEvent::name() const { return event_name(kind()); }
std::string_view ProtocolEvent::json_tag() const { return event_json_tag(kind()); }
std::string_view ProtocolEvent::kind_name() const { return event_kind_name(kind()); }

}  // namespace velkor::protocol
