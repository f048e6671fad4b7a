// Test fixtures over ProtocolStateStorage, header-only so any suite can use
// them: an ordered in-memory store whose map can outlive the engine using
// it and which records every call, and wrappers that fail the n-th call of
// one operation, every call of one operation on one category, or every call
// after a budget. Not thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/storage/protocol_state_storage.h"

namespace velkor::protocol::testing {

enum class StorageOp : std::uint8_t { Store, Load, Delete, List };

inline std::string_view op_name(StorageOp op) {
  switch (op) {
    case StorageOp::Store:
      return "store";
    case StorageOp::Load:
      return "load";
    case StorageOp::Delete:
      return "delete";
    case StorageOp::List:
      break;
  }
  return "list";
}

struct StorageCall {
  StorageOp op;
  std::string category;
  std::string key_id;

  // "store outbox/a", "list custody_entries/"
  std::string text() const { return std::string(op_name(op)) + " " + category + "/" + key_id; }
};

using StateRecords = std::map<std::pair<std::string, std::string>, Bytes>;

class MemoryStateStorage final : public ProtocolStateStorage {
 public:
  explicit MemoryStateStorage(std::shared_ptr<StateRecords> records = std::make_shared<StateRecords>())
      : records_(std::move(records)) {}

  std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                             ByteView value) override {
    log(StorageOp::Store, category, key_id);
    (*records_)[{std::string(category), std::string(key_id)}] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                            std::string_view key_id) override {
    log(StorageOp::Load, category, key_id);
    auto it = records_->find({std::string(category), std::string(key_id)});
    if (it == records_->end()) {
      if (missing_as_not_found) return std::unexpected(StateStoreError::not_found(std::string(key_id)));
      return std::optional<Bytes>();
    }
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) override {
    log(StorageOp::Delete, category, key_id);
    records_->erase({std::string(category), std::string(key_id)});
    return {};
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) override {
    log(StorageOp::List, category, "");
    std::vector<std::string> keys;
    for (const auto& [slot, value] : *records_) {
      if (slot.first == category) keys.push_back(slot.second);
    }
    if (keys.empty() && empty_listing_as_not_found) {
      return std::unexpected(StateStoreError::not_found(std::string(category)));
    }
    return keys;
  }

  const std::shared_ptr<StateRecords>& records() const { return records_; }
  const Bytes* find(std::string_view category, std::string_view key_id) const {
    auto it = records_->find({std::string(category), std::string(key_id)});
    return it == records_->end() ? nullptr : &it->second;
  }
  void put(std::string_view category, std::string_view key_id, ByteView value) {
    (*records_)[{std::string(category), std::string(key_id)}] = Bytes(value.begin(), value.end());
  }
  // "store outbox/a", ... since the last clear.
  std::vector<std::string> call_texts() const {
    std::vector<std::string> out;
    for (const StorageCall& call : calls) out.push_back(call.text());
    return out;
  }

  std::vector<StorageCall> calls;
  bool missing_as_not_found = false;  // answers a missing record with NotFound
  bool empty_listing_as_not_found = false;  // answers an empty listing with NotFound, as some hosts do

 private:
  void log(StorageOp op, std::string_view category, std::string_view key_id) {
    calls.push_back(StorageCall{op, std::string(category), std::string(key_id)});
  }
  std::shared_ptr<StateRecords> records_;
};

// Passes every call through to `inner` unless `refuse` names the error the
// call fails with instead; the storages that fail on purpose build on it.
class RefusingStorage : public ProtocolStateStorage {
 public:
  explicit RefusingStorage(std::shared_ptr<ProtocolStateStorage> inner) : inner_(std::move(inner)) {}

