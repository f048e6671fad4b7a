// The document engine's error: every failure a caller can act on, with the
// exact text the host receives. Values (owning their parts); not shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/tree_error.h"

namespace velkor::docengine {

class ContainerID;

class SorvError {
 public:
  enum class Kind : std::uint8_t {
    UnmatchedContext,
    DecodeVersionVectorError,
    DecodeError,
    DecodeDataCorruptionError,
    DecodeChecksumMismatchError,
    IncompatibleFutureEncodingError,
    JsError,
    LockError,
    DuplicatedTransactionError,
    NotFoundError,
    TransactionError,
    OutOfBound,
    UsedOpID,
    ConcurrentOpsWithSamePeerID,
    TreeError,
    ArgErr,
    AutoCommitNotStarted,
    StyleConfigMissing,
    Unknown,
    FrontiersNotFound,
    ImportWhenInTxn,
    MisuseDetachedContainer,
    NotImplemented,
    ReattachAttachedContainer,
    EditWhenDetached,
    UndoInvalidIdSpan,
    UndoWithDifferentPeerId,
    UndoGroupAlreadyStarted,
    InvalidJsonSchema,
    UTF8InUnicodeCodePoint,
    UTF16InUnicodeCodePoint,
    EndIndexLessThanStartIndex,
    InvalidRootContainerName,
    ImportUpdatesThatDependsOnOutdatedVersion,
    SwitchToVersionBeforeShallowRoot,
    ContainerDeleted,
    InvalidPeerID,
    ContainersNotFound,
    ImportUnsupportedEncodingMode,
  };
  static constexpr std::size_t kKindCount = 39;

  // A variant without fields (fields of other variants stay empty).
  explicit SorvError(Kind kind);

  static SorvError unmatched_context(PeerID expected, PeerID found);
  static SorvError decode_error(std::string text);
  static SorvError incompatible_future_encoding(std::uint64_t version);
  static SorvError js_error(std::string text);
  static SorvError not_found(std::string text);
  static SorvError transaction_error(std::string text);
  static SorvError out_of_bound(std::uint64_t pos, std::uint64_t len, std::string info);
  static SorvError used_op_id(ID id);
  static SorvError concurrent_ops_with_same_peer_id(PeerID peer, Counter last_counter, Counter current);
  static SorvError tree_error(SorvTreeError error);
  static SorvError arg_err(std::string text);
  static SorvError style_config_missing(InternalString key);
  static SorvError unknown(std::string text);
  static SorvError frontiers_not_found(ID id);
  static SorvError misuse_detached_container(std::string method);
  static SorvError not_implemented(std::string what);
  static SorvError undo_invalid_id_span(ID id);
  static SorvError undo_with_different_peer_id(PeerID expected, PeerID actual);
  static SorvError utf8_in_unicode_code_point(std::uint64_t pos);
  static SorvError utf16_in_unicode_code_point(std::uint64_t pos);
  static SorvError end_index_less_than_start_index(std::uint64_t start, std::uint64_t end);
  static SorvError container_deleted(const ContainerID& container);
  static SorvError containers_not_found(std::vector<ContainerID> containers);

  SorvError(const SorvError& other);
  SorvError(SorvError&& other) noexcept;
  SorvError& operator=(const SorvError& other);
  SorvError& operator=(SorvError&& other) noexcept;
  ~SorvError();

  Kind kind() const { return kind_; }
  // The owned or static text of the variant (the `info` of OutOfBound).
  const std::string& text() const { return text_; }
  // The unsigned fields in declaration order: the two peers of
  // UnmatchedContext and UndoWithDifferentPeerId, the version,
  // pos and len, the peer of ConcurrentOpsWithSamePeerID, start and end.
  std::array<std::uint64_t, 2> numbers() const { return numbers_; }
  // last_counter and current of ConcurrentOpsWithSamePeerID.
  std::array<Counter, 2> counters() const { return counters_; }
  ID id() const { return id_; }
  const std::optional<SorvTreeError>& tree() const { return tree_; }
  const InternalString& style_key() const { return key_; }
  // The deleted container (one element) or the containers not found.
  const std::vector<ContainerID>& containers() const;

  // The text the host receives.
  std::string display() const;

  friend bool operator==(const SorvError& a, const SorvError& b);

 private:
  Kind kind_;
  std::string text_;
  std::array<std::uint64_t, 2> numbers_{};
  std::array<Counter, 2> counters_{};
  ID id_;
  std::optional<SorvTreeError> tree_;
  InternalString key_;
  std::unique_ptr<std::vector<ContainerID>> containers_;
};

}  // namespace velkor::docengine
