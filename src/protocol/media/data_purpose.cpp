/*
 * Writes and reads a small tagged JSON object in which the value of "p" decides which other member
 * carries the subject. Reading gathers the known members first and interprets them only once the
 * tag is known, so member order does not matter. The text entry point merely parses and passes the
 * value on, which lets an enclosing record use the value form directly.
 */
#include "protocol/media/data_purpose.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

constexpr std::string_view kSnapshotTag = "snapshot";
constexpr std::string_view kAttachmentTag = "attachment";

// Shared by the writer and the missing-member error; the loop in from_value spells the same names
// itself, so a renamed key must change in both places.
std::string_view subject_key(DataPurpose::Kind kind) {
  return kind == DataPurpose::Kind::Snapshot ? "doc" : "hash";
}

}  // namespace

std::string DataPurpose::to_json() const {
  json::Writer out;
  out.begin_object()
      .key("p")
      .string(kind == Kind::Snapshot ? kSnapshotTag : kAttachmentTag)
      .key(subject_key(kind))
      .string(subject)
      .end_object();
  return out.take();
}

std::expected<DataPurpose, json::JsonError> DataPurpose::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return from_value(*parsed);
}

std::expected<DataPurpose, json::JsonError> DataPurpose::from_value(const json::Value& value) {
  const auto* parsed = &value;
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "internally tagged enum DataPurpose"));
  const json::Value* tag = nullptr;
  const json::Value* doc = nullptr;
  const json::Value* hash = nullptr;
  for (const auto& [name, member] : parsed->as_object()) {
    // Each known name maps to its own slot, and a null slot means the member is unknown and
    // skipped.
    const json::Value** slot = name == "p" ? &tag : name == "doc" ? &doc : name == "hash" ? &hash : nullptr;
    if (slot == nullptr) continue;
    // A second "doc" fails even when the tag is "attachment", because the check runs before the
    // tag is read.
    if (*slot != nullptr) return std::unexpected(json::duplicate_field(name));
    *slot = &member;
  }
  if (tag == nullptr) return std::unexpected(json::missing_field("p"));
  auto tag_text = json::read_string(*tag);
  if (!tag_text) return std::unexpected(std::move(tag_text.error()));
  DataPurpose purpose;
  const json::Value* subject = nullptr;
  if (*tag_text == kSnapshotTag) {
    purpose.kind = Kind::Snapshot;
    subject = doc;
  } else if (*tag_text == kAttachmentTag) {
    purpose.kind = Kind::Attachment;
    subject = hash;
  } else {
    return std::unexpected(json::unknown_variant(*tag_text, {kSnapshotTag, kAttachmentTag}));
  }
  // The companion must fit the tag: {"p":"attachment","doc":"x"} fails for lack of "hash", while a
  // surplus "doc" next to a "hash" is ignored.
  if (subject == nullptr) return std::unexpected(json::missing_field(subject_key(purpose.kind)));
  auto subject_text = json::read_string(*subject);
  if (!subject_text) return std::unexpected(std::move(subject_text.error()));
  purpose.subject = std::move(*subject_text);
  return purpose;
}

}  // namespace velkor::protocol
