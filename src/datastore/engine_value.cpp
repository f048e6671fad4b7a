// The value mapping between the host's DataValue and the engine's values.
#include "datastore/engine_value.h"

#include <algorithm>
#include <limits>

#include "datastore/data_names.h"

namespace velkor::datastore {
namespace {

using docengine::SorvValue;

// Carries host values into the document engine and back without keeping state. Simple kinds map
// one to one, while an attachment travels as an engine map tagged "attachment", which
// read_attachment_map recognises on the way back. The directions are not symmetric:
// to_engine_value accepts every kind, whereas from_engine_value returns none for an engine value
// with no host form.
SorvValue attachment_map(const AttachmentDescriptor& a) {
  docengine::SorvMap entries;
  entries.emplace("kind", SorvValue::string("attachment"));
  entries.emplace("hash", SorvValue::string(a.hash));
  // The engine's integer is signed, so a larger size is capped at 9223372036854775807. Without the
  // cap the cast would turn 2^63 negative, and read_attachment_map refuses negative sizes.
  const std::uint64_t size = std::min<std::uint64_t>(a.size, std::numeric_limits<std::int64_t>::max());
  entries.emplace("size", SorvValue::i64(static_cast<std::int64_t>(size)));
  if (a.name) entries.emplace("name", SorvValue::string(*a.name));
  if (a.mime) entries.emplace("mime", SorvValue::string(*a.mime));
  return SorvValue::map(std::move(entries));
}

// Absent stays none; a String is the text; any other type fails (nullptr).
const docengine::SorvStringValue* optional_text(const docengine::SorvMap& entries, const char* key, bool& bad) {
  // Null is returned both for an absent entry and for one of the wrong type; only `bad` tells them
  // apart. It is set but never cleared, so one flag can cover several calls.
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  const auto* text = it->second.get<docengine::SorvStringValue>();
  if (text == nullptr) bad = true;
  return text;
}

std::optional<DataValue> read_attachment_map(const docengine::SorvMap& entries) {
  auto kind = entries.find("kind");
  if (kind == entries.end()) return std::nullopt;
  const auto* kind_text = kind->second.get<docengine::SorvStringValue>();
  if (kind_text == nullptr || kind_text->str() != "attachment") return std::nullopt;
  auto hash = entries.find("hash");
  auto size = entries.find("size");
  if (hash == entries.end() || size == entries.end()) return std::nullopt;
  const auto* hash_text = hash->second.get<docengine::SorvStringValue>();
  const auto* size_value = size->second.get<std::int64_t>();
  // The sign is tested before the cast to unsigned below, which would turn -1 into
  // 18446744073709551615.
  if (hash_text == nullptr || size_value == nullptr || *size_value < 0) return std::nullopt;
  bool bad = false;
  const auto* name = optional_text(entries, "name", bad);
  const auto* mime = optional_text(entries, "mime", bad);
  if (bad) return std::nullopt;
  AttachmentDescriptor out{hash_text->str(), static_cast<std::uint64_t>(*size_value),
                           name ? std::optional(name->str()) : std::nullopt,
                           mime ? std::optional(mime->str()) : std::nullopt};
  // Having the right entries and types is not enough: the descriptor must also pass
  // validate_attachment, or the map counts as no host value.
  if (!validate_attachment(out.hash, out.size, out.name, out.mime)) return std::nullopt;
  return DataValue::attachment(std::move(out));
}

}  // namespace

SorvValue to_engine_value(const DataValue& value) {
  // The cases follow the order of DataValue::Variant; the default takes index 0, null.
  switch (value.v.index()) {
    case 1:
      return SorvValue::boolean(std::get<1>(value.v));
    case 2:
      return SorvValue::i64(std::get<2>(value.v));
    case 3:
      return SorvValue::f64(std::get<3>(value.v));
    case 4:
      return SorvValue::string(std::get<4>(value.v));
    case 5:
      return SorvValue::binary(std::get<5>(value.v));
    case 6:
      return attachment_map(std::get<6>(value.v));
    default:
      return SorvValue::null();
  }
}

std::optional<DataValue> from_engine_value(const SorvValue& value) {
  // Each case asks for the type its kind names, which is why the pointers are used without a null
  // check.
  switch (value.kind()) {
    case SorvValue::Kind::Null:
      return DataValue::null();
    case SorvValue::Kind::Bool:
      return DataValue::boolean(*value.get<bool>());
    case SorvValue::Kind::I64:
      return DataValue::integer(*value.get<std::int64_t>());
    case SorvValue::Kind::Double:
      return DataValue::float64(*value.get<double>());
    case SorvValue::Kind::String:
      return DataValue::text(value.get<docengine::SorvStringValue>()->str());
    case SorvValue::Kind::Binary:
      return DataValue::bytes(value.get<docengine::SorvBinaryValue>()->bytes());
    case SorvValue::Kind::Map:
      return read_attachment_map(value.get<docengine::SorvMapValue>()->entries());
    default:
      return std::nullopt;
  }
}

}  // namespace velkor::datastore
