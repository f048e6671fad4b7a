// The host's document operations: the order of the opening checks, the
// argument checks and their limits, positions in Unicode scalar values,
// the over-cap refusal of growing edits, and a seeded run of random
// operations against a plain model.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "support/utf8_of.h"

namespace velkor::datastore {
namespace {

using testing::DataFixture;
using testing::delta_of;
using testing::failure;
using K = protocol::ProtocolError::Kind;


// Most steps break an early check while a later one would fail too, so the error that comes back
// shows which is reached first: names, then the disabled layer, then missing storage.
TEST(ContainerOperations, OpeningChecksComeInOrder) {
  DataFixture off(false);
  // The layer is off here, yet the name error wins. Space names may hold ':', which the message
  // for a document name on the next call leaves out.
  EXPECT_EQ(failure(off.store.map_set("bad space", "d", "m", "k", DataValue::null())),
            "invalid name \"bad space\": may only contain A-Z a-z 0-9 . _ - :");
  EXPECT_EQ(failure(off.store.map_set("s", "bad/doc", "m", "k", DataValue::null())),
            "invalid name \"bad/doc\": may only contain A-Z a-z 0-9 . _ -");
  // With both names valid, the same store now gets as far as the disabled check.
  EXPECT_EQ(off.store.list_len("s", "d", "l").error().kind(), K::DataLayerDisabled);

  DataFixture no_storage;
  // The fixture's constructor fills in port.storage, so it has to be cleared afterwards. The store
  // keeps the port and asks it for the storage when an operation runs.
  no_storage.port.storage = nullptr;
  EXPECT_EQ(no_storage.store.text_value("s", "d", "t").error().display(),
            "Data layer has no storage; initialize_mls must run first");

  DataFixture on;
  // Everything before it passes here, so the refusal can only come from the container's name.
  EXPECT_EQ(failure(on.store.map_set("s", "d", "bad name", "k", DataValue::null())),
            "invalid name \"bad name\": may only contain A-Z a-z 0-9 . _ -");
  // Opening writes nothing and lists nothing.
  EXPECT_EQ(on.store.list_len("s", "d", "l"), 0U);
  // The space has an index entry once the read has run, but the document is not listed in it: only
  // reads have got through.
  EXPECT_FALSE(on.store.space_index().at("s").docs.contains("d"));
  EXPECT_TRUE(on.memory->records()->empty());
}

// A document entered again by the same names, as a run of edits does,
// still meets every refusal that can have come up since.
TEST(ContainerOperations, EnteringAgainKeepsTheRefusals) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "x").has_value());
  // Holding the pointer keeps the records reachable, so the same storage can be put back after the
  // refusal.
  const auto storage = f.port.storage;
  f.port.storage = nullptr;
  // The document is already open from the insert above, yet the call is still refused: an open
  // document does not excuse the storage check.
  EXPECT_EQ(f.store.text_insert("s", "d", "t", 1, "y").error().kind(), K::DataLayerNoStorage);
  f.port.storage = storage;
  ASSERT_TRUE(f.store.delete_doc("s", "d").has_value());
  // The earlier "x" must not come back from a handle opened before the deletion. Unlike remove_doc
  // below, delete_doc leaves the name free, so the next insert starts at position 0 of an empty
  // text.
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "z").has_value());
  ASSERT_TRUE(f.store.remove_doc("s", "d").has_value());
  EXPECT_EQ(failure(f.store.text_insert("s", "d", "t", 0, "w")),
            "document s/d was removed; create it again to reuse the name");
  // Wiping also clears the removal that refused the insert above, so the name works again without
  // being created first.
  ASSERT_TRUE(f.store.wipe_all().has_value());
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "v").has_value());
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "v");
}

TEST(ContainerOperations, NeverWrittenContainersReadEmpty) {
  DataFixture f;
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");
  EXPECT_EQ(f.store.list_len("s", "d", "l"), 0U);
  EXPECT_EQ(f.store.counter_value("s", "d", "c"), 0.0);
  EXPECT_EQ(f.store.map_get("s", "d", "m", "k").value(), std::nullopt);
  // An empty key is no error for a read; it is simply absent. Writing one is refused, as
  // ArgumentLimits checks.
  EXPECT_EQ(f.store.map_get("s", "d", "m", "").value(), std::nullopt);
  // The reads above are enough to make all four containers appear in the JSON, each with the empty
  // value of its type.
  EXPECT_EQ(testing::text_of(f.store.doc_json("s", "d")), "{\"c\":0.0,\"l\":[],\"m\":{},\"t\":\"\"}");
}

