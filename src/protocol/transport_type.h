// TransportType: the one-byte kind that names a link, with its text form
// (events, persisted records) and its variant name (log fields, host labels).
// Pure constexpr functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::protocol {

enum class TransportType : std::uint8_t {
  Internet = 0,
  Ble = 1,
  WifiDirect = 2,
  Reticulum = 3,
  Nostr = 4,
};

inline constexpr std::uint8_t kTransportTypeCount = 5;

// An optional link kind held as one byte.
inline constexpr std::uint8_t kNoTransport = 255;

// "internet", "ble", "wifiDirect", "reticulum", "nostr"
constexpr std::string_view transport_text(TransportType type) {
  switch (type) {
    case TransportType::Internet:
      return "internet";
    case TransportType::Ble:
      return "ble";
    case TransportType::WifiDirect:
      return "wifiDirect";
    case TransportType::Reticulum:
      return "reticulum";
    case TransportType::Nostr:
      return "nostr";
  }
  return "internet";
}

// The kind's text, or "none" for no link (log fields).
constexpr std::string_view transport_text_or_none(std::optional<TransportType> type) {
  return type ? transport_text(*type) : std::string_view("none");
}

// "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr"
constexpr std::string_view transport_variant_name(TransportType type) {
  switch (type) {
    case TransportType::Internet:
      return "Internet";
    case TransportType::Ble:
      return "BLE";
    case TransportType::WifiDirect:
      return "WiFiDirect";
    case TransportType::Reticulum:
      return "Reticulum";
    case TransportType::Nostr:
      return "Nostr";
  }
  return "Internet";
}

// Exact, case-sensitive match of the text form.
constexpr std::optional<TransportType> transport_from_text(std::string_view text) {
  for (std::uint8_t i = 0; i < kTransportTypeCount; ++i) {
    auto type = static_cast<TransportType>(i);
    if (transport_text(type) == text) return type;
  }
  return std::nullopt;
}

// The kind of a byte 0 to 4; any other byte (255 included) means none.
constexpr std::optional<TransportType> transport_from_byte(std::uint8_t byte) {
  if (byte >= kTransportTypeCount) return std::nullopt;
  return static_cast<TransportType>(byte);
}

constexpr std::uint8_t transport_to_byte(std::optional<TransportType> type) {
  return type ? static_cast<std::uint8_t>(*type) : kNoTransport;
}

namespace detail {
// `text` equals `lower` (already lower case) once ASCII A..Z are folded.
constexpr bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}
}  // namespace detail

// The lenient reader of link names that peers put in metadata: ASCII case
// is ignored, Wi-Fi Direct has three spellings, and every unknown text (the
// empty one included) means BLE, the link a name-less peer used.
constexpr TransportType transport_type_from_name(std::string_view text) {
  if (detail::equals_folded(text, "internet")) return TransportType::Internet;
  if (detail::equals_folded(text, "wifidirect") || detail::equals_folded(text, "wifi_direct") ||
      detail::equals_folded(text, "wifi-direct")) {
    return TransportType::WifiDirect;
  }
  if (detail::equals_folded(text, "reticulum")) return TransportType::Reticulum;
  if (detail::equals_folded(text, "nostr")) return TransportType::Nostr;
  return TransportType::Ble;
}

}  // namespace velkor::protocol
