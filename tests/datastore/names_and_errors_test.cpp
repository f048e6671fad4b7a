// The name, key and attachment rules with their reasons in order, the
// texts and core conversions of DataError, and which engine failures are
// the caller's bad argument.
#include <gtest/gtest.h>

#include <string>

#include "datastore/data_names.h"
#include "datastore/engine_error.h"
#include "protocol/protocol_error.h"

namespace velkor::datastore {
namespace {

// Checks validation and error conversion by comparing exact texts, mostly through tables of cases.
// This helper reduces a validation result to "ok" or the error's display, so one string tells both
// whether a rule failed and which. Inputs that break two rules at once pin the order in which the
// rules run. The later tests follow an error from its data layer form to the core error, where
// kind, text and reason code decide what the host sees.
std::string outcome(const std::expected<void, DataError>& result) { return result ? "ok" : result.error().display(); }

TEST(DataNames, NameRulesReportTheFirstFailingRule) {
  const std::string long_name(129, 'a');
  struct Case {
    std::string name;
    std::string as_doc;
    std::string as_space;
  };
  // Space names share the character rule of document names but also admit a colon, so their
  // message is this text with " :" added. That is why "peer:x" passes as a space and fails as a
  // document.
  const std::string bad_doc = "may only contain A-Z a-z 0-9 . _ -";
  // 128 characters is the longest accepted name and 129 the first refused. A name of dots alone is
  // allowed, and a quote inside a name is escaped in the message.
  const Case cases[] = {
      {"", "invalid name \"\": must not be empty", "invalid name \"\": must not be empty"},
      {std::string(128, 'a'), "ok", "ok"},
      {long_name, "invalid name \"" + long_name + "\": longer than MAX_NAME_LEN", ""},
      {std::string(128, 'a') + "/", "", ""},
      {"Notes_1.v-2", "ok", "ok"},
      {"...", "ok", "ok"},
      {"a b", "invalid name \"a b\": " + bad_doc, "invalid name \"a b\": " + bad_doc + " :"},
      {"peer:x", "invalid name \"peer:x\": " + bad_doc, "ok"},
      {"caf\xc3\xa9", "", ""},
      {"q\"x", "invalid name \"q\\\"x\": " + bad_doc, ""},
  };
  for (const Case& c : cases) {
    const std::string doc = outcome(validate_data_name(c.name));
    const std::string space = outcome(validate_space_name(c.name));
    // An empty expectation means that this column is not compared for the case, not that an empty
    // text is expected.
    if (!c.as_doc.empty()) {
      EXPECT_EQ(doc, c.as_doc) << c.name;
    }
    if (!c.as_space.empty()) {
      EXPECT_EQ(space, c.as_space) << c.name;
    }
  }
  // This name is 129 characters long and also holds a slash. The length is reported, so it is
  // checked before the characters.
  EXPECT_TRUE(outcome(validate_data_name(std::string(128, 'a') + "/")).ends_with("longer than MAX_NAME_LEN"));
  // Compares just the end of the message, leaving open how the non-ASCII bytes of the name are
  // displayed.
  EXPECT_TRUE(outcome(validate_data_name("caf\xc3\xa9")).ends_with(bad_doc));
  EXPECT_TRUE(outcome(validate_space_name("caf\xc3\xa9")).ends_with(bad_doc + " :"));
}

// Map keys are far freer than names: spaces, slashes, colons and non-ASCII text pass, as long as
// the key is not empty, has at most 256 bytes and is valid UTF-8.
TEST(DataNames, MapKeysCheckTheirLengthThenTheirEncoding) {
  EXPECT_EQ(outcome(validate_map_key("")), "invalid name \"\": must not be empty");
  EXPECT_EQ(outcome(validate_map_key(std::string(256, 'k'))), "ok");
  EXPECT_TRUE(outcome(validate_map_key(std::string(257, 'k'))).ends_with(": longer than MAX_KEY_LEN"));
  // This key is both too long and invalid UTF-8, and the length is what gets reported.
  EXPECT_TRUE(outcome(validate_map_key(std::string(257, '\xff'))).ends_with(": longer than MAX_KEY_LEN"));
  EXPECT_EQ(outcome(validate_map_key(" /: \xc3\xa9")), "ok");
  // The key is named with each invalid sequence as U+FFFD.
  EXPECT_EQ(outcome(validate_map_key("a\xff" "b")), "invalid name \"a\xef\xbf\xbd" "b\": must be valid UTF-8");
  // A lead byte with nothing after it counts as one invalid sequence and gives one replacement
  // character.
  EXPECT_EQ(outcome(validate_map_key("\xc3")), "invalid name \"\xef\xbf\xbd\": must be valid UTF-8");
  // The encoding check on its own accepts an empty key; emptiness is refused by validate_map_key.
  EXPECT_EQ(outcome(validate_key_encoding("")), "ok");
}

TEST(DataNames, AttachmentRulesInOrder) {
  const std::string hash(64, 'a');
  const std::optional<std::string> none;
  struct Case {
    std::string hash;
    std::uint64_t size;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::string expected;
  };
  // The rules run in the order hash, size, name, mime. An uppercase hash with size 0 reports the
  // hash, and size 0 with a 300 character name reports the size. The largest size is 2^63 - 1, so
  // 9223372036854775807 passes and the next number fails. Names may have 256 characters and mime
  // types 255. The last case has an empty name, which is accepted, so the check reaches the mime
  // type.
  const Case cases[] = {
      {hash, 1, none, none, "ok"},
      {std::string(64, 'A'), 0, none, none, "invalid attachment: hash must be lowercase hex"},
      {std::string(63, 'a'), 1, none, none, "invalid attachment: hash must be exactly 64 characters"},
      {std::string(65, 'a'), 1, none, none, "invalid attachment: hash must be exactly 64 characters"},
      {hash, 0, std::string(300, 'n'), none, "invalid attachment: size must not be zero"},
      {hash, 9223372036854775807ULL, none, none, "ok"},
      {hash, 9223372036854775808ULL, none, none, "invalid attachment: size is larger than MAX_ATTACHMENT_SIZE"},
      {hash, 1, std::string(256, 'n'), std::string(255, 'm'), "ok"},
      {hash, 1, std::string(257, 'n'), none, "invalid attachment: name is longer than MAX_ATTACHMENT_NAME_LEN"},
      {hash, 1, std::string(""), std::string(256, 'm'), "invalid attachment: mime is longer than MAX_ATTACHMENT_MIME_LEN"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(validate_attachment(c.hash, c.size, c.name, c.mime)), c.expected);
  // The hash rule can also be used alone and gives the same text as the full attachment check.
  EXPECT_EQ(outcome(validate_attachment_hash(std::string(64, 'F'))), "invalid attachment: hash must be lowercase hex");
}

TEST(DataError, DisplayAndCoreConversion) {
  using K = protocol::ProtocolError::Kind;
  struct Case {
    DataError error;
    std::string display;
    K kind;
    std::string core_display;
    std::string reason;
  };
  // Errors about the caller's input become InvalidArgument and keep their text word for word.
  // Damage to the document becomes DocumentCorrupt with the core's own prefix, and Operation loses
  // its "data operation failed" lead on the way. The size case is one byte over the cap of
  // 1048576.
  const Case cases[] = {
      {DataError::Corrupt{"bad"}, "document data is corrupt: bad", K::DocumentCorrupt, "Document data is corrupt: bad",
       "data_corrupt"},
      {DataError::Poisoned{}, "document handle is poisoned by an earlier decode failure", K::DocumentCorrupt,
       "Document data is corrupt: document handle poisoned by an earlier decode failure", "data_corrupt"},
      {DataError::DocumentTooLarge{1048577, 1048576}, "document is 1048577 bytes compacted, over the 1048576 byte cap",
       K::DocumentTooLarge, "Document is 1048577 bytes compacted, over the 1048576 byte cap", "data_doc_too_large"},
      {DataError::ValueTooLarge{5, 4}, "value is 5 bytes, over the 4 byte limit", K::InvalidArgument,
       "value is 5 bytes, over the 4 byte limit", "invalid_request"},
      {DataError::InvalidName{"a", "must not be empty"}, "invalid name \"a\": must not be empty", K::InvalidArgument,
       "invalid name \"a\": must not be empty", "invalid_request"},
      {DataError::InvalidAttachment{"size must not be zero"}, "invalid attachment: size must not be zero",
       K::InvalidArgument, "invalid attachment: size must not be zero", "invalid_request"},
      {DataError::PositionOutOfRange{3, 2}, "position 3 is out of range for length 2", K::InvalidArgument,
       "position 3 is out of range for length 2", "invalid_request"},
      {DataError::Operation{"engine"}, "data operation failed: engine", K::DocumentCorrupt,
       "Document data is corrupt: engine", "data_corrupt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    const protocol::ProtocolError core = c.error.into_protocol_error();
    EXPECT_EQ(core.kind(), c.kind) << c.display;
    // Cuts the core text to the expected length before comparing, so a case pins the beginning and
    // tolerates anything that follows it.
    EXPECT_EQ(core.display().substr(0, c.core_display.size()), c.core_display) << c.display;
    EXPECT_EQ(core.reason_code(), c.reason) << c.display;
  }
}

// An engine failure keeps its text; only a refused argument changes the
// kind, so a host never discards a document for its own bad input.
TEST(DataError, EngineFailuresByCause) {
  using K = protocol::ProtocolError::Kind;
  using docengine::SorvError;
  struct Case {
    SorvError engine;
    K kind;
    std::string core_display;
  };
  // The first six failures come from a bad argument: invalid text, a position past the end, an
  // offset inside a character, a reversed range or a bad container name. Their core text is the
  // engine's own, without the corruption prefix. The remaining four do not stem from an argument
  // and become DocumentCorrupt, even the lock and auto commit failures, which say nothing about
  // damaged bytes.
  const Case cases[] = {
      {SorvError::arg_err("Text to insert is not valid UTF-8"), K::InvalidArgument,
       "Invalid argument (Text to insert is not valid UTF-8)"},
      {SorvError::out_of_bound(5, 2, "Position: p"), K::InvalidArgument,
       "Index out of bound. The given pos is 5, but the length is 2. Position: p"},
      {SorvError::utf8_in_unicode_code_point(3), K::InvalidArgument,
       "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {SorvError::utf16_in_unicode_code_point(3), K::InvalidArgument,
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {SorvError::end_index_less_than_start_index(4, 2), K::InvalidArgument,
       "The end index cannot be less than the start index"},
      {SorvError(SorvError::Kind::InvalidRootContainerName), K::InvalidArgument,
       "Invalid root container name! Don't include '/' or '\\0'"},
      {SorvError(SorvError::Kind::DecodeChecksumMismatchError), K::DocumentCorrupt,
       "Document data is corrupt: Decode error: Checksum mismatch. The data is corrupted."},
      {SorvError::decode_error("truncated"), K::DocumentCorrupt, "Document data is corrupt: Decode error: (truncated)"},
      {SorvError(SorvError::Kind::LockError), K::DocumentCorrupt,
       "Document data is corrupt: Cannot get lock or the lock is poisoned"},
      {SorvError(SorvError::Kind::AutoCommitNotStarted), K::DocumentCorrupt,
       "Document data is corrupt: Auto commit has not started. The doc is readonly when detached and detached "
       "editing is not enabled."},
  };
  for (const Case& c : cases) {
    // The wrapped error must remember the cause, not just the text: its display has the same lead
    // for all the cases, and the kind is told apart on conversion.
    const DataError error = engine_operation_error(c.engine);
    EXPECT_EQ(error.display(), "data operation failed: " + c.engine.display());
    const protocol::ProtocolError core = error.into_protocol_error();
    EXPECT_EQ(core.kind(), c.kind) << c.core_display;
    // Here the whole core text is compared, so an addition at the end would fail too.
    EXPECT_EQ(core.display(), c.core_display);
  }
}

}  // namespace
}  // namespace velkor::datastore