TEST(ContainerOperations, ArgumentLimits) {
  DataFixture f;
  struct Case {
    std::expected<void, protocol::ProtocolError> result;
    std::string expected;
  };
  // This is the largest value allowed, 1048576 bytes. Adding one "x" gives the 1048577 that the
  // refusals report.
  const std::string max_text(1048576, 'x');
  // The calls run in order on one fixture as the array is filled, so later rows depend on earlier
  // ones. Both list pushes are refused, which is why list_delete reports length 0. The position it
  // reports is index plus count: UINT32_MAX + 2 is 4294967297, where a sum kept in 32 bits would
  // wrap to 1. Deleting nothing at position 0 is allowed even on an empty container.
  const Case cases[] = {
      {f.store.map_set("s", "d", "m", std::string(256, 'k'), DataValue::integer(1)), "ok"},
      {f.store.map_set("s", "d", "m", std::string(257, 'k'), DataValue::integer(1)),
       "invalid name \"" + std::string(257, 'k') + "\": longer than MAX_KEY_LEN"},
      {f.store.map_set("s", "d", "m", "", DataValue::integer(1)), "invalid name \"\": must not be empty"},
      {f.store.map_set("s", "d", "m", "/ :\xc3\xa9", DataValue::integer(1)), "ok"},
      {f.store.map_set("s", "d", "m", "big", DataValue::text(max_text)), "ok"},
      {f.store.map_set("s", "d", "m", "big", DataValue::text(max_text + "x")),
       "value is 1048577 bytes, over the 1048576 byte limit"},
      {f.store.list_push("s", "d", "l", DataValue::bytes(Bytes(1048577, 1))),
       "value is 1048577 bytes, over the 1048576 byte limit"},
      {f.store.list_push("s", "d", "l", DataValue::attachment({std::string(64, 'a'), 0, {}, {}})),
       "invalid attachment: size must not be zero"},
      {f.store.text_insert("s", "d", "t", 0, max_text + "x"), "value is 1048577 bytes, over the 1048576 byte limit"},
      {f.store.list_delete("s", "d", "l", 0, 1), "position 1 is out of range for length 0"},
      {f.store.list_delete("s", "d", "l", 0, 0), "ok"},
      {f.store.list_delete("s", "d", "l", UINT32_MAX, 2), "position 4294967297 is out of range for length 0"},
      {f.store.text_delete("s", "d", "t", 0, 0), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.result), c.expected);
  // failure() yields only the display text, so the kind of a refused key needs its own check.
  EXPECT_EQ(f.store.map_set("s", "d", "m", "", DataValue::null()).error().kind(), K::InvalidArgument);
  // The engine's refusal of the text is the caller's bad argument, not a corrupt document.
  auto not_utf8 = f.store.text_insert("s", "d", "t", 0, "a\xff");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), K::InvalidArgument);
  EXPECT_EQ(not_utf8.error().display(), "Invalid argument (Text to insert is not valid UTF-8)");
  // The refused insert left nothing behind, and the document can still be read.
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "");
  // The oversized write went to the same key, so this also shows that a refusal keeps the old
  // value.
  EXPECT_EQ(f.store.map_get("s", "d", "m", "big")->value(), DataValue::text(max_text));
}

// Stored changes hold keys as text: a key of other bytes would be lost at
// the next restart and leave the document unable to export.
TEST(ContainerOperations, KeysThatAreNotUtf8AreRefusedAndTheDocumentSurvivesARestart) {
  DataFixture f;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  const std::string bad("a\xff" "b", 3);
  ASSERT_TRUE(f.store.map_set("s", "d", "m", "k", DataValue::integer(1)).has_value());
  // Both calls run before the loop body starts, so the second is made whatever the first returned.
  for (const auto& refused : {f.store.map_set("s", "d", "m", bad, DataValue::integer(2)),
                              f.store.map_delete("s", "d", "m", bad)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), K::InvalidArgument);
    // The bad byte is shown as U+FFFD (ef bf bd), which keeps the error text itself valid UTF-8.
    EXPECT_EQ(refused.error().display(), "invalid name \"a\xef\xbf\xbd" "b\": must be valid UTF-8");
  }
  // Reading with such a key is not refused; it finds nothing, which also proves that the set above
  // stored nothing.
  EXPECT_EQ(f.store.map_get("s", "d", "m", bad).value(), std::nullopt);
  ASSERT_TRUE(f.store.map_set("s", "d", "m", "\xc3\xa9", DataValue::integer(3)).has_value());
  // The second fixture shares only the stored records, so an edit that was not flushed would be
  // missing from it.
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  const std::string json = testing::text_of(f.store.doc_json("s", "d"));
  EXPECT_EQ(json, "{\"m\":{\"k\":1,\"\xc3\xa9\":3}}");
  EXPECT_TRUE(f.store.export_raw("s", "d").has_value());
  DataFixture reopened(f.memory);
  EXPECT_EQ(testing::text_of(reopened.store.doc_json("s", "d")), json);
  EXPECT_TRUE(reopened.store.export_raw("s", "d").has_value());
}

