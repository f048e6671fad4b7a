/*
 * Parses a relay's delivery report. parse obtains one JSON object from the text, then read_record
 * hands each member to the lambda with its position in kReportShape. The missed list goes through
 * read_misses, which calls read_miss for each item. An error at any of these levels is passed up,
 * and what was filled so far is dropped.
 */
#include "group_mesh/delivery_report.h"

#include "group_mesh/relay_notice_payloads.h"
#include "group_mesh/welcome_payload.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

// Only the two lowest bits are set, so group_id and message_id are required, while an absent list
// leaves its vector empty. Reordering the names means renumbering the cases in parse.
constexpr json::RecordShape<5> kReportShape{.type_name = "struct RelayGroupDeliveryReport",
                                            .names = {"group_id", "message_id", "delivered", "pushed", "missed"},
                                            .required_mask = 0b11,
                                            .min_elements = 2};
// Only username is required; a miss without a reason keeps the empty string.
constexpr json::RecordShape<2> kMissShape{
    .type_name = "struct RelayGroupDeliveryMiss", .names = {"username", "reason"}, .required_mask = 0b1, .min_elements = 1};

std::expected<RelayGroupDeliveryMiss, json::JsonError> read_miss(const json::Value& value) {
  // read_record also takes the values as an array, so a miss written as ["bob", "offline"] has to
  // be refused before it gets there.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct RelayGroupDeliveryMiss"));
  RelayGroupDeliveryMiss miss;
  auto read = json::read_record(value, kMissShape,
                                [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                                  if (index == 0) return json::assign(miss.username, json::read_string(member));
                                  return json::assign(miss.reason, json::read_string(member));
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return miss;
}

std::expected<std::vector<RelayGroupDeliveryMiss>, json::JsonError> read_misses(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<RelayGroupDeliveryMiss> misses;
  for (const json::Value& item : value.as_array()) {
    auto miss = read_miss(item);
    // One bad item fails the whole list, and with it the report, so a miss is not lost silently.
    if (!miss) return std::unexpected(std::move(miss.error()));
    misses.push_back(std::move(*miss));
  }
  return misses;
}

}  // namespace

std::expected<RelayGroupDeliveryReport, json::JsonError> RelayGroupDeliveryReport::parse(std::string_view text) {
  auto value = parse_notice_object(text, kReportShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  RelayGroupDeliveryReport report;
  auto read = json::read_record(
      *value, kReportShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(report.group_id, json::read_string(member));
          case 1:
            return json::assign(report.message_id, json::read_string(member));
          case 2:
            return json::assign(report.delivered, read_string_list(member));
          case 3:
            return json::assign(report.pushed, read_string_list(member));
          // Position 4, missed: the one list whose items are records and not plain strings.
          default:
            return json::assign(report.missed, read_misses(member));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return report;
}

}  // namespace velkor::group_mesh
