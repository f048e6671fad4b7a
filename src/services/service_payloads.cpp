/*
 * Converts the four service payload records to compact JSON and back, and splits message content
 * from its prefix. Reading runs in layers: read_whole parses the text, RecordFields gives one view
 * over the object and array forms, and take moves a value into the record or reports the failure.
 * Requests and responses share read_four_texts, while the discovery records have their own readers
 * because some of their members are optional or not text. The name list given to RecordFields also
 * fixes array positions, so reordering it changes which element feeds which field.
 */
#include "services/service_payloads.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace velkor::services {

namespace json = platform::json;

namespace {

template <typename T>
using Read = std::expected<T, json::JsonError>;

// One record's members, found by name in the object form or by position in
// the array form.
class RecordFields {
 public:
  // Picks the form once and fills exactly one of object_ and array_, which get relies on when it
  // dereferences them. For an array, array_required is the least number of elements and
  // names.size() the most: the discovery query passes 3 with 4 names, so arrays of 3 or 4 elements
  // open. An object is not held to array_required; a missing member shows up later, through get or
  // required.
  static Read<RecordFields> open(const json::Value& value, std::initializer_list<std::string_view> names,
                                 std::size_t array_required, std::string_view expecting) {
    if (value.is_array()) {
      auto array = json::ArrayReader::open(value, array_required, names.size(), expecting);
      if (!array) return std::unexpected(std::move(array.error()));
      return RecordFields(names, std::nullopt, *array);
    }
    auto object = json::ObjectReader::open(value, names, expecting);
    if (!object) return std::unexpected(std::move(object.error()));
    return RecordFields(names, *object, std::nullopt);
  }

  // nullptr when the member is absent (object form) or a trailing element
  // was left out (array form).
  const json::Value* get(std::size_t index) const { return object_ ? object_->get(names_[index]) : array_->get(index); }

  // Turns absence into an error that names the member, so the array form reports a name too,
  // although its elements carry none.
  Read<const json::Value*> required(std::size_t index) const {
    const json::Value* value = get(index);
    if (value == nullptr) return std::unexpected(json::missing_field(names_[index]));
    return value;
  }

  Read<std::string> text(std::size_t index) const {
    auto value = required(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return json::read_string(**value);
  }

 private:
  RecordFields(std::initializer_list<std::string_view> names, std::optional<json::ObjectReader> object,
               std::optional<json::ArrayReader> array)
      : names_(names), object_(object), array_(array) {}

  // Holds views, not copies, of the names; the callers here pass string literals, which outlive
  // the object.
  std::vector<std::string_view> names_;
  std::optional<json::ObjectReader> object_;
  std::optional<json::ArrayReader> array_;
};

// Stores a successful read, or keeps the first failure.
template <typename T>
bool take(T& field, Read<T> read, std::optional<json::JsonError>& failure) {
  // failure is set only on this path, so callers may dereference it only after take returns false;
  // field is then untouched.
  if (!read) {
    failure = std::move(read.error());
    return false;
  }
  field = std::move(*read);
  return true;
}

// An object of string values; a repeated key keeps its last value.
Read<Capabilities> read_capabilities(const json::Value& value) {
  // An array is refused here even when the record itself came in the array form.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  Capabilities capabilities;
  for (const auto& [name, member] : value.as_object()) {
    auto text = json::read_string(member);
    if (!text) return std::unexpected(std::move(text.error()));
    capabilities[name] = std::move(*text);
  }
  return capabilities;
}

// The parsed tree lives only for this call, so read_record must return a record that owns its
// data, not pointers or views into the value.
template <typename Record, typename ReadRecord>
Read<Record> read_whole(std::string_view text, ReadRecord read_record) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record(*value);
}

// Reads the four all-text fields of a request or a response.
template <typename Record>
Read<Record> read_four_texts(std::string_view text, std::initializer_list<std::string_view> names,
                             std::string_view expecting, std::string Record::*const (&members)[4]) {
  return read_whole<Record>(text, [&](const json::Value& value) -> Read<Record> {
    // All four are required: with a minimum of 4 and 4 names, the array form needs exactly 4
    // elements.
    auto fields = RecordFields::open(value, names, 4, expecting);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Record record;
    std::optional<json::JsonError> failure;
    // names[i] and members[i] must describe the same field. Swapping two entries in just one of
    // the lists still compiles, and stores texts in the wrong fields without an error.
    for (std::size_t i = 0; i < 4; ++i) {
      if (!take(record.*members[i], fields->text(i), failure)) return std::unexpected(std::move(*failure));
    }
    return record;
  });
}

}  // namespace

// The result is a view into content, usable only while that storage lives. Content equal to the
// prefix yields an empty view, which differs from nullopt: with kRequestPrefix, "__SVC_REQ__"
// gives "" and "__SVC_REQ" gives nullopt.
std::optional<std::string_view> payload_after(std::string_view content, std::string_view prefix) {
  if (!content.starts_with(prefix)) return std::nullopt;
  return content.substr(prefix.size());
}

bool is_valid_status(std::string_view status) { return status == "ok" || status == "not_found" || status == "error"; }

std::string write_payload(const ServiceDiscoveryQueryPayload& payload) {
  json::Writer out;
  out.begin_object();
  out.key("query_id").string(payload.query_id);
  out.key("originator").string(payload.originator);
  // Left out rather than written as null; read_discovery_query takes either as none.
  if (payload.service_id) out.key("service_id").string(*payload.service_id);
  out.key("remaining_hops").u64(payload.remaining_hops);
  out.end_object();
  return out.take();
}

