#include "reliability/custody/custody_record.h"

#include <array>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::reliability::custody {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 5> kMembers = {"version", "depositor", "message", "accepted_at_ms", "class"};
constexpr std::string_view kTypeName = "struct CustodyRecord";

template <typename T>
std::expected<void, json::JsonError> store(T& field, std::expected<T, json::JsonError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

std::expected<void, json::JsonError> read_member(CustodyRecord& record, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0:
      return store(record.version, json::read_u8(value));
    case 1:
      return store(record.depositor, json::read_string(value));
    case 2:
      return store(record.message, core::Message::deserialize(value));
    case 3:
      return store(record.accepted_at_ms, json::read_i64(value));
    default:
      return store(record.custody_class, json::read_string(value));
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

std::string custody_record_json(const CustodyEntry& entry) {
  return write_record(kCustodyRecordVersion, entry.depositor, entry.message, entry.accepted_at_ms,
                      entry.custody_class);
}

std::expected<CustodyRecord, json::JsonError> CustodyRecord::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  CustodyRecord record;
  if (parsed->is_array()) {
    auto reader = json::ArrayReader::open(*parsed, kMembers.size(), kMembers.size(), kTypeName);
    if (!reader) return std::unexpected(std::move(reader.error()));
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (auto read = read_member(record, i, *reader->get(i)); !read) return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  auto reader =
      json::ObjectReader::open(*parsed, {kMembers[0], kMembers[1], kMembers[2], kMembers[3], kMembers[4]}, kTypeName);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // Values are judged before absences, as a scanning reader would.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (const json::Value* value = reader->get(kMembers[i])) {
      if (auto read = read_member(record, i, *value); !read) return std::unexpected(std::move(read.error()));
    }
  }
  for (std::size_t i = 1; i < kMembers.size(); ++i) {
    if (auto member = reader->required(kMembers[i]); !member) return std::unexpected(std::move(member.error()));
  }
  return record;
}

}  // namespace velkor::reliability::custody
