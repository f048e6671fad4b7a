/*
 * Checks signing, relay message text and verification against fixed values and against each other.
 * Events are built with one fixed secret through signed_event; a test then compares ids,
 * signatures and text directly, or writes the event as JSON and sends it through verifies. Two
 * writers feed that path: event_text can replace or drop members of a signed event, while
 * self_signed_text signs whatever text it is given, which leaves the shape of the event as the
 * reason for a refusal.
 */
#include "transport/nostr/nostr_event.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <map>
#include <string>

#include "nostr_test_support.h"
#include "platform/codec/hex.h"

namespace velkor::transport::nostr {
namespace {

using testing::keys_from_hex;
namespace codec = platform::codec;
namespace json = platform::json;

// The scalar 3; kPubkey is the x coordinate of its curve point. The golden ids and signatures hold
// for this pair alone.
constexpr std::string_view kSecret = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

NostrEvent signed_event(std::uint32_t kind, NostrTags tags, std::string content, std::int64_t created_at) {
  auto event = sign_event(keys_from_hex(kSecret), kind, std::move(tags), std::move(content), created_at);
  if (!event) throw std::runtime_error(event.error().display());
  return std::move(*event);
}

// The event object of a relay message.
json::Value event_object(const NostrEvent& event) {
  return testing::parse_json(event.to_relay_message()).as_array()[1];
}

// Ids and signatures computed independently (the NIP-01 serialisation of a
// general JSON library, textbook BIP-340 with zero aux).
TEST(NostrEvent, GoldenIdsAndSignatures) {
  struct Case {
    const char* name;
    std::int64_t created_at;
    std::uint32_t kind;
    NostrTags tags;
    std::string content;
    const char* id;
    const char* sig;
  };
  const Case cases[] = {
      {"no tags, empty content", 1700000000, 1, {}, "",
       "9560462663421aa1f41a817b052e43987b465cca609fe3b642d5f792e4c939b6",
       "630b3b4a5e1d5216f707e4f1077b9da020a58be2045dd9ab0e68f99876dcfb46c78b6f24ecadf9bb7c770a3e8ce582942203b81233e3b86e"
       "6e370b949fc51617"},
      {"line feed, tab, quote, backslash", 1700000000, 1, {}, "line\nfeed\ttab \"q\" back\\slash",
       "171c5e43eca570c10bb5c5d4cea3f7b489a253c6c5515eda50b02be7ad9f5964",
       "eda12c42dec2449563c0921adeb94b4cc6db7f70ff5d4a6f90713aa352b08c41f55ddaa4f99aa9f5ec8ab07638d6d6510870b9393c3f36df"
       "63a4666b81240963"},
      {"control bytes, slash, DEL, non-ASCII", 1700000000, 1, {}, "\x01\x08\x0c\r\x1f/\x7f \xc3\xa9\xe6\xbc\xa2\xf0\x9f\xa6\x84",
       "168a0edff91a79da28bc6b6db82c6b8a845809ee9b662bc7c14d5f5753a4e1d0",
       "1d64094d1647c822febdcfd6af0190de008bcf49254fb2afdbb43670972de4b643b68b49ceb940b450260f6b10c9aa5a9e0282f802aa2afd"
       "a8650d84e885422c"},
      {"negative time, two tags", -5, 30777, {{"d", "x"}, {"p", "y", "z"}}, "hi",
       "e4da04fa02be1586ad64d780ed26d3105223bc0564a050869917bc9b0d13f5d6",
       "5e77c7b2431aecb8c5eb41e653595a58d7e976018e0bbb5c8763a9a14e74e52858feabbfa69b215b408386b7f65dc4719fab79eb4ddf9ed3"
       "ec8c2ca5636ca55e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NostrEvent event = signed_event(c.kind, c.tags, c.content, c.created_at);
    EXPECT_EQ(event.id(), c.id);
    EXPECT_EQ(event.sig(), c.sig);
    EXPECT_EQ(event.pubkey(), kPubkey);
    EXPECT_EQ(codec::hex_encode(compute_event_id(kPubkey, c.created_at, c.kind, tags_to_json(c.tags), c.content)), c.id);
    EXPECT_TRUE(verify_event(event_object(event)));
  }
}

TEST(NostrEvent, RelayMessageText) {
  // Same inputs as the first golden row, hence the same id and signature below. Comparing the
  // whole string also pins the alphabetical order of the members.
  const NostrEvent empty = signed_event(1, {}, "", 1700000000);
  EXPECT_EQ(empty.to_relay_message(),
            "[\"EVENT\",{\"content\":\"\",\"created_at\":1700000000,"
            "\"id\":\"9560462663421aa1f41a817b052e43987b465cca609fe3b642d5f792e4c939b6\",\"kind\":1,"
            "\"pubkey\":\"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9\","
            "\"sig\":\"630b3b4a5e1d5216f707e4f1077b9da020a58be2045dd9ab0e68f99876dcfb46c78b6f24ecadf9bb7c770a3e8ce58294"
            "2203b81233e3b86e6e370b949fc51617\",\"tags\":[]}]");

  // The same escaping as in the id serialisation.
  const NostrEvent escaped =
      signed_event(7, {{"e", "a\"b"}, {"t"}}, "l\nt\t\"q\"\\ \x01/\x7f \xc3\xa9", -1);
  const std::string message = escaped.to_relay_message();
  // The raw literal holds the JSON escapes as they stand in the message; in the ordinary literal
  // after it, \x7f and \xc3\xa9 are real bytes, which are expected unescaped.
  EXPECT_NE(message.find(R"("content":"l\nt\t\"q\"\\ \u0001/)"
                         "\x7f \xc3\xa9\""),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(R"("created_at":-1,)"), std::string::npos);
  EXPECT_NE(message.find(R"("tags":[["e","a\"b"],["t"]]})"), std::string::npos);
  EXPECT_TRUE(verify_event(event_object(escaped)));
}

TEST(NostrEvent, DeterministicAndOrderSensitive) {
  const NostrTags tags = {{"d", "1"}, {"p", "2"}};
  const NostrEvent first = signed_event(30443, tags, "same", 42);
  const NostrEvent second = signed_event(30443, tags, "same", 42);
  EXPECT_EQ(first.id(), second.id());
  // Equal signatures mean that signing the same event draws no fresh randomness; the golden
  // signatures depend on that.
  EXPECT_EQ(first.sig(), second.sig());
  const NostrEvent swapped = signed_event(30443, {{"p", "2"}, {"d", "1"}}, "same", 42);
  EXPECT_NE(first.id(), swapped.id());
}

// Writes an event object with some members replaced by raw JSON (or left
// out when the replacement is empty).
std::string event_text(const NostrEvent& e, std::map<std::string, std::string> raw = {}) {
  // Content goes between quotes without escaping, so e must hold content that needs none.
  std::map<std::string, std::string> members = {
      {"id", fmt::format("\"{}\"", e.id())},         {"pubkey", fmt::format("\"{}\"", e.pubkey())},
      {"created_at", std::to_string(e.created_at())}, {"kind", std::to_string(e.kind())},
      {"tags", tags_to_json(e.tags())},               {"content", fmt::format("\"{}\"", e.content())},
      {"sig", fmt::format("\"{}\"", e.sig())}};
  // Assignment also adds names not there yet, such as the unknown relay member. Values are pasted
  // unchecked, so text must bring its own quotes.
  for (auto& [name, value] : raw) members[name] = value;
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;
    if (text.size() > 1) text += ',';
    text += fmt::format("\"{}\":{}", name, value);
  }
  return text + "}";
}

