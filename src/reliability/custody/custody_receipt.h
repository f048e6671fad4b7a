// CustodyReceipt: the control payload by which a custodian tells the
// depositor that it holds a frame, and the depositor's check of an arriving
// payload. Value types, pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
}

namespace velkor::reliability::custody {

inline constexpr std::string_view kCustodyReceiptPrefix = "__CUSTODY_RECEIPT__";
inline constexpr std::uint8_t kCustodyReceiptVersion = 1;

// Compact JSON, members in this order: {"v":1,"id":"…","hold_ms":…}
struct CustodyReceipt {
  std::uint8_t v = kCustodyReceiptVersion;
  std::string id;  // the held message's id text
  std::uint64_t hold_ms = 0;

  std::string to_json() const;
  // The whole message content: the prefix, then the JSON.
  std::string to_content() const;

  // The object form (any order, unknown members skipped, a repeat is an
  // error, all three required) or an array of the three values in order.
  static std::expected<CustodyReceipt, platform::json::JsonError> from_json_value(const platform::json::Value& value);

  friend bool operator==(const CustodyReceipt&, const CustodyReceipt&) = default;
};

// Why an arriving receipt payload is refused. The first three are logged by
// name; NotUuid is counted without a log line.
struct CustodyReceiptError {
  enum class Kind { Malformed, UnknownVersion, EmptyId, NotUuid };
  Kind kind = Kind::Malformed;

  // "Malformed", "UnknownVersion", "EmptyId", "NotUuid"
  std::string_view name() const;
  bool logged() const { return kind != Kind::NotUuid; }

  friend bool operator==(const CustodyReceiptError&, const CustodyReceiptError&) = default;
};

struct CheckedCustodyReceipt {
  platform::codec::Uuid message_id;
  std::uint64_t hold_ms = 0;
  friend bool operator==(const CheckedCustodyReceipt&, const CheckedCustodyReceipt&) = default;
};

// The payload after the prefix: a JSON object whose "v" is the unsigned
// integer 1, reading as a receipt with a non-empty id that is a UUID text.
std::expected<CheckedCustodyReceipt, CustodyReceiptError> check_custody_receipt(std::string_view payload);

}  // namespace velkor::reliability::custody