TEST(ContainerOperations, TextPositionsCountScalarValues) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "\xf0\x9f\x98\x80").has_value());  // one four-byte character
  // Position 1 is the end of the text: the emoji counts as one, not as its four UTF-8 bytes or two
  // UTF-16 units.
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 1, "a").has_value());
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "\xf0\x9f\x98\x80" "a");
  // The text is five bytes long but two scalar values, so 3 is refused. Counted in bytes or UTF-16
  // units it would be accepted.
  EXPECT_EQ(failure(f.store.text_insert("s", "d", "t", 3, "b")), "position 3 is out of range for length 2");
  // The position reported is the end of the range, 1 + 2 = 3, not its start.
  EXPECT_EQ(failure(f.store.text_delete("s", "d", "t", 1, 2)), "position 3 is out of range for length 2");
  ASSERT_TRUE(f.store.text_delete("s", "d", "t", 0, 1).has_value());
  EXPECT_EQ(f.store.text_value("s", "d", "t"), "a");
}

TEST(ContainerOperations, ValuesAndDocumentJson) {
  DataFixture f;
  // The size must not be zero here, since storing such an attachment is refused.
  const AttachmentDescriptor attachment{std::string(64, 'b'), 9, "n.png", std::nullopt};
  ASSERT_TRUE(f.store.map_set("s", "d", "m", "a", DataValue::attachment(attachment)).has_value());
  ASSERT_TRUE(f.store.map_set("s", "d", "m", "f", DataValue::float64(1.5)).has_value());
  ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::bytes(Bytes{0, 255})).has_value());
  // -2.5 and 1.5 are exact in binary, so they can be compared for equality and have one short
  // written form.
  ASSERT_TRUE(f.store.counter_increment("s", "d", "c", -2.5).has_value());
  EXPECT_EQ(f.store.map_get("s", "d", "m", "a")->value(), DataValue::attachment(attachment));
  EXPECT_EQ(f.store.counter_value("s", "d", "c"), -2.5);
  const std::string json = testing::text_of(f.store.doc_json("s", "d"));
  // Document JSON writes bytes as an array of numbers without a "kind", so a list of one bytes
  // value gives nested brackets.
  EXPECT_NE(json.find(R"("l":[[0,255]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("kind":"attachment")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("f":1.5)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("c":-2.5)"), std::string::npos) << json;
}

TEST(ContainerOperations, OverCapRefusesOnlyGrowingEdits) {
  DataFixture f;
  ASSERT_TRUE(f.store.map_set("s", "d", "m", "k", DataValue::text("long value")).has_value());
  ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::null()).has_value());
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "abc").has_value());
  // Taken before the flag is set; the refusals below must report this same size.
  const std::uint64_t size = *f.store.doc_size("s", "d");
  CachedDocument* entry = f.store.cached_document("s", "d");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->snapshot_size, size);
  // Setting the flag by hand puts the document over the cap while it is still tiny, so the
  // refusals below follow from the flag and not from a fresh measurement.
  entry->over_cap = true;
  // The map_set would replace "long value" with null and so shrink the document, yet it is
  // refused: what counts is the kind of operation, not its result.
  for (const auto& refused : {f.store.map_set("s", "d", "m", "k", DataValue::null()),
                              f.store.list_push("s", "d", "l", DataValue::null()),
                              f.store.text_insert("s", "d", "t", 0, "x"),
                              f.store.counter_increment("s", "d", "c", 1)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), K::DocumentTooLarge);
    EXPECT_EQ(refused.error().compacted_bytes(), size);
  }
  // The flag is still set. Deletions must get through, since they are the way to bring a document
  // back under its cap.
  EXPECT_TRUE(f.store.map_delete("s", "d", "m", "k").has_value());
  EXPECT_TRUE(f.store.list_delete("s", "d", "l", 0, 1).has_value());
  EXPECT_TRUE(f.store.text_delete("s", "d", "t", 0, 3).has_value());
}