// Text that does not parse counts as refused, so false does not tell a parser refusal from a
// verifier refusal.
bool verifies(const std::string& text) {
  auto value = json::parse(text);
  return value.has_value() && verify_event(*value);
}

TEST(NostrEvent, VerifyRules) {
  const NostrEvent e = signed_event(30777, {{"d", "x"}}, "hi", 1700000000);
  const NostrEvent negative = signed_event(1, {}, "past", -3600);
  const NostrEvent other = signed_event(30777, {{"d", "x"}}, "ho", 1700000000);
  std::string upper_id = e.id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string off_curve = std::string(64, 'f');  // x >= p, no point
  // The id is computed over the impossible key and the other members of e, so it matches; the
  // refusal has to come from the key or the signature.
  const std::string off_curve_id = codec::hex_encode(compute_event_id(off_curve, 1700000000, 30777, R"([["d","x"]])", "hi"));

  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // 1700000000.0 and 1.7e9 equal the signed time, yet a time must be written as a plain integer.
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. substr(2) drops two
  // hex digits, that is one byte. The repeated content member goes in ahead of the signed one, so
  // a parser that kept the last duplicate would see a valid event.
  const Case cases[] = {
      {"as signed", event_text(e), true},
      {"upper-case id", event_text(e, {{"id", "\"" + upper_id + "\""}}), true},
      {"negative created_at", event_text(negative), true},
      {"unknown members are ignored", event_text(e, {{"relay", "\"wss://x\""}}), true},
      {"fractional created_at", event_text(e, {{"created_at", "1700000000.0"}}), false},
      {"exponent created_at", event_text(e, {{"created_at", "1.7e9"}}), false},
      {"created_at as text", event_text(e, {{"created_at", "\"1700000000\""}}), false},
      {"created_at beyond 64 bits", event_text(e, {{"created_at", "9223372036854775808"}}), false},
      {"negative kind", event_text(e, {{"kind", "-1"}}), false},
      {"kind as text", event_text(e, {{"kind", "\"30777\""}}), false},
      {"missing id", event_text(e, {{"id", ""}}), false},
      {"missing pubkey", event_text(e, {{"pubkey", ""}}), false},
      {"missing created_at", event_text(e, {{"created_at", ""}}), false},
      {"missing kind", event_text(e, {{"kind", ""}}), false},
      {"missing tags", event_text(e, {{"tags", ""}}), false},
      {"missing content", event_text(e, {{"content", ""}}), false},
      {"missing sig", event_text(e, {{"sig", ""}}), false},
      {"content not text", event_text(e, {{"content", "5"}}), false},
      {"pubkey of 31 bytes", event_text(e, {{"pubkey", "\"" + e.pubkey().substr(2) + "\""}}), false},
      {"pubkey of 33 bytes", event_text(e, {{"pubkey", "\"" + e.pubkey() + "00\""}}), false},
      {"pubkey not a curve point",
       event_text(e, {{"pubkey", "\"" + off_curve + "\""}, {"id", "\"" + off_curve_id + "\""}}), false},
      {"signature over another id", event_text(e, {{"sig", "\"" + other.sig() + "\""}}), false},
      {"signature of 63 bytes", event_text(e, {{"sig", "\"" + e.sig().substr(2) + "\""}}), false},
      {"signature not hex", event_text(e, {{"sig", "\"" + std::string(128, 'g') + "\""}}), false},
      {"id of another event", event_text(e, {{"id", "\"" + other.id() + "\""}}), false},
      {"id with a trailing character", event_text(e, {{"id", "\"" + e.id() + "0\""}}), false},
      {"repeated content member", event_text(e).insert(1, "\"content\":\"ho\","), false},
      {"not an object", "[1,2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifies(c.text), c.accepted) << c.name << ": " << c.text;
}

// An event signed correctly over whatever tags text and pubkey text it holds.
std::string self_signed_text(std::string_view pubkey_text, std::string_view tags_json) {
  const NostrKeys keys = keys_from_hex(kSecret);
  // Time 1, kind 1 and content x must agree with the text written below, or the id would not
  // match.
  const auto id = compute_event_id(pubkey_text, 1, 1, tags_json, "x");
  const std::array<std::uint8_t, 32> aux{};
  // Signs through the key pair directly, since sign_event takes NostrTags, which cannot express
  // tags such as null or 5.
  auto sig = keys.keypair().sign(id, aux);
  if (!sig) throw std::runtime_error("signing failed");
  return fmt::format(R"({{"id":"{}","pubkey":"{}","created_at":1,"kind":1,"tags":{},"content":"x","sig":"{}"}})",
                     codec::hex_encode(id), pubkey_text, tags_json, codec::hex_encode(*sig));
}

TEST(NostrEvent, SignedEventsOfAnotherShapeAreRefused) {
  std::string upper = std::string(kPubkey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Baseline: the helper's events verify, even with an empty tag in the list, so the refusals
  // below are due to shape and not to a wrong id or signature.
  ASSERT_TRUE(verifies(self_signed_text(kPubkey, R"([["e","a"],[]])")));
  // The first five are not a list of lists; the last two are, but hold an element that is not
  // text.
  for (const std::string_view tags : {"null", "5", "{}", R"("e")", R"(["e","a"])", R"([["e",5]])", R"([["e",null]])"}) {
    EXPECT_FALSE(verifies(self_signed_text(kPubkey, tags))) << tags;
  }
  // The id was computed over the upper-case text, and the event is still refused, unlike one with
  // an upper-case id, which VerifyRules accepts.
  EXPECT_FALSE(verifies(self_signed_text(upper, "[]"))) << "upper-case pubkey";
}

TEST(NostrEvent, TagsAreRewrittenCompactlyBeforeHashing) {
  // The id covers the compact form of the tags with the accented letter as raw UTF-8, so the
  // verifier has to parse the tags and write them again. Hashing the text as received would give
  // another id.
  const NostrEvent e = signed_event(1, {{"t", "caf\xc3\xa9"}}, "x", 1);
  // White space and a \u escape in the source do not change the id.
  const std::string text =
      fmt::format(R"({{ "id": "{}", "pubkey": "{}", "created_at": 1, "kind": 1, "tags": [ [ "t", "caf\u00e9" ] ], )"
                  R"("content": "x", "sig": "{}" }})",
                  e.id(), e.pubkey(), e.sig());
  EXPECT_TRUE(verifies(text));
}

TEST(NostrEvent, AnyFlippedByteFailsVerification) {
  const NostrEvent e = signed_event(30443, {{"d", "slot"}, {"p", std::string(kPubkey)}}, "payload text", 1700000000);
  const std::string text = event_text(e);
  ASSERT_TRUE(verifies(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string flipped = text;
    // The lowest bit turns 0 into 1, b into c and { into z, never a letter into its other case.
    // Flipping 0x20 would not do: it can change just the case of an id letter, and ids may be
    // upper case.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(verifies(flipped)) << i << ": " << flipped;
  }
}

}  // namespace
}  // namespace velkor::transport::nostr
