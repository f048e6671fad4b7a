// StateStoreError, the error of every protocol-state storage operation,
// with its display texts; and the first-error collector of multi-record
// wipes. Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkor::protocol {

struct StateStoreError {
  enum class Kind : std::uint8_t {
    NotFound = 0,
    Corrupted = 1,
    StoreFailed = 2,
    LoadFailed = 3,
    DeleteFailed = 4,
  };

  Kind kind = Kind::StoreFailed;
  std::string text;

  static StateStoreError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static StateStoreError corrupted(std::string text) { return {Kind::Corrupted, std::move(text)}; }
  static StateStoreError store_failed(std::string text) { return {Kind::StoreFailed, std::move(text)}; }
  static StateStoreError load_failed(std::string text) { return {Kind::LoadFailed, std::move(text)}; }
  static StateStoreError delete_failed(std::string text) { return {Kind::DeleteFailed, std::move(text)}; }

  // "Protocol state entry not found: {}", "Failed to store protocol state: {}", ...
  std::string display() const;

  friend bool operator==(const StateStoreError&, const StateStoreError&) = default;
};

// The slot keeps the display text of the first error it is given.
void keep_first_error(std::optional<std::string>& slot, StateStoreError error);

}  // namespace velkor::protocol