std::string write_payload(const ServiceDiscoveryResponsePayload& payload) {
  json::Writer out;
  out.begin_object();
  out.key("query_id").string(payload.query_id);
  out.key("service_id").string(payload.service_id);
  out.key("version").string(payload.version);
  out.key("provider_peer_id").string(payload.provider_peer_id);
  out.key("capabilities").begin_object();
  // Capabilities is an ordered map, so the keys come out sorted and equal payloads give identical
  // text.
  for (const auto& [name, value] : payload.capabilities) out.key(name).string(value);
  out.end_object();
  out.key("hop_count").u64(payload.hop_count);
  out.key("originator").string(payload.originator);
  out.end_object();
  return out.take();
}

std::string write_payload(const ServiceRequestPayload& payload) {
  json::Writer out;
  out.begin_object();
  out.key("request_id").string(payload.request_id);
  out.key("service_id").string(payload.service_id);
  out.key("method").string(payload.method);
  out.key("body").string(payload.body);
  out.end_object();
  return out.take();
}

std::string write_payload(const ServiceResponsePayload& payload) {
  json::Writer out;
  out.begin_object();
  out.key("request_id").string(payload.request_id);
  out.key("service_id").string(payload.service_id);
  out.key("status").string(payload.status);
  out.key("body").string(payload.body);
  out.end_object();
  return out.take();
}

std::expected<ServiceDiscoveryQueryPayload, json::JsonError> read_discovery_query(std::string_view text) {
  return read_whole<ServiceDiscoveryQueryPayload>(
      text, [](const json::Value& value) -> Read<ServiceDiscoveryQueryPayload> {
        // 3 is the array minimum, so only remaining_hops may be left off: ["q1","alice",null]
        // reads as a query for every service with the default 10 hops, while ["q1","alice"] fails.
        auto fields = RecordFields::open(value, {"query_id", "originator", "service_id", "remaining_hops"}, 3,
                                         "struct ServiceDiscoveryQueryPayload");
        if (!fields) return std::unexpected(std::move(fields.error()));
        ServiceDiscoveryQueryPayload query;
        std::optional<json::JsonError> failure;
        // The || stops at the first failing take, so the error returned belongs to the earliest
        // bad field in this order.
        if (!take(query.query_id, fields->text(0), failure) || !take(query.originator, fields->text(1), failure)) {
          return std::unexpected(std::move(*failure));
        }
        // Absent or null: every service. The array form must hold it.
        if (const json::Value* service_id = fields->get(2); service_id != nullptr && !service_id->is_null()) {
          auto id = json::read_string(*service_id);
          if (!id) return std::unexpected(std::move(id.error()));
          query.service_id = std::move(*id);
        }
        // Absence keeps the default of 10. An explicit null is not treated as absent, unlike
        // service_id above, and goes to read_u8.
        if (const json::Value* hops = fields->get(3); hops != nullptr) {
          if (!take(query.remaining_hops, json::read_u8(*hops), failure)) return std::unexpected(std::move(*failure));
        }
        return query;
      });
}

std::expected<ServiceDiscoveryResponsePayload, json::JsonError> read_discovery_response(std::string_view text) {
  return read_whole<ServiceDiscoveryResponsePayload>(
      text, [](const json::Value& value) -> Read<ServiceDiscoveryResponsePayload> {
        // Only the last name, originator, may be missing, so an array holds 6 or 7 elements. The
        // indexes below are positions in this list: 4 is capabilities, 5 hop_count and 6
        // originator.
        auto fields = RecordFields::open(
            value, {"query_id", "service_id", "version", "provider_peer_id", "capabilities", "hop_count", "originator"},
            6, "struct ServiceDiscoveryResponsePayload");
        if (!fields) return std::unexpected(std::move(fields.error()));
        ServiceDiscoveryResponsePayload response;
        std::optional<json::JsonError> failure;
        if (!take(response.query_id, fields->text(0), failure) ||
            !take(response.service_id, fields->text(1), failure) || !take(response.version, fields->text(2), failure) ||
            !take(response.provider_peer_id, fields->text(3), failure)) {
          return std::unexpected(std::move(*failure));
        }
        // The member must be present, though an empty object is accepted and gives an empty map.
        auto capabilities = fields->required(4);
        if (!capabilities) return std::unexpected(std::move(capabilities.error()));
        if (!take(response.capabilities, read_capabilities(**capabilities), failure)) {
          return std::unexpected(std::move(*failure));
        }
        auto hop_count = fields->required(5);
        if (!hop_count) return std::unexpected(std::move(hop_count.error()));
        if (!take(response.hop_count, json::read_u8(**hop_count), failure)) return std::unexpected(std::move(*failure));
        // get is tested first because text would turn absence into a missing-field error; an
        // absent originator keeps its empty default.
        if (fields->get(6) != nullptr && !take(response.originator, fields->text(6), failure)) {
          return std::unexpected(std::move(*failure));
        }
        return response;
      });
}

std::expected<ServiceRequestPayload, json::JsonError> read_request(std::string_view text) {
  static constexpr std::string ServiceRequestPayload::*kMembers[4] = {
      &ServiceRequestPayload::request_id, &ServiceRequestPayload::service_id, &ServiceRequestPayload::method,
      &ServiceRequestPayload::body};
  return read_four_texts<ServiceRequestPayload>(text, {"request_id", "service_id", "method", "body"},
                                                "struct ServiceRequestPayload", kMembers);
}

std::expected<ServiceResponsePayload, json::JsonError> read_response(std::string_view text) {
  static constexpr std::string ServiceResponsePayload::*kMembers[4] = {
      &ServiceResponsePayload::request_id, &ServiceResponsePayload::service_id, &ServiceResponsePayload::status,
      &ServiceResponsePayload::body};
  return read_four_texts<ServiceResponsePayload>(text, {"request_id", "service_id", "status", "body"},
                                                 "struct ServiceResponsePayload", kMembers);
}

}  // namespace velkor::services
