#include "group_mesh/rename_order.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "platform/base/arith.h"

namespace velkor::group_mesh {

namespace {

// Entries of the record's free-form map: older versions keep them as they
// are, and nothing else reads them.
constexpr std::string_view kRenamedAtKey = "renamed_at_ms";
constexpr std::string_view kRenamedByKey = "renamed_by";

// How far `at_ms` lies ahead of `reference_ms`; 0 when it does not.
std::uint64_t lead_of(std::uint64_t at_ms, std::uint64_t reference_ms) {
  return at_ms > reference_ms ? at_ms - reference_ms : 0;
}

// Whether a held stamp is so far ahead of `reference_ms` that it is passed
// over: by the renamer against its clock, by every member against the
// stamp of the rename that passed over it. The same bound as the refusal:
// two stamps its notices let through from one sending time never pass
// each other over, so they are ordered alike in every arrival order.
bool passed_over(const RenameStamp& held, std::uint64_t reference_ms) {
  return lead_of(held.renamed_at_ms, reference_ms) > kRenameStampLeadMs;
}

}  // namespace

bool rename_outranks(const RenameStamp& stamp, std::string_view name, const RenameStamp& held,
                     std::string_view held_name) {
  return std::tie(stamp.renamed_at_ms, stamp.renamed_by, name) >
         std::tie(held.renamed_at_ms, held.renamed_by, held_name);
}

RenameVerdict judge_rename(const std::optional<RenameStamp>& stamp, std::string_view name,
                           const std::optional<RenameStamp>& held, std::string_view held_name,
                           std::uint64_t sent_at_ms) {
  if (!stamp) return RenameVerdict::Apply;
  if (lead_of(stamp->renamed_at_ms, sent_at_ms) > kRenameStampLeadMs) return RenameVerdict::TooFarAhead;
  if (!held || passed_over(*held, stamp->renamed_at_ms)) return RenameVerdict::Apply;
  return rename_outranks(*stamp, name, *held, held_name) ? RenameVerdict::Apply : RenameVerdict::ComesBefore;
}

std::uint64_t next_rename_time(const std::optional<RenameStamp>& held, std::uint64_t now_ms) {
  // Passed over, the rename is stamped now, and every member passes the
  // held stamp over for it. A held stamp exactly the lead ahead is neither
  // passed over by now nor followed by a stamp the notice sent now may
  // carry: the rename is stamped a millisecond back, which passes it over.
  // Otherwise the stamp after the held one is at most the lead ahead of
  // now; a clock beyond 2^64 - 2^62 (no signed millisecond count)
  // saturates, and the renamer id decides.
  if (!held || passed_over(*held, now_ms)) return now_ms;
  if (lead_of(held->renamed_at_ms, now_ms) == kRenameStampLeadMs) return saturating_sub<std::uint64_t>(now_ms, 1);
  return std::max(now_ms, saturating_add<std::uint64_t>(held->renamed_at_ms, 1));
}

std::optional<RenameStamp> held_rename_stamp(const mls::GroupMetadata& metadata) {
  const auto at = metadata.custom.find(std::string(kRenamedAtKey));
  const auto by = metadata.custom.find(std::string(kRenamedByKey));
  if (at == metadata.custom.end() || by == metadata.custom.end()) return std::nullopt;
  RenameStamp stamp{.renamed_at_ms = 0, .renamed_by = by->second};
  const std::string& text = at->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), stamp.renamed_at_ms);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return stamp;
}

void hold_group_name(mls::GroupMetadata& metadata, std::string name, const std::optional<RenameStamp>& stamp) {
  metadata.name = std::move(name);
  if (!stamp) {
    metadata.custom.erase(std::string(kRenamedAtKey));
    metadata.custom.erase(std::string(kRenamedByKey));
    return;
  }
  metadata.custom.insert_or_assign(std::string(kRenamedAtKey), std::to_string(stamp->renamed_at_ms));
  metadata.custom.insert_or_assign(std::string(kRenamedByKey), stamp->renamed_by);
}

}  // namespace velkor::group_mesh
