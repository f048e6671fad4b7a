// Names, record framing, the sealed "VMS1" record, read ceilings, the store
// key and the error texts.
#include <gtest/gtest.h>

#include "file_store/file_store_error.h"
#include "file_store/mls/sealed_entry.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "file_store/records/store_names.h"
#include "platform/codec/hex.h"
#include "store_fixture.h"

namespace velkor::file_store {
namespace {

using namespace testing;

// The decode result is dereferenced unchecked, so the argument must be valid hex.
Bytes hex(std::string_view text) { return *platform::codec::hex_decode(text); }

TEST(StoreNames, KeyedNameInputLengthPrefixesEveryPartButTheLast) {
  // Each length takes eight big-endian bytes. Here that gives 8 + 5 for "entry", 8 + 1 for "t" and
  // a bare "k", 23 bytes in all. The last part needs no length because it runs to the end of the
  // input.
  EXPECT_EQ(keyed_name_input({"entry", "t", "k"}),
            hex("0000000000000005" + platform::codec::hex_encode(bytes_of("entry")) + "0000000000000001" + "74" + "6b"));
  // With two parts only the first is counted, so the second follows "type" directly with nothing
  // between them.
  EXPECT_EQ(keyed_name_input({"type", "mlslib_group_state"}),
            hex("0000000000000004" + platform::codec::hex_encode(bytes_of("typemlslib_group_state"))));
}

TEST(StoreNames, KeyedNamesAreStablePerKeyAndDifferUnderAnotherKey) {
  const auto key_a = test_key(1);
  const auto key_b = test_key(2);
  const std::string entry = keyed_name(key_a.view(), kMlsEntryPrefix, {"entry", "t", "k"});
  EXPECT_EQ(entry, keyed_name(key_a.view(), kMlsEntryPrefix, {"entry", "t", "k"}));
  // The key takes part in the name, so equal parts give unrelated file names in stores that use
  // different keys.
  EXPECT_NE(entry, keyed_name(key_b.view(), kMlsEntryPrefix, {"entry", "t", "k"}));
  // The length prefix keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(keyed_name(key_a.view(), kMlsEntryPrefix, {"entry", "ab", "c"}),
            keyed_name(key_a.view(), kMlsEntryPrefix, {"entry", "a", "bc"}));
  // Two characters of prefix plus 64 hex digits, which is 32 bytes of output. The size is asserted
  // first because the digit search below starts at index 2, past the prefix, whose underscore is
  // not a hex digit.
  ASSERT_EQ(entry.size(), 66U);
  EXPECT_TRUE(entry.starts_with("e_"));
  EXPECT_EQ(entry.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(StoreNames, StateNamesAreTheHexDigestOfNulTerminatedParts) {
  // No key goes into these digests, unlike the keyed names above, so a given category and key id
  // have one fixed name that can be pinned as a literal. Entries are found again by this name, so
  // a changed digest would no longer lead to records already on disk.
  EXPECT_EQ("t_" + state_name_digest({"outbox"}),
            "t_d5fac01c82279b8b061df80b3c312942e2ce27a41a48b1b7479ff07ad5a6198d");
  EXPECT_EQ("k_" + state_name_digest({"outbox", "a"}),
            "k_3095eac38733588efe48e15fba6bb09303efd45931b35264171d023203bd9d09");
}

TEST(StoreNames, TemporaryNamesAreTwentyFourLowerHexDigits) {
  const std::string name = temporary_name();
  // The prefix ".write-" is 7 characters, and 24 hex digits stand for 12 bytes.
  ASSERT_EQ(name.size(), 7U + 24U);
  EXPECT_TRUE(name.starts_with(".write-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(name, temporary_name());
}

TEST(RecordFrame, EmptyRecordIsEightBytes) {
  auto framed = frame_record("", "", {});
  ASSERT_TRUE(framed);
  // The header is four bytes of magic and two 2-byte lengths, type first and key second. Both
  // lengths are zero here, and the value's own length is not stored.
  EXPECT_EQ(*framed, hex("564b533100000000"));
  auto parsed = parse_record_frame(*framed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "");
  EXPECT_EQ(parsed->key, "");
  // The offset equals the size of the whole record, which is how an empty value shows itself after
  // parsing.
  EXPECT_EQ(parsed->value_offset, 8U);
}

TEST(RecordFrame, RoundTripsTypeKeyAndValue) {
  auto framed = frame_record("outbox", "a\xc3\xa9", bytes_of("value"));
  ASSERT_TRUE(framed);
  // The lengths are big-endian and count bytes, not characters: "outbox" is 6, and "a\xc3\xa9" is
  // 3 although it is two characters long.
  Bytes expected = hex("564b533100060003");
  // The escape \xa9 ends before the "v" because "v" is not a hex digit. A value starting with a
  // letter from a to f would be swallowed by the escape.
  const Bytes rest = bytes_of("outboxa\xc3\xa9value");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(*framed, expected);
  auto parsed = parse_record_frame(*framed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "outbox");
  EXPECT_EQ(parsed->key, "a\xc3\xa9");
  // The value starts at 8 + 6 + 3 = 17 and runs to the end of the record.
  EXPECT_EQ(Bytes(framed->begin() + static_cast<std::ptrdiff_t>(parsed->value_offset), framed->end()),
            bytes_of("value"));
}

TEST(RecordFrame, LimitsAtTheirBoundaries) {
  const std::string name_at(4096, 'n');
  const std::string name_over(4097, 'n');
  // The limit of 8388608 bytes (8 * 1024 * 1024) applies to the value alone. With a one-byte type
  // and key, the largest value frames to 8388618 bytes and is still accepted.
  const Bytes value_at(8388608, 1);
  const Bytes value_over(8388609, 1);
  const std::string names_text = "key type or key id exceeds 4096 bytes";
  struct Case {
    std::string type, key;
    // A pointer keeps the 8 MiB buffers from being copied into the table. The buffers pointed to
    // must outlive it, which is why even the empty value is a named local.
    const Bytes* value;
    std::string refusal;  // empty: frames
  };
  const Bytes empty;
  // Type and key are limited separately, so each is tried at 4096 and 4097 bytes while the other
  // stays short. In the last two rows, 0xff can never occur in UTF-8, and 0xc3 opens a two-byte
  // sequence that has no second byte.
  const Case cases[] = {
      {name_at, "k", &empty, ""},
      {"t", name_at, &empty, ""},
      {name_over, "k", &empty, names_text},
      {"t", name_over, &empty, names_text},
      {"t", "k", &value_at, ""},
      {"t", "k", &value_over, "record is 8388609 bytes, over the 8388608 byte limit"},
      {"\xff", "k", &empty, "key type or key id is not UTF-8 text"},
      {"t", "\xc3", &empty, "key type or key id is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto framed = frame_record(c.type, c.key, *c.value);
    if (c.refusal.empty()) {
      ASSERT_TRUE(framed) << c.type.size() << "/" << c.key.size() << "/" << c.value->size();
      EXPECT_EQ(framed->size(), 8 + c.type.size() + c.key.size() + c.value->size());
      // Anything the writer accepts at a limit must also parse, or a stored record could not be
      // read back.
      EXPECT_TRUE(parse_record_frame(*framed));
    } else {
      ASSERT_FALSE(framed);
      EXPECT_EQ(framed.error(), c.refusal);
    }
  }
}

TEST(RecordFrame, ParseRefusals) {
  // The 13 bytes are laid out as magic at 0 to 3, type length at 4 and 5, key length at 6 and 7,
  // "tt" at 8 and 9, "kk" at 10 and 11, and "v" at 12. The offsets in the table below refer to
  // this layout.
  const Bytes good = *frame_record("tt", "kk", bytes_of("v"));
  // Changes one byte in a copy, so each case differs from a valid record in one place. Setting
  // byte 4 to 0x10 turns the length 0x0002 into 0x1002, which is 4098.
  auto with = [&](std::size_t at, std::uint8_t byte) {
    Bytes copy = good;
    copy[at] = byte;
    return copy;
  };
  const Bytes cases[] = {
      Bytes(good.begin(), good.begin() + 7),              // shorter than 8 bytes
      with(0, 'X'),                                       // another magic
      with(4, 0x10),                                      // type length 4098
      with(6, 0x10),                                      // key length 4098
      Bytes(good.begin(), good.begin() + 11),             // shorter than the names
      with(8, 0xff),                                      // type not UTF-8
      with(11, 0xc3),                                     // key not UTF-8
  };
  for (const Bytes& bytes : cases) EXPECT_FALSE(parse_record_frame(bytes)) << platform::codec::hex_encode(bytes);
  // The end of the names can be worked out from the 8 header bytes alone: 8 + 2 + 2 = 12. One byte
  // less and there is no answer.
  EXPECT_EQ(frame_names_end(ByteView(good).first(8)), 12U);
  EXPECT_EQ(frame_names_end(ByteView(good).first(7)), std::nullopt);
  // Names exactly filling the buffer parse with an empty value.
  auto exact = parse_record_frame(Bytes(good.begin(), good.end() - 1));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value_offset, 12U);
}

TEST(SealedEntry, OpensOnlyUnderItsOwnNameKeyAndBytes) {
  const auto key = test_key(7);
  const std::string name = "e_" + std::string(64, 'a');
  const Bytes plain = bytes_of("plaintext");
  const Bytes record = *seal_entry(key.view(), name, plain);
  // Sealing adds a fixed 32 bytes whatever the plaintext length, and the four magic bytes are part
  // of them.
  ASSERT_EQ(record.size(), plain.size() + 32);
  EXPECT_EQ(as_text(ByteView(record).first(4)), "VMS1");
  auto opened = open_entry(key.view(), name, record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plain);
  // The associated data is the magic followed directly by the entry's name. This ties a record to
  // the file it was written for, so a copy placed under another name does not open.
  EXPECT_EQ(entry_aad("store-key-check"), bytes_of("VMS1store-key-check"));

  Bytes other_magic = record;
  other_magic[3] = '2';
  Bytes flipped = record;
  // Flips a single bit past the magic, so the refusal must come from authentication and not from
  // the magic comparison.
  flipped[20] ^= 0x01;
  const Bytes empty_sealed = *seal_entry(key.view(), name, {});
  // An empty plaintext is valid and seals to the overhead alone, which makes 32 bytes the shortest
  // record that can open.
  ASSERT_EQ(empty_sealed.size(), 32U);
  EXPECT_TRUE(open_entry(key.view(), name, empty_sealed));  // exactly 32 bytes: an empty plaintext
  EXPECT_FALSE(open_entry(key.view(), name, ByteView(empty_sealed).first(31)));
  EXPECT_FALSE(open_entry(key.view(), name, other_magic));
  EXPECT_FALSE(open_entry(key.view(), name, flipped));
  EXPECT_FALSE(open_entry(key.view(), "e_" + std::string(64, 'b'), record));  // copied under another name
  EXPECT_FALSE(open_entry(test_key(8).view(), name, record));
}

TEST(SealedEntry, PlaintextHandsOverItsTail) {
  // Drops the first 4 bytes and hands over the rest. An offset at the end or past it, such as 4 or
  // 9 on "head", gives an empty result and no error.
  EXPECT_EQ(Plaintext(bytes_of("headvalue")).take_from(4), bytes_of("value"));
  EXPECT_EQ(Plaintext(bytes_of("head")).take_from(4), Bytes());
  EXPECT_EQ(Plaintext(bytes_of("head")).take_from(9), Bytes());
  EXPECT_EQ(Plaintext(bytes_of("value")).take_from(0), bytes_of("value"));
}

TEST(ReadCapped, EachCeilingExactlyAndOneByteOver) {
  TempDir dir;
  auto fs = posix_file_system();
  for (std::uint64_t ceiling : {kMlsEntryCeiling, kStateEntryCeiling, kKeyCheckCeiling, kMlsPairCeiling,
                                kStatePairCeiling}) {
    const auto path = dir.path() / "file";
    // The file has exactly the ceiling's size but real content only at its start, so the large
    // ceilings can be tried without writing that much data.
    make_sparse(path, ceiling, bytes_of("head"));
    auto at = read_capped(*fs, path, ceiling);
    ASSERT_TRUE(at);
    ASSERT_EQ(at->kind, CappedRead::Kind::Bytes) << ceiling;
    EXPECT_EQ(at->data.size(), ceiling);
    EXPECT_EQ(as_text(ByteView(at->data).first(4)), "head");
    make_sparse(path, ceiling + 1);
    auto over = read_capped(*fs, path, ceiling);
    // Being too large is an outcome and not an I/O error: the call itself succeeds and the kind
    // tells what was found. A missing file is reported the same way below.
    ASSERT_TRUE(over);
    EXPECT_EQ(over->kind, CappedRead::Kind::OverCeiling) << ceiling;
  }
  auto absent = read_capped(*fs, dir.path() / "missing", 10);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, CappedRead::Kind::Absent);
  write_file(dir.path() / "empty", {});
  // The ceiling is inclusive even at zero. An empty file counts as read with no data, which keeps
  // it distinct from an absent one.
  auto empty = read_capped(*fs, dir.path() / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, CappedRead::Kind::Bytes);
  EXPECT_TRUE(empty->data.empty());
}

TEST(StoreKey, LengthAndZeroChecks) {
  struct Case {
    Bytes bytes;
    std::string refusal;  // empty: accepted
  };
  // Only the last byte is set, so a zero check that stopped before the end of the key would
  // wrongly refuse it.
  Bytes last_one(32, 0);
  last_one[31] = 1;
  const Case cases[] = {
      {Bytes(0), "a store key is 32 bytes, got 0"},
      {Bytes(31, 5), "a store key is 32 bytes, got 31"},
      {Bytes(33, 5), "a store key is 32 bytes, got 33"},
      {Bytes(32, 0), "an all-zero store key is an unset buffer, not a key"},
      {last_one, ""},
  };
  for (const Case& c : cases) {
    auto key = StoreKey::from_slice(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(key);
      // The form of std::equal with both end iterators compares the lengths too.
      EXPECT_TRUE(std::equal(key->view().begin(), key->view().end(), c.bytes.begin(), c.bytes.end()));
    } else {
      ASSERT_FALSE(key) << c.bytes.size();
      EXPECT_EQ(key.error().kind, StoreKeyError::Kind::Unusable);
      EXPECT_EQ(key.error().detail, c.refusal);
      EXPECT_EQ(key.error().display(), "the configured store key is not usable: " + c.refusal);
    }
  }
  std::array<std::uint8_t, 32> zeros{};
  // The array type already fixes the length at 32, so only the all-zero check is left to fail
  // here.
  EXPECT_FALSE(StoreKey::from_array(zeros));
  zeros[0] = 9;
  EXPECT_TRUE(StoreKey::from_array(zeros));
}

TEST(FileStoreErrors, Texts) {
  const StoreKeyError source{StoreKeyError::Kind::SourceFailed, "sealing the key check failed"};
  // Each row pairs an error with its complete message, so a change of wording has to be repeated
  // here. The "No locks available (os error 37)" row depends on Linux's number and text for
  // ENOLCK.
  const std::pair<FileStoreError, std::string> cases[] = {
      {FileStoreError::invalid_namespace(),
       "invalid storage namespace: expected `account-` and 64 lowercase hex digits"},
      {FileStoreError::directory_unusable("/s/x.lock", IoError::from_errno(ENOLCK)),
       "store directory /s/x.lock is unusable: No locks available (os error 37)"},
      {FileStoreError::key_unavailable(source),
       "store key unavailable: the store key source failed: sealing the key check failed"},
      {FileStoreError::key_unavailable({StoreKeyError::Kind::NotConfigured, "d"}),
       "store key unavailable: no store key is configured: d"},
      {FileStoreError::wrong_key("/m"), "the store key does not open the store at /m; nothing was changed"},
      {FileStoreError::key_check_unproven("/m/store-key-check"),
       "the store key check at /m/store-key-check does not open and the store has no record to prove the key; "
       "nothing was changed. If this is the right key, remove that file to start the store afresh"},
      {FileStoreError::already_open("/m"),
       "the store at /m is already open elsewhere; two stores over one directory are refused"},
      {FileStoreError::closed("/m"), "the store at /m is closed"},
      {FileStoreError::record_key_unreadable("Failed to load data: x"),
       "the protocol-state record key could not be read: Failed to load data: x; nothing was changed"},
      {FileStoreError::roots_overlap("a", "b", false),
       "mls_root and state_root must be different directories, neither inside the other: mls_root holds the "
       "identity and must survive the removal of state_root"},
      {FileStoreError::roots_overlap("a", "a/b", true),
       "mls_root and state_root must be different directories, neither inside the other: a and a/b are spelled "
       "apart, and on this volume one is the other or lies inside it. The stores' directories were created; no "
       "record was written or changed"},
      {FileStoreError::state_without_identity("/s/acc", "/m"),
       "/s/acc holds protocol state, but /m holds no identity for this account: the file stores would start a new "
       "identity (a new address) and delete the state it cannot unseal. Point state_root at a fresh directory, or "
       "restore the mls_root that wrote this state"},
      {FileStoreError::state_of_another_identity("/s/acc", "/m"),
       "/s/acc holds protocol state that another identity wrote, not the one in /m: starting would delete the "
       "queued and parked messages in it. Use the mls_root that wrote this state, or point state_root at a fresh "
       "directory. No record was changed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // An IoError built with its own text shows just that text, without the "(os error N)" ending
  // that from_errno adds.
  EXPECT_EQ(IoError({EEXIST, "could not create a unique temporary file"}).text(),
            "could not create a unique temporary file");
}

}  // namespace
}  // namespace velkor::file_store