// Random operations on one document against maps, vectors, a string of
// scalar values and a double; every read compared after each step.
TEST(ContainerOperations, SeededRandomOperationsMatchAModel) {
  DataFixture f;
  // The seed is fixed so that a failing step number can be reached again. Adding or removing a
  // draw changes every later step.
  std::mt19937 rng(20261215);
  std::map<std::string, std::int64_t> map_model;
  std::vector<std::int64_t> list_model;
  std::u32string text_model;
  double counter_model = 0;
  const char32_t alphabet[] = {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'};
  for (int step = 0; step < 400; ++step) {
    // Six keys are few enough that overwrites and deletes of absent keys both come up. The key is
    // drawn even in steps that do not use it.
    const std::string key = "k" + std::to_string(rng() % 6);
    switch (rng() % 7) {
      case 0: {
        // rng() gives 32 bits, so taking off 2^31 spreads the values from -2147483648 to
        // 2147483647.
        const auto value = static_cast<std::int64_t>(rng()) - (1LL << 31);
        ASSERT_TRUE(f.store.map_set("s", "d", "m", key, DataValue::integer(value)).has_value());
        map_model[key] = value;
        break;
      }
      case 1:
        // Deleting a key that is not there must succeed too, as erase on the model does.
        ASSERT_TRUE(f.store.map_delete("s", "d", "m", key).has_value());
        map_model.erase(key);
        break;
      case 2: {
        const auto value = static_cast<std::int64_t>(rng() % 1000);
        ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::integer(value)).has_value());
        list_model.push_back(value);
        break;
      }
      case 3: {
        // The index runs from 0 to one past the length, so some ranges cannot fit. With an empty
        // list, index 1 and count 0 is refused: deleting nothing still needs a valid position.
        const auto index = static_cast<std::uint32_t>(rng() % (list_model.size() + 2));
        const auto count = static_cast<std::uint32_t>(rng() % 3);
        const bool fits = index + count <= list_model.size();
        EXPECT_EQ(f.store.list_delete("s", "d", "l", index, count).has_value(), fits);
        if (fits) list_model.erase(list_model.begin() + index, list_model.begin() + index + count);
        break;
      }
      case 4: {
        const auto position = static_cast<std::uint32_t>(rng() % (text_model.size() + 2));
        // One to three copies of a single character, whose UTF-8 form takes one, two, three or
        // four bytes. Byte offsets and scalar positions therefore drift apart as the text grows.
        std::u32string piece(1 + rng() % 3, alphabet[rng() % 4]);
        // A position equal to the length appends; the one after it is refused.
        const bool fits = position <= text_model.size();
        EXPECT_EQ(f.store.text_insert("s", "d", "t", position, test_support::utf8_of(piece)).has_value(), fits);
        if (fits) text_model.insert(position, piece);
        break;
      }
      case 5: {
        const auto position = static_cast<std::uint32_t>(rng() % (text_model.size() + 1));
        const auto length = static_cast<std::uint32_t>(rng() % 4);
        const bool fits = position + length <= text_model.size();
        EXPECT_EQ(f.store.text_delete("s", "d", "t", position, length).has_value(), fits);
        if (fits) text_model.erase(position, length);
        break;
      }
      default: {
        // The cast to int comes before the subtraction so that it can go negative. The amounts run
        // from -25 to 24.75 in quarters, which doubles add without rounding, so the exact
        // comparison below holds.
        const double amount = static_cast<double>(static_cast<int>(rng() % 200) - 100) / 4;
        ASSERT_TRUE(f.store.counter_increment("s", "d", "c", amount).has_value());
        counter_model += amount;
        break;
      }
    }
    // All six keys are read, not just the one drawn, so a write that touched the wrong key or a
    // refused edit that left a trace shows at once.
    for (int k = 0; k < 6; ++k) {
      const std::string name = "k" + std::to_string(k);
      auto it = map_model.find(name);
      const std::optional<DataValue> expected =
          it == map_model.end() ? std::nullopt : std::optional(DataValue::integer(it->second));
      ASSERT_EQ(f.store.map_get("s", "d", "m", name).value(), expected) << "step " << step;
    }
    ASSERT_EQ(f.store.list_len("s", "d", "l"), list_model.size()) << "step " << step;
    ASSERT_EQ(f.store.text_value("s", "d", "t"), test_support::utf8_of(text_model)) << "step " << step;
    ASSERT_EQ(f.store.counter_value("s", "d", "c"), counter_model) << "step " << step;
  }
}

}  // namespace
}  // namespace velkor::datastore
