// Fixtures for the rich-text state tests: a document text buffer, ids and marks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "docengine/common/bytes_slice.h"
#include "docengine/container/richtext/richtext_state.h"

namespace velkor::docengine::richtext_test {

inline StyleConfigHandle style_config() {
  return std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
}

// The document's append-only text buffer: slices of one block join.
class TextBuffer {
 public:
  TextBuffer() : buf_(1u << 22) {}
  BytesSlice add(std::string_view text) {
    const std::uint32_t start = buf_.len();
    buf_.append(as_bytes(text));
    return buf_.slice(start, buf_.len());
  }

 private:
  SharedByteBuffer buf_;
};

inline SharedStyleOp style(std::string_view key, SorvValue value, std::uint8_t info, Lamport lamport = 20,
                           PeerID peer = 1, Counter cnt = 10) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, cnt, InternalString(key), std::move(value), TextStyleInfo::from_byte(info)});
}

// A state typed by one peer: the text's characters have counters and
// Lamport times 0, 1, 2, … and sit in one chunk.
inline RichtextState typed(TextBuffer& buf, std::string_view text, PeerID peer = 1) {
  RichtextState s(ContainerIdx{}, style_config());
  if (!text.empty()) s.insert_text_at_entity_index(0, buf.add(text), IdFull{peer, 0, 0});
  return s;
}

// Every chunk's debug-free summary: "a|<S|b|E>|c".
inline std::string layout(const RichtextState& s) {
  std::string out;
  s.for_each_chunk([&](const RichtextStateChunk& c) {
    if (!out.empty()) out += "|";
    if (const TextChunk* t = c.text()) {
      out += t->bytes.as_text();
    } else {
      out += c.style()->anchor_type == AnchorType::Start ? "<" : ">";
    }
  });
  return out;
}

}  // namespace velkor::docengine::richtext_test
