// The storage conformance checker: thirteen named checks run against a
// protocol-state storage under reserved probe categories, reported as
// compact JSON. Keeps no state; runs on the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/storage/protocol_state_storage.h"

namespace velkor::protocol {

inline constexpr std::string_view kIsolationListingProbe = "storage_conformance_isolation_listing";

// Whether one listing holds the isolation probe key id, byte for byte.
bool keys_contain_isolation_probe(const std::vector<std::string>& keys);

struct ConformanceReport {
  struct Failure {
    std::string check;
    std::string detail;
  };
  std::vector<std::string> passed;
  std::vector<Failure> failures;

  // A check passes when `detail` is empty.
  void record(std::string_view name, std::string detail);
  // {"passed":[…],"failures":[{"check":…,"detail":…}]}, compact.
  std::string to_json() const;
};

ConformanceReport run_checks(ProtocolStateStorage& storage);

// The report's JSON; never fails (a writer failure becomes the fixed
// "report_serialization" report).
std::string run_storage_conformance(ProtocolStateStorage& storage);

}  // namespace velkor::protocol
