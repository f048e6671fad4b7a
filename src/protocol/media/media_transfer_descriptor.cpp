/*
 * Converts a pending media transfer to compact JSON and back. Writing emits the members in a fixed
 * order, and reading hands the parsed value to a shared record reader, which calls back with a
 * member index and its value. The shape table and the index switch together define the format, so
 * they have to change together. The first failure ends the read, and no partly filled descriptor
 * is returned.
 */
#include "protocol/media/media_transfer_descriptor.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

// The position in names is the index passed to read_descriptor_member. The mask sets bits 0 to 6,
// file_id to queued_at, so bits 7 and 8, data_purpose and app_id, may be missing; an array may
// likewise stop after seven values.
constexpr json::RecordShape<9> kDescriptorShape{
    .type_name = "struct MediaTransferDescriptor",
    .names = {"file_id", "recipient", "file_name", "file_size", "file_checksum", "content_type", "queued_at",
              "data_purpose", "app_id"},
    .required_mask = 0b0'0111'1111,
    .min_elements = 7};

// A value that is not a string keeps read_string's error; a string that does not parse as a date
// reports the expected format instead.
std::expected<std::int64_t, json::JsonError> read_queued_at(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto nanos = platform::time::parse_rfc3339(*text)) return *nanos;
  return std::unexpected(json::invalid_value(value, "an RFC 3339 date and time"));
}

std::expected<core::ContentType, json::JsonError> read_descriptor_content_type(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return core::content_type_from_name(*text);
}

std::expected<void, json::JsonError> read_descriptor_member(MediaTransferDescriptor& d, std::size_t index,
                                                            const json::Value& value) {
  switch (index) {
    case 0:
      return json::assign(d.file_id, json::read_string(value));
    case 1:
      return json::assign(d.recipient, json::read_string(value));
    case 2:
      return json::assign(d.file_name, json::read_string(value));
    case 3:
      return json::assign(d.file_size, json::read_u64(value));
    case 4:
      return json::assign(d.file_checksum, json::read_string(value));
    case 5:
      return json::assign(d.content_type, read_descriptor_content_type(value));
    case 6:
      return json::assign(d.queued_at_ns, read_queued_at(value));
    case 7:
      return json::assign(d.data_purpose, json::read_optional(value, DataPurpose::from_value));
    // Stands for index 8, app_id. A further name added to the shape without its own case would
    // land here and overwrite app_id.
    default:
      return json::assign(d.app_id, json::read_optional(value, json::read_string));
  }
}

}  // namespace

std::string MediaTransferDescriptor::to_json() const {
  json::Writer out;
  out.begin_object()
      .key("file_id")
      .string(file_id)
      .key("recipient")
      .string(recipient)
      .key("file_name")
      .string(file_name)
      .key("file_size")
      .u64(file_size)
      .key("file_checksum")
      .string(file_checksum)
      .key("content_type")
      .string(core::content_type_name(content_type))
      .key("queued_at")
      .string(platform::time::format_rfc3339(queued_at_ns));
  // The purpose is already serialized JSON, so it goes in raw; writing it as a string would quote
  // it, and DataPurpose::from_value would then reject it as not being an object.
  if (data_purpose) out.key("data_purpose").raw(data_purpose->to_json());
  if (app_id) out.key("app_id").string(*app_id);
  out.end_object();
  return out.take();
}

std::expected<MediaTransferDescriptor, json::JsonError> MediaTransferDescriptor::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  MediaTransferDescriptor descriptor;
  // The lambda fills the local descriptor by reference, which holds because read_record finishes
  // before the descriptor is returned.
  auto read = json::read_record(*parsed, kDescriptorShape, [&descriptor](std::size_t index, const json::Value& value) {
    return read_descriptor_member(descriptor, index, value);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return descriptor;
}

}  // namespace velkor::protocol