  std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                             ByteView value) override {
    if (auto error = refuse(StorageOp::Store, category)) return std::unexpected(std::move(*error));
    return inner_->store(category, key_id, value);
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                            std::string_view key_id) override {
    if (auto error = refuse(StorageOp::Load, category)) return std::unexpected(std::move(*error));
    return inner_->load(category, key_id);
  }
  std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) override {
    if (auto error = refuse(StorageOp::Delete, category)) return std::unexpected(std::move(*error));
    return inner_->delete_record(category, key_id);
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) override {
    if (auto error = refuse(StorageOp::List, category)) return std::unexpected(std::move(*error));
    return inner_->list_keys(category);
  }

 protected:
  // None: the call goes through.
  virtual std::optional<StateStoreError> refuse(StorageOp op, std::string_view category) = 0;

 private:
  std::shared_ptr<ProtocolStateStorage> inner_;
};

// The error an operation of its own kind fails with: StoreFailed for a
// store, LoadFailed for a load or a listing, DeleteFailed for a delete.
inline StateStoreError failure_of(StorageOp op, std::string cause) {
  switch (op) {
    case StorageOp::Store:
      return StateStoreError::store_failed(std::move(cause));
    case StorageOp::Delete:
      return StateStoreError::delete_failed(std::move(cause));
    case StorageOp::Load:
    case StorageOp::List:
      break;
  }
  return StateStoreError::load_failed(std::move(cause));
}

// Passes every call through, except the n-th (1-based) call of `op`, which
// fails with `error` without reaching the inner storage; n 0 fails none.
class FaultInjectingStorage final : public RefusingStorage {
 public:
  FaultInjectingStorage(std::shared_ptr<ProtocolStateStorage> inner, StorageOp op, std::size_t nth,
                        StateStoreError error)
      : RefusingStorage(std::move(inner)), op_(op), nth_(nth), error_(std::move(error)) {}

  // Fails the n-th call of `op` from now on (n 0: none).
  void rearm(StorageOp op, std::size_t nth, StateStoreError error) {
    op_ = op;
    nth_ = nth;
    error_ = std::move(error);
    seen_ = 0;
  }

  // How many calls of the failing operation were made.
  std::size_t seen() const { return seen_; }
  bool fired() const { return nth_ != 0 && seen_ >= nth_; }

 private:
  std::optional<StateStoreError> refuse(StorageOp op, std::string_view) override {
    if (op == op_ && ++seen_ == nth_) return error_;
    return std::nullopt;
  }

  StorageOp op_;
  std::size_t nth_;
  StateStoreError error_;
  std::size_t seen_ = 0;
};

// Fails every call of one operation on one category with the operation's
// own error ("disk gone").
class CategoryFailure final : public RefusingStorage {
 public:
  CategoryFailure(std::shared_ptr<ProtocolStateStorage> inner, StorageOp op, std::string category)
      : RefusingStorage(std::move(inner)), op_(op), category_(std::move(category)) {}

 private:
  std::optional<StateStoreError> refuse(StorageOp op, std::string_view category) override {
    if (op == op_ && category == category_) return failure_of(op, "disk gone");
    return std::nullopt;
  }

  StorageOp op_;
  std::string category_;
};

// Every call after the first `budget` ones fails with the operation's own
// error ("power cut"), as if the power went.
class PowerCutStorage final : public RefusingStorage {
 public:
  PowerCutStorage(std::shared_ptr<ProtocolStateStorage> inner, std::size_t budget)
      : RefusingStorage(std::move(inner)), budget_(budget) {}
  std::size_t calls() const { return calls_; }

 private:
  std::optional<StateStoreError> refuse(StorageOp op, std::string_view) override {
    if (++calls_ > budget_) return failure_of(op, "power cut");
    return std::nullopt;
  }

  std::size_t budget_;
  std::size_t calls_ = 0;
};

// One error of each kind, for sweeps.
inline std::vector<StateStoreError> every_state_store_error() {
  return {StateStoreError::not_found("x"), StateStoreError::corrupted("x"), StateStoreError::store_failed("x"),
          StateStoreError::load_failed("x"), StateStoreError::delete_failed("x")};
}

}  // namespace velkor::protocol::testing
