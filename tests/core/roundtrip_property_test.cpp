// Seeded randomized checks: both written forms give back the message, and
// decoding truncated or mutated input fails cleanly instead of crashing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/message_json.h"
#include "core/wire_v1.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;

// Draws messages from one seeded engine, so the index printed by a failing test leads back to the
// message. The values have to stay within what the decoders hand back unchanged: one that they
// clamp, replace or refuse would break the identity tests although the code under test is right.
class MessageGenerator {
 public:
  explicit MessageGenerator(std::uint64_t seed) : rng_(seed) {}

  Message next() {
    Message m;
    m.id = uuid();
    m.sender = identifier();
    m.recipient = identifier();
    m.app_id = identifier();
    // Only 0 to 3 here and 0 to 8 for the content type: the wire decoder turns a byte beyond the
    // known values into a fallback, for example priority 7 into Medium, and the message would not
    // compare equal.
    m.priority = static_cast<MessagePriority>(below(4));
    m.ttl = static_cast<std::uint8_t>(below(256));
    m.hop_count = static_cast<std::uint8_t>(below(256));
    m.timestamp = static_cast<std::int64_t>(rng_());
    m.lamport_clock = rng_() >> 1;  // values above the signed range are clamped on reading
    m.content_type = static_cast<ContentType>(below(9));
    m.content = content();
    if (chance()) m.binary_content = bytes(below(40));
    if (chance()) m.media_metadata = media();
    // Draws up to three entries. A key may be empty or come up twice, and then the map ends up
    // with fewer entries than were drawn.
    for (std::uint64_t i = below(4); i > 0; --i) m.metadata[text(below(6))] = text(below(10));
    m.requires_ack = chance();
    if (chance()) m.reply_to_msg = uuid();
    if (chance())
      m.forwarded_from =
          ForwardInfo{identifier(), uuid(), static_cast<std::int64_t>(rng_()), static_cast<std::uint32_t>(rng_())};
    if (chance()) {
      ReplyContext r;
      r.sender = identifier();
      r.text = text(below(20));
      if (chance()) r.timestamp = static_cast<std::int64_t>(rng_());
      if (chance()) r.reply_media_label = text(below(8));
      if (chance()) r.reply_content_type = text(below(8));
      m.reply_context = std::move(r);
    }
    return m;
  }

  // The bound must not be zero, since it is the divisor.
  std::uint64_t below(std::uint64_t bound) { return rng_() % bound; }
  bool chance() { return (rng_() & 1) != 0; }
  std::mt19937_64& rng() { return rng_; }

 private:
  Uuid uuid() {
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng_());
    return id;
  }

  // A length of zero gives an empty vector, so binary_content can be present yet empty, which must
  // not read back as absent.
  Bytes bytes(std::uint64_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }

  // Any text: ASCII including controls, quotes and backslashes, and a few
  // multi-byte characters.
  std::string text(std::uint64_t n) {
    static const char* const pieces[] = {"\u00e9", "\u4e2d", "\U0001F600", "\"", "\\", "\n", "\x01", "\x7f", "=", "+"};
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
      // About one position in four takes a whole piece and the others take 0x20 to 0x7E. So n
      // counts characters rather than bytes, and the result stays valid UTF-8, which the wire
      // decoder insists on.
      if (below(4) == 0) {
        out += pieces[below(std::size(pieces))];
      } else {
        out += static_cast<char>(0x20 + below(0x5F));
      }
    }
    return out;
  }

  std::string identifier() {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_. @";
    std::string out;
    // At least one character, because an empty user ID is refused. The alphabet leaves out the
    // slash, backslash and colon, which an app ID may not contain.
    for (std::uint64_t n = 1 + below(24); n > 0; --n) out += alphabet[below(alphabet.size())];
    if (out == "." || out == "..") out += "x";
    return out;
  }

  std::string content() {
    switch (below(4)) {
      case 0:
        return "";
      case 1:
        return text(below(300));
      case 2:
        // 45 bytes encode to 60 characters and 46 to 64, so the sizes here and in the next case
        // fall on both sides of the 64 characters from which the wire encoder stores a base64 tail
        // as raw bytes.
        return text(below(10)) + platform::codec::base64_standard(bytes(40 + below(100)));
      default:
        return platform::codec::base64_standard(bytes(below(80)));
    }
  }

  MediaMetadata media() {
    MediaMetadata m;
    m.mime_type = text(below(12));
    m.file_name = text(below(12));
    m.file_size = rng_();
    if (chance()) m.duration_ms = rng_();
    if (chance()) m.width = static_cast<std::uint32_t>(rng_());
    if (chance()) m.height = static_cast<std::uint32_t>(rng_());
    for (auto* field : {&m.thumbnail_base64, &m.media_id, &m.download_url, &m.thumbnail_url, &m.encryption_key, &m.iv,
                        &m.ciphertext_hash, &m.sticker_provider, &m.sticker_remote_id, &m.sticker_kind}) {
      if (chance()) *field = text(below(16));
    }
    return m;
  }

  std::mt19937_64 rng_;
};

