// Which engine failures are the caller's bad argument, one row per kind:
// a value out of range or malformed, or one naming what the document does
// not hold. The rest are failures of the operation or of the data.
#include "datastore/engine_error.h"

#include <array>
#include <utility>

namespace velkor::datastore {
namespace {

using Kind = docengine::SorvError::Kind;

constexpr std::array<std::pair<Kind, bool>, docengine::SorvError::kKindCount> kRefusesArgument{{
    {Kind::UnmatchedContext, false},
    {Kind::DecodeVersionVectorError, false},
    {Kind::DecodeError, false},
    {Kind::DecodeDataCorruptionError, false},
    {Kind::DecodeChecksumMismatchError, false},
    {Kind::IncompatibleFutureEncodingError, false},
    {Kind::JsError, false},
    {Kind::LockError, false},
    {Kind::DuplicatedTransactionError, false},
    {Kind::NotFoundError, false},
    {Kind::TransactionError, false},
    {Kind::OutOfBound, true},
    {Kind::UsedOpID, false},
    {Kind::ConcurrentOpsWithSamePeerID, false},
    {Kind::TreeError, false},
    {Kind::ArgErr, true},
    {Kind::AutoCommitNotStarted, false},
    {Kind::StyleConfigMissing, true},
    {Kind::Unknown, false},
    {Kind::FrontiersNotFound, true},
    {Kind::ImportWhenInTxn, false},
    {Kind::MisuseDetachedContainer, false},
    {Kind::NotImplemented, false},
    {Kind::ReattachAttachedContainer, false},
    {Kind::EditWhenDetached, false},
    {Kind::UndoInvalidIdSpan, true},
    {Kind::UndoWithDifferentPeerId, false},
    {Kind::UndoGroupAlreadyStarted, false},
    {Kind::InvalidJsonSchema, true},
    {Kind::UTF8InUnicodeCodePoint, true},
    {Kind::UTF16InUnicodeCodePoint, true},
    {Kind::EndIndexLessThanStartIndex, true},
    {Kind::InvalidRootContainerName, true},
    {Kind::ImportUpdatesThatDependsOnOutdatedVersion, false},
    {Kind::SwitchToVersionBeforeShallowRoot, true},
    {Kind::ContainerDeleted, false},
    {Kind::InvalidPeerID, true},
    {Kind::ContainersNotFound, true},
    {Kind::ImportUnsupportedEncodingMode, false},
}};

// Every kind has its row, at its own index.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kRefusesArgument.size(); ++i) {
    if (static_cast<std::size_t>(kRefusesArgument[i].first) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order());

}  // namespace

bool engine_refused_argument(Kind kind) { return kRefusesArgument[static_cast<std::size_t>(kind)].second; }

DataError engine_operation_error(const docengine::SorvError& error) {
  return DataError::Operation{error.display(), engine_refused_argument(error.kind())};
}

}  // namespace velkor::datastore
