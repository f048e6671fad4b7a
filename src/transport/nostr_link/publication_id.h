// Frame ids of the Nostr link's publications: reserved prefixes before a
// key-package slot id, a discovery tag or a deletion event id. Anything
// else is the message id of an ordinary frame. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::transport {

inline constexpr std::string_view kKeyPackageFramePrefix = "__nostr_kp__:";
inline constexpr std::string_view kDiscoveryFramePrefix = "__nostr_disc__:";
inline constexpr std::string_view kDeletionFramePrefix = "__nostr_del__:";

struct PublicationId {
  enum class Kind : std::uint8_t { KeyPackage, Discovery, Deletion };
  Kind kind = Kind::KeyPackage;
  std::string rest;  // slot id, discovery tag or deletion event id (may be empty)

  // The prefixes are tested in the order key-package, discovery, deletion;
  // none for an ordinary frame.
  static std::optional<PublicationId> parse(std::string_view frame_id);

  friend bool operator==(const PublicationId&, const PublicationId&) = default;
};

}  // namespace velkor::transport
