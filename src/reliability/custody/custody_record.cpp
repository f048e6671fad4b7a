/*
 * Turns a held frame into its JSON record and back, and orders records for restoring. Both writers
 * share one function, so an entry and a record with equal fields give the same text. Reading fills
 * a default record member by member, with the message handled by its own reader.
 */
#include "reliability/custody/custody_record.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::reliability::custody {

namespace json = platform::json;

namespace {

// "version" may be absent (it then reads as 1); the array form holds all five.
constexpr json::RecordShape<5> kCustodyRecordShape{.type_name = "struct CustodyRecord",
                                      .names = {"version", "depositor", "message", "accepted_at_ms", "class"},
                                      .required_mask = 0b11110,
                                      .min_elements = 5};

// The message (member 2) goes to its own reader.
std::expected<void, json::JsonError> read_member(CustodyRecord& record, std::size_t index, const json::Value& value) {
  // Indexes follow the name order in kCustodyRecordShape. The default branch serves index 4, the
  // class, so a new member needs a case of its own.
  switch (index) {
    case 0:
      return json::assign(record.version, json::read_u8(value));
    case 1:
      return json::assign(record.depositor, json::read_string(value));
    case 3:
      return json::assign(record.accepted_at_ms, json::read_i64(value));
    default:
      return json::assign(record.custody_class, json::read_string(value));
  }
}

std::string write_record(std::uint8_t version, std::string_view depositor, const core::Message& message,
                         std::int64_t accepted_at_ms, std::string_view custody_class) {
  json::Writer out;
  out.begin_object().key("version").u64(version).key("depositor").string(depositor);
  message.serialize("message", out);
  out.key("accepted_at_ms").i64(accepted_at_ms).key("class").string(custody_class).end_object();
  return out.take();
}

}  // namespace

std::string CustodyRecord::to_json() const {
  return write_record(version, depositor, message, accepted_at_ms, custody_class);
}

// Writes straight from the entry, without copying the message into a record first. The handover
// neighbour, tried neighbours and size are not written, so they do not survive a restore from this
// text.
std::string custody_record_json(const CustodyEntry& entry) {
  return write_record(kCustodyRecordVersion, entry.depositor, entry.message, entry.accepted_at_ms,
                      entry.custody_class);
}

std::expected<CustodyRecord, json::JsonError> CustodyRecord::from_json(std::string_view text) {
  CustodyRecord record;
  auto read = json::read_record_text(
      text, kCustodyRecordShape,
      [&record](std::size_t index, const json::Value& value) { return read_member(record, index, value); },
      core::MessageMember{2, &record.message});
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

// Oldest first, with the id breaking ties so the order does not depend on how records were read:
// (5, b), (3, c), (5, a) sorts to (3, c), (5, a), (5, b).
bool custody_restore_order(const CustodyRecord& a, const CustodyRecord& b) {
  // Lower-case hyphenated hex text orders like the id's bytes.
  if (a.accepted_at_ms != b.accepted_at_ms) return a.accepted_at_ms < b.accepted_at_ms;
  return a.message.id < b.message.id;
}

}  // namespace velkor::reliability::custody
