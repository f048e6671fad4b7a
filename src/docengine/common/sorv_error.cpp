/*
 * Builds error values from a kind and a small set of payload fields, and turns them into messages.
 * The fields are shared between kinds: a factory decides what each slot holds, and display() reads
 * the slots back by kind, so the two must agree on the order. Slots that a kind doesn't use keep
 * their defaults, which lets equality compare the whole payload without looking at the kind's
 * layout. The container list sits behind an owning pointer that may be null, and readers reach it
 * through containers().
 */
#include "docengine/common/sorv_error.h"

#include <fmt/format.h>

#include "docengine/common/container_id.h"

namespace velkor::docengine {
namespace {

// One shared empty list, built on the first call, so that containers() can return a reference even
// when an error owns no list.
const std::vector<ContainerID>& no_containers() {
  static const std::vector<ContainerID> empty;
  return empty;
}

}  // namespace

// Leaves the payload at its defaults; a factory then fills in only the fields its kind uses.
SorvError::SorvError(Kind kind) : kind_(kind) {}

// Written out because the container list has a single owner and must be cloned for the copy. A
// field added to the class has to be added here too, or copies would silently lose it.
SorvError::SorvError(const SorvError& other)
    : kind_(other.kind_),
      text_(other.text_),
      numbers_(other.numbers_),
      counters_(other.counters_),
      id_(other.id_),
      tree_(other.tree_),
      key_(other.key_),
      containers_(other.containers_ ? std::make_unique<std::vector<ContainerID>>(*other.containers_) : nullptr) {}

// The move takes over the list's pointer, so the source is left with none and its containers()
// reads as empty.
SorvError::SorvError(SorvError&& other) noexcept = default;
SorvError& SorvError::operator=(SorvError&& other) noexcept = default;
// Destroying the list needs the complete ContainerID type, which container_id.h supplies here.
SorvError::~SorvError() = default;

SorvError& SorvError::operator=(const SorvError& other) {
  // The copy is finished before this object changes, so an allocation failure while copying leaves
  // the old error intact.
  if (this != &other) *this = SorvError(other);
  return *this;
}

SorvError SorvError::unmatched_context(PeerID expected, PeerID found) {
  SorvError e(Kind::UnmatchedContext);
  // Slot 0 is printed as the context's id and slot 1 as the container's, so swapping them would
  // reverse the message.
  e.numbers_ = {expected, found};
  return e;
}

SorvError SorvError::decode_error(std::string text) {
  SorvError e(Kind::DecodeError);
  // Only the detail belongs in the text: display() adds the fixed words and the parentheses, so
  // "bad header" becomes "Decode error: (bad header)".
  e.text_ = std::move(text);
  return e;
}

SorvError SorvError::incompatible_future_encoding(std::uint64_t version) {
  SorvError e(Kind::IncompatibleFutureEncodingError);
  // The unused second slot is set to zero, so equality depends on the version alone.
  e.numbers_ = {version, 0};
  return e;
}

SorvError SorvError::js_error(std::string text) {
  SorvError e(Kind::JsError);
  e.text_ = std::move(text);
  return e;
}

SorvError SorvError::not_found(std::string text) {
  SorvError e(Kind::NotFoundError);
  e.text_ = std::move(text);
  return e;
}

SorvError SorvError::transaction_error(std::string text) {
  SorvError e(Kind::TransactionError);
  e.text_ = std::move(text);
  return e;
}

// The info text ends the message as a sentence of its own: pos 12, len 10 and "Try again" give
// "Index out of bound. The given pos is 12, but the length is 10. Try again".
SorvError SorvError::out_of_bound(std::uint64_t pos, std::uint64_t len, std::string info) {
  SorvError e(Kind::OutOfBound);
  e.numbers_ = {pos, len};
  e.text_ = std::move(info);
  return e;
}

SorvError SorvError::used_op_id(ID id) {
  SorvError e(Kind::UsedOpID);
  e.id_ = id;
  return e;
}

SorvError SorvError::concurrent_ops_with_same_peer_id(PeerID peer, Counter last_counter, Counter current) {
  SorvError e(Kind::ConcurrentOpsWithSamePeerID);
  e.numbers_ = {peer, 0};
  // Counters can be negative, so they have their own pair instead of sharing the unsigned number
  // slots. The last known counter comes first, as display() expects.
  e.counters_ = {last_counter, current};
  return e;
}

SorvError SorvError::tree_error(SorvTreeError error) {
  SorvError e(Kind::TreeError);
  e.tree_ = error;
  return e;
}

SorvError SorvError::arg_err(std::string text) {
  SorvError e(Kind::ArgErr);
  e.text_ = std::move(text);
  return e;
}

SorvError SorvError::style_config_missing(InternalString key) {
  SorvError e(Kind::StyleConfigMissing);
  // Moving the key hands over its pool reference without touching the reference count.
  e.key_ = std::move(key);
  return e;
}

SorvError SorvError::unknown(std::string text) {
  SorvError e(Kind::Unknown);
  e.text_ = std::move(text);
  return e;
}

// Uses the same field and the same message as undo_invalid_id_span; only the kind tells the two
// errors apart.
SorvError SorvError::frontiers_not_found(ID id) {
  SorvError e(Kind::FrontiersNotFound);
  e.id_ = id;
  return e;
}

SorvError SorvError::misuse_detached_container(std::string method) {
  SorvError e(Kind::MisuseDetachedContainer);
  // Holds the name of the refused method, which display() places inside its sentence.
  e.text_ = std::move(method);
  return e;
}

SorvError SorvError::not_implemented(std::string what) {
  SorvError e(Kind::NotImplemented);
  e.text_ = std::move(what);
  return e;
}

SorvError SorvError::undo_invalid_id_span(ID id) {
  SorvError e(Kind::UndoInvalidIdSpan);
  e.id_ = id;
  return e;
}

SorvError SorvError::undo_with_different_peer_id(PeerID expected, PeerID actual) {
  SorvError e(Kind::UndoWithDifferentPeerId);
  e.numbers_ = {expected, actual};
  return e;
}

SorvError SorvError::utf8_in_unicode_code_point(std::uint64_t pos) {
  SorvError e(Kind::UTF8InUnicodeCodePoint);
  // The message doesn't show the position, but equality does compare it, so the same error at two
  // positions is unequal.
  e.numbers_ = {pos, 0};
  return e;
}

SorvError SorvError::utf16_in_unicode_code_point(std::uint64_t pos) {
  SorvError e(Kind::UTF16InUnicodeCodePoint);
  e.numbers_ = {pos, 0};
  return e;
}

SorvError SorvError::end_index_less_than_start_index(std::uint64_t start, std::uint64_t end) {
  SorvError e(Kind::EndIndexLessThanStartIndex);
  // Start goes in slot 0 and end in slot 1. Neither appears in the message, yet both count in
  // comparisons.
  e.numbers_ = {start, end};
  return e;
}

SorvError SorvError::container_deleted(const ContainerID& container) {
  SorvError e(Kind::ContainerDeleted);
  // Makes a list of one element, a copy of the given id, so this kind shares its storage with
  // containers_not_found.
  e.containers_ = std::make_unique<std::vector<ContainerID>>(1, container);
  return e;
}

SorvError SorvError::containers_not_found(std::vector<ContainerID> containers) {
  SorvError e(Kind::ContainersNotFound);
  // Takes over the caller's list as it is, keeping order and duplicates; an empty list is accepted
  // and prints as "[]".
  e.containers_ = std::make_unique<std::vector<ContainerID>>(std::move(containers));
  return e;
}

// Hides the difference between no list and an empty one. The reference points into this error when
// it owns a list, so it must not be used after the error is destroyed or assigned to.
const std::vector<ContainerID>& SorvError::containers() const { return containers_ ? *containers_ : no_containers(); }

std::string SorvError::display() const {
  // Unpacked before the kind is known; what n0 and n1 mean is settled by the factory of each kind.
  const auto [n0, n1] = numbers_;
  switch (kind_) {
    case Kind::UnmatchedContext:
      return fmt::format("Context's client_id({}) does not match Container's client_id({})", n0, n1);
    case Kind::DecodeVersionVectorError: return "Decode error: Version vector error. Please provide correct version.";
    case Kind::DecodeError: return "Decode error: (" + text_ + ")";
    case Kind::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is "
             "incompatible due to a breaking change.";
    case Kind::DecodeChecksumMismatchError: return "Decode error: Checksum mismatch. The data is corrupted.";
    case Kind::IncompatibleFutureEncodingError:
      return fmt::format(
          "Decode error: Encoding version \"{}\" is incompatible. Sorv's encoding is backward compatible but not "
          "forward compatible. Please upgrade the version of Sorv to support this version of the exported data.",
          n0);
    case Kind::JsError: return "Js error (" + text_ + ")";
    case Kind::LockError: return "Cannot get lock or the lock is poisoned";
    case Kind::DuplicatedTransactionError: return "Each AppState can only have one transaction at a time";
    case Kind::NotFoundError: return "Cannot find (" + text_ + ")";
    case Kind::TransactionError: return "Transaction error (" + text_ + ")";
    case Kind::OutOfBound:
      return fmt::format("Index out of bound. The given pos is {}, but the length is {}. {}", n0, n1, text_);
    case Kind::UsedOpID:
      return "Every op id should be unique. ID " + id_.to_string() +
             " has been used. You should use a new PeerID to edit the content. ";
    case Kind::ConcurrentOpsWithSamePeerID:
      return fmt::format(
          "Concurrent ops with the same peer id is not allowed. PeerID: {}, LastCounter: {}, CurrentCounter: {}", n0,
          counters_[0], counters_[1]);
    // The tree error may be unset; the message then ends after the colon.
    case Kind::TreeError: return "Movable Tree Error: " + (tree_ ? tree_->display() : std::string());
    case Kind::ArgErr: return "Invalid argument (" + text_ + ")";
    case Kind::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled.";
    // The key appears in its debug form, so "bold" prints as "(InternalString("bold"))" with
    // another pair of quotes around it.
    case Kind::StyleConfigMissing:
      return "Style configuration missing for \"(" + key_.debug_string() +
             ")\". Please provide the style configuration using `configTextStyle` on your Sorv doc.";
    case Kind::Unknown: return "Unknown Error (" + text_ + ")";
    case Kind::FrontiersNotFound:
    case Kind::UndoInvalidIdSpan: return "The given ID (" + id_.to_string() + ") is not contained by the doc";
    case Kind::ImportWhenInTxn: return "Cannot import when the doc is in a transaction";
    case Kind::MisuseDetachedContainer:
      return "The given method (" + text_ +
             ") is not allowed when the container is detached. You should insert the container to the doc first.";
    case Kind::NotImplemented: return "Not implemented: " + text_;
    case Kind::ReattachAttachedContainer: return "Reattach a container that is already attached";
    case Kind::EditWhenDetached: return "Edit is not allowed when the doc is in the detached mode.";
    case Kind::UndoWithDifferentPeerId:
      return fmt::format("PeerID cannot be changed. Expected: {}, Actual: {}", n0, n1);
    case Kind::UndoGroupAlreadyStarted: return "There is already an active undo group, call `group_end` first";
    case Kind::InvalidJsonSchema: return "There is no active undo group, call `group_start` first";
    case Kind::UTF8InUnicodeCodePoint: return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case Kind::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case Kind::EndIndexLessThanStartIndex: return "The end index cannot be less than the start index";
    // The doubled backslash prints the two characters `\0`, not a NUL byte.
    case Kind::InvalidRootContainerName: return "Invalid root container name! Don't include '/' or '\\0'";
    case Kind::ImportUpdatesThatDependsOnOutdatedVersion:
      return "Import Failed: The dependencies of the importing updates are not included in the shallow history of "
             "the doc.";
    case Kind::SwitchToVersionBeforeShallowRoot:
      return "You cannot switch a document to a version before the shallow history's start version.";
    case Kind::ContainerDeleted:
      // Calling front() on an empty list is undefined, so an error without a container prints an
      // empty name instead.
      return "The container " + (containers().empty() ? std::string() : containers().front().to_string()) +
             " is deleted. You cannot apply the op on a deleted container.";
    case Kind::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    // The braces limit the scope of `list`; without them the jump to the next case label would
    // cross its initialization and not compile.
    case Kind::ContainersNotFound: {
      std::string list = "[";
      for (std::size_t i = 0; i < containers().size(); ++i) {
        if (i > 0) list += ", ";
        list += containers()[i].debug_string();
      }
      return "The containers " + list + "] are not found in the doc";
    }
    case Kind::ImportUnsupportedEncodingMode: return "Import failed: Deprecated encoding mode";
  }
  // Reached only when the kind matches none of the cases. With no default label, compilers can
  // warn about an enumerator that has no message.
  return {};
}

// Compares lists by content through containers(), so an error with no list equals one with an
// empty list if the rest matches. A new payload field must be added here, or errors differing only
// in it would compare equal.
bool operator==(const SorvError& a, const SorvError& b) {
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.numbers_ == b.numbers_ && a.counters_ == b.counters_ &&
         a.id_ == b.id_ && a.tree_ == b.tree_ && a.key_ == b.key_ && a.containers() == b.containers();
}

}  // namespace velkor::docengine