// The JSON made by message_to_json leaves key material out, so its round trip is compared with
// this reduced copy. The parameter is taken by value and the caller's message stays whole.
Message without_key_material(Message m) {
  if (m.media_metadata) m.media_metadata = m.media_metadata->without_key_material();
  return m;
}

TEST(RoundTripProperty, WireV1IsIdentity) {
  MessageGenerator gen(0x5eed0001);
  for (int i = 0; i < 400; ++i) {
    Message m = gen.next();
    Bytes frame = encode_wire_v1(m).value();
    auto decoded = decode_wire_v1(frame);
    // The text after << is evaluated only when the assertion fails, so error() is not touched on a
    // decoded message.
    ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().display();
    ASSERT_EQ(*decoded, m) << i;
    // The same function is given JSON in the next test, so it has to tell the two forms apart from
    // the bytes alone.
    ASSERT_EQ(message_from_bytes(frame).value(), m) << i;
  }
}

TEST(RoundTripProperty, JsonFormsAreIdentity) {
  MessageGenerator gen(0x5eed0002);
  for (int i = 0; i < 400; ++i) {
    Message m = gen.next();
    Bytes link = message_to_json(m).value();
    auto from_link = message_from_bytes(link);
    ASSERT_TRUE(from_link.has_value()) << i << ": " << from_link.error().display();
    ASSERT_EQ(*from_link, without_key_material(m)) << i;

    platform::json::Writer stored;
    stored.begin_object();
    // The stored form keeps the key material, unlike the link form above, and is therefore
    // compared with m itself.
    m.serialize("message", stored);
    stored.end_object();
    static constexpr platform::json::RecordShape<1> kHolder{"struct Holder", {"message"}, 1, 1};
    Message from_record;
    auto read = platform::json::read_record_text(
        stored.text(), kHolder,
        [](std::size_t, const platform::json::Value&) -> std::expected<void, platform::json::JsonError> { return {}; },
        MessageMember{0, &from_record});
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().display();
    ASSERT_EQ(from_record, m) << i;
  }
}

// Truncation, byte flips, insertions and deletions; nothing may crash and
// whatever decodes must encode again.
void mutate_and_decode(MessageGenerator& gen, const Bytes& original) {
  // The step limits this to 64 cuts at most: below 64 bytes each length is tried, starting with
  // empty input, and at 640 bytes every eleventh.
  for (std::size_t cut = 0; cut < original.size(); cut += 1 + original.size() / 64) {
    (void)message_from_bytes(ByteView(original).first(cut));
  }
  for (int round = 0; round < 40; ++round) {
    Bytes mutated = original;
    // Deletions can use up the whole input; the emptiness test then ends the round before below()
    // would divide by zero.
    for (std::uint64_t edits = 1 + gen.below(4); edits > 0 && !mutated.empty(); --edits) {
      std::size_t at = gen.below(mutated.size());
      switch (gen.below(4)) {
        case 0:
          mutated[at] ^= static_cast<std::uint8_t>(1u << gen.below(8));
          break;
        case 1:
          mutated[at] = static_cast<std::uint8_t>(gen.below(256));
          break;
        case 2:
          mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(gen.below(256)));
          break;
        default:
          mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    auto decoded = message_from_bytes(mutated);
    if (decoded) {
      // Only success is asked for, not equal bytes, since the decoder accepts inputs that the
      // encoder would write differently, such as a frame with trailing bytes.
      EXPECT_TRUE(encode_wire_v1(*decoded).has_value());
      EXPECT_TRUE(message_to_json(*decoded).has_value());
    } else {
      EXPECT_FALSE(decoded.error().display().empty());
    }
  }
}

TEST(RoundTripProperty, MutatedInputFailsCleanly) {
  MessageGenerator gen(0x5eed0003);
  for (int i = 0; i < 150; ++i) {
    Message m = gen.next();
    // The edits draw from the same engine as the messages, so a change in the number or order of
    // draws alters the messages that follow.
    mutate_and_decode(gen, encode_wire_v1(m).value());
    mutate_and_decode(gen, message_to_json(m).value());
  }
}

}  // namespace
}  // namespace velkor::core
