/*
 * Pins the exact text that the engine's errors print, so that a changed word or a swapped number
 * shows up as a failure. Tables pair an error, built from a bare kind or by a factory function,
 * with its full expected string, and a loop compares that string with display(). The other tests
 * cover what the text can't show: fields that count in equality without being printed, copies that
 * own their container lists, and the way from_error turns an engine error into an encode error.
 * The tests share no state, so they can run in any order.
 */
#include "docengine/common/sorv_error.h"

#include <gtest/gtest.h>

#include "docengine/common/container_id.h"
#include "docengine/common/encode_error.h"
#include "docengine/common/tree_error.h"

namespace velkor::docengine {
namespace {

using K = SorvError::Kind;

// Checks the table for completeness as well as for text: the loop counts the kinds it meets and
// compares the count with kKindCount, so a kind that is counted there but has no row here makes
// the test fail.
TEST(SorvError, EveryVariantText) {
  // Rows of one kind must stand next to each other, as the two out_of_bound rows and the two
  // containers_not_found rows do, because the loop counts changes of kind and would count a split
  // kind twice. frontiers_not_found and undo_invalid_id_span print the same text but are different
  // kinds, so each needs its own row. ID(7, 3) prints as 3@7, with the second argument first.
  const std::pair<SorvError, std::string> cases[] = {
      {SorvError::unmatched_context(1, 2), "Context's client_id(1) does not match Container's client_id(2)"},
      {SorvError(K::DecodeVersionVectorError), "Decode error: Version vector error. Please provide correct version."},
      {SorvError::decode_error("bad"), "Decode error: (bad)"},
      {SorvError(K::DecodeDataCorruptionError),
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due to "
       "a breaking change."},
      {SorvError(K::DecodeChecksumMismatchError), "Decode error: Checksum mismatch. The data is corrupted."},
      {SorvError::incompatible_future_encoding(5),
       "Decode error: Encoding version \"5\" is incompatible. Sorv's encoding is backward compatible but not forward "
       "compatible. Please upgrade the version of Sorv to support this version of the exported data."},
      {SorvError::js_error("x"), "Js error (x)"},
      {SorvError(K::LockError), "Cannot get lock or the lock is poisoned"},
      {SorvError(K::DuplicatedTransactionError), "Each AppState can only have one transaction at a time"},
      {SorvError::not_found("key"), "Cannot find (key)"},
      {SorvError::transaction_error("t"), "Transaction error (t)"},
      {SorvError::out_of_bound(10, 3, "info"), "Index out of bound. The given pos is 10, but the length is 3. info"},
      {SorvError::out_of_bound(10, 3, ""), "Index out of bound. The given pos is 10, but the length is 3. "},
      {SorvError::used_op_id(ID(7, 3)),
       "Every op id should be unique. ID 3@7 has been used. You should use a new PeerID to edit the content. "},
      {SorvError::concurrent_ops_with_same_peer_id(9, -1, 4),
       "Concurrent ops with the same peer id is not allowed. PeerID: 9, LastCounter: -1, CurrentCounter: 4"},
      {SorvError::tree_error(SorvTreeError(SorvTreeError::Kind::InvalidParent)),
       "Movable Tree Error: The provided parent id is invalid"},
      {SorvError::arg_err("a"), "Invalid argument (a)"},
      {SorvError(K::AutoCommitNotStarted),
       "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled."},
      {SorvError::style_config_missing(InternalString("bold")),
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration using "
       "`configTextStyle` on your Sorv doc."},
      {SorvError::unknown("u"), "Unknown Error (u)"},
      {SorvError::frontiers_not_found(ID(7, 3)), "The given ID (3@7) is not contained by the doc"},
      {SorvError(K::ImportWhenInTxn), "Cannot import when the doc is in a transaction"},
      {SorvError::misuse_detached_container("insert"),
       "The given method (insert) is not allowed when the container is detached. You should insert the container to "
       "the doc first."},
      {SorvError::not_implemented("gc"), "Not implemented: gc"},
      {SorvError(K::ReattachAttachedContainer), "Reattach a container that is already attached"},
      {SorvError(K::EditWhenDetached), "Edit is not allowed when the doc is in the detached mode."},
      {SorvError::undo_invalid_id_span(ID(7, 3)), "The given ID (3@7) is not contained by the doc"},
      {SorvError::undo_with_different_peer_id(1, 2), "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {SorvError(K::UndoGroupAlreadyStarted), "There is already an active undo group, call `group_end` first"},
      {SorvError(K::InvalidJsonSchema), "There is no active undo group, call `group_start` first"},
      {SorvError::utf8_in_unicode_code_point(3),
       "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {SorvError::utf16_in_unicode_code_point(9),
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {SorvError::end_index_less_than_start_index(5, 2), "The end index cannot be less than the start index"},
      {SorvError(K::InvalidRootContainerName), "Invalid root container name! Don't include '/' or '\\0'"},
      {SorvError(K::ImportUpdatesThatDependsOnOutdatedVersion),
       "Import Failed: The dependencies of the importing updates are not included in the shallow history of the "
       "doc."},
      {SorvError(K::SwitchToVersionBeforeShallowRoot),
       "You cannot switch a document to a version before the shallow history's start version."},
      {SorvError::container_deleted(ContainerID::root("data", ContainerType::kMap)),
       "The container cid:root-data:Map is deleted. You cannot apply the op on a deleted container."},
      {SorvError(K::InvalidPeerID),
       "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value"},
      {SorvError::containers_not_found(
           {ContainerID::root("a", ContainerType::kMap), ContainerID::normal(7, 3, ContainerType::kList)}),
       "The containers [Root(\"a\" Map), Normal(List 3@7)] are not found in the doc"},
      {SorvError::containers_not_found({}), "The containers [] are not found in the doc"},
      {SorvError(K::ImportUnsupportedEncodingMode), "Import failed: Deprecated encoding mode"},
  };
  std::size_t kinds_seen = 0;
  // Starting at -1 lets the first row count as a change even if its kind has the number 0.
  int last_kind = -1;
  for (const auto& [error, text] : cases) {
    // The number of the kind is added to a failure message because two of the kinds share one
    // text.
    EXPECT_EQ(error.display(), text) << static_cast<int>(error.kind());
    // Of the two out_of_bound rows, the first raises the count and the second leaves it alone,
    // since last_kind already holds their number.
    if (static_cast<int>(error.kind()) != last_kind) ++kinds_seen;
    last_kind = static_cast<int>(error.kind());
  }
  EXPECT_EQ(kinds_seen, SorvError::kKindCount);
  // The 54 characters include a backslash and a 0 as two separate characters; a single NUL byte in
  // their place would make 53.
  EXPECT_EQ(SorvError(K::InvalidRootContainerName).display().size(), 54u);
}

// Some errors keep a number that their text leaves out. The text must then be the same for
// different numbers, while the number still has to be stored.
TEST(SorvError, FieldsThatAreNotPrinted) {
  EXPECT_EQ(SorvError::utf8_in_unicode_code_point(1).display(), SorvError::utf8_in_unicode_code_point(99).display());
  EXPECT_EQ(SorvError::end_index_less_than_start_index(1, 0).display(),
            SorvError::end_index_less_than_start_index(7, 3).display());
  // Equality looks at the stored position and not at the text, so 1 and 99 differ here although
  // the first check found their texts equal.
  EXPECT_NE(SorvError::utf8_in_unicode_code_point(1), SorvError::utf8_in_unicode_code_point(99));
}

// Follows one container list through a copy, a move and an assignment, because this kind of error
// holds more than plain numbers.
TEST(SorvError, CopiesOwnTheirParts) {
  SorvError original = SorvError::containers_not_found({ContainerID::root("a long root name", ContainerType::kText)});
  SorvError copy = original;
  EXPECT_EQ(copy, original);
  // containers() hands out a reference, so different addresses show that the copy has its own list
  // and doesn't lean on the original's lifetime.
  EXPECT_NE(&copy.containers(), &original.containers());
  // The original is not read again after this move; the text is checked on the new owner.
  SorvError moved = std::move(original);
  EXPECT_EQ(moved.display(), "The containers [Root(\"a long root name\" Text)] are not found in the doc");
  // Assigning a kind without containers has to drop the old list. containers() may still be called
  // on such a kind and then gives an empty list, not what the variable held before.
  copy = SorvError(K::LockError);
  EXPECT_TRUE(copy.containers().empty());
}

TEST(SorvTreeError, Texts) {
  using TK = SorvTreeError::Kind;
  // index_out_of_bound takes the length first and the index second, so (2, 5) prints index 5
  // against length 2. The word TreeID appears twice in some rows because the message has it and
  // the printed id begins with it too.
  const std::pair<SorvTreeError, std::string> cases[] = {
      {SorvTreeError(TK::CyclicMoveError), "`Cycle move` occurs when moving tree nodes."},
      {SorvTreeError(TK::InvalidParent), "The provided parent id is invalid"},
      {SorvTreeError::tree_node_parent_not_found(TreeID(7, 3)),
       "The parent of tree node is not found TreeID { peer: 7, counter: 3 }"},
      {SorvTreeError::tree_node_not_exist(TreeID(7, 3)), "TreeID TreeID { peer: 7, counter: 3 } doesn't exist"},
      {SorvTreeError::index_out_of_bound(2, 5), "The index(5) should be <= the length of children (2)"},
      {SorvTreeError(TK::FractionalIndexNotEnabled),
       "Fractional index is not enabled, you should enable it first by `SorvTree::set_enable_fractional_index`"},
      {SorvTreeError::tree_node_deleted_or_not_exist(TreeID(1, -2)),
       "TreeID TreeID { peer: 1, counter: -2 } is deleted or does not exist"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // Wrapping a tree error puts a prefix in front of the tree error's own text and leaves that text
  // unchanged.
  EXPECT_EQ(SorvError::tree_error(SorvTreeError::tree_node_not_exist(TreeID(7, 3))).display(),
            "Movable Tree Error: TreeID TreeID { peer: 7, counter: 3 } doesn't exist");
}

// The texts of two bare kinds and two that carry a string. The string is put at the end as given,
// so "boom" becomes "Export failed: boom".
TEST(SorvEncodeError, Texts) {
  using EK = SorvEncodeError::Kind;
  EXPECT_EQ(SorvEncodeError::frontiers_not_found("[1@2]").display(), "The frontiers are not found in this doc: [1@2]");
  EXPECT_EQ(SorvEncodeError(EK::ShallowSnapshotIncompatibleWithOldFormat).display(),
            "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
            "snapshots for storage.");
  EXPECT_EQ(SorvEncodeError(EK::UnknownContainer).display(),
            "Cannot export shallow snapshot with unknown container type. Please upgrade the Sorv version.");
  EXPECT_EQ(SorvEncodeError::internal_error("boom").display(), "Export failed: boom");
}

// from_error has two outcomes here: both not-found errors keep their meaning as
// frontiers_not_found, and a decode error falls back to internal_error.
TEST(SorvEncodeError, FromEngineErrors) {
  EXPECT_EQ(SorvEncodeError::from_error(SorvError::not_found("[3@7]")), SorvEncodeError::frontiers_not_found("[3@7]"));
  // This error carries an ID where the encode error carries text, so the ID is turned into its
  // string, 3@7, on the way.
  EXPECT_EQ(SorvEncodeError::from_error(SorvError::frontiers_not_found(ID{7, 3})),
            SorvEncodeError::frontiers_not_found(ID{7, 3}.to_string()));
  const SorvError other = SorvError::decode_error("bad bytes");
  // The fallback keeps the whole printed text of the source error, so this one reads "Export
  // failed: Decode error: (bad bytes)".
  EXPECT_EQ(SorvEncodeError::from_error(other), SorvEncodeError::internal_error(other.display()));
}

}  // namespace
}  // namespace velkor::docengine
