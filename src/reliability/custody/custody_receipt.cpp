/*
 * Writes custody receipts and checks arriving ones. Outgoing text is the prefix followed by
 * compact JSON; the check expects the prefix already removed. It narrows step by step from JSON
 * object to version, full record and id, and the first failing step decides the error kind.
 */
#include "reliability/custody/custody_receipt.h"

#include "platform/base/internal_fault.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::reliability::custody {

namespace json = platform::json;

namespace {

// The position of a name here is the index read_member switches on, so the two must change
// together.
constexpr json::RecordShape<3> kShape{
    .type_name = "struct CustodyReceipt", .names = {"v", "id", "hold_ms"}, .required_mask = 0b111, .min_elements = 3};

std::expected<void, json::JsonError> read_member(CustodyReceipt& receipt, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0:
      return json::assign(receipt.v, json::read_u8(value));
    case 1:
      return json::assign(receipt.id, json::read_string(value));
    default:
      return json::assign(receipt.hold_ms, json::read_u64(value));
  }
}

// Looks at the number's text, so a leading minus rules out even -0.
bool is_unsigned_integer(const json::Value& value) {
  return value.is_number() && value.as_number().is_integer_token() && !value.as_number().token.starts_with('-');
}

}  // namespace

std::string CustodyReceipt::to_json() const {
  json::Writer out;
  out.begin_object().key("v").u64(v).key("id").string(id).key("hold_ms").u64(hold_ms).end_object();
  return out.take();
}

std::string CustodyReceipt::to_content() const {
  std::string content(kCustodyReceiptPrefix);
  content += to_json();
  return content;
}

std::expected<CustodyReceipt, json::JsonError> CustodyReceipt::from_json_value(const json::Value& value) {
  CustodyReceipt receipt;
  auto read = json::read_record(value, kShape, [&receipt](std::size_t index, const json::Value& member) {
    return read_member(receipt, index, member);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return receipt;
}

std::string_view CustodyReceiptError::name() const {
  switch (kind) {
    case Kind::Malformed:
      return "Malformed";
    case Kind::UnknownVersion:
      return "UnknownVersion";
    case Kind::EmptyId:
      return "EmptyId";
    case Kind::NotUuid:
      return "NotUuid";
  }
  throw InternalFault("custody receipt error kind out of range");
}

std::expected<CheckedCustodyReceipt, CustodyReceiptError> check_custody_receipt(std::string_view payload) {
  using Kind = CustodyReceiptError::Kind;
  auto parsed = json::parse(payload);
  // The object test matters because from_json_value would also accept an array.
  if (!parsed || !parsed->is_object()) return std::unexpected(CustodyReceiptError{Kind::Malformed});
  const json::Value* version = parsed->find("v");
  if (version == nullptr || !is_unsigned_integer(*version)) return std::unexpected(CustodyReceiptError{Kind::Malformed});
  // Compared as text before the record is read, so a version such as 300, too large for the 8-bit
  // field, is reported as UnknownVersion and not Malformed. The same goes for a future version
  // whose other members differ.
  if (version->as_number().token != "1") return std::unexpected(CustodyReceiptError{Kind::UnknownVersion});
  auto receipt = CustodyReceipt::from_json_value(*parsed);
  if (!receipt) return std::unexpected(CustodyReceiptError{Kind::Malformed});
  // Kept apart from the UUID parse because EmptyId is logged and NotUuid is not.
  if (receipt->id.empty()) return std::unexpected(CustodyReceiptError{Kind::EmptyId});
  auto id = platform::codec::Uuid::parse(receipt->id);
  if (!id) return std::unexpected(CustodyReceiptError{Kind::NotUuid});
  return CheckedCustodyReceipt{*id, receipt->hold_ms};
}

}  // namespace velkor::reliability::custody
