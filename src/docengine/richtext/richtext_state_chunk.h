// An element of the rich-text state: a run of text, or the start or end anchor of a style.
// A value; safe to read from any thread (text and styles are shared and immutable).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "docengine/richtext/style_op.h"
#include "docengine/richtext/text_chunk.h"

namespace velkor::docengine {

enum class AnchorType : std::uint8_t { Start, End };

// One of the two anchors of a style range; takes one position.
struct StyleAnchor {
  std::shared_ptr<const StyleOp> style;
  AnchorType anchor_type = AnchorType::Start;
};

class RichtextStateChunk {
 public:
  RichtextStateChunk(TextChunk text) : v_(std::move(text)) {}     // NOLINT: either kind converts
  RichtextStateChunk(StyleAnchor style) : v_(std::move(style)) {}  // NOLINT

  const TextChunk* text() const { return std::get_if<TextChunk>(&v_); }
  TextChunk* text() { return std::get_if<TextChunk>(&v_); }
  const StyleAnchor* style() const { return std::get_if<StyleAnchor>(&v_); }

  // Characters of a text chunk; 1 for a style anchor.
  std::uint32_t len() const { return text() != nullptr ? text()->unicode_len : 1; }

  // "Text(TextChunk { … })", "Style { style: StyleOp { … }, anchor_type: Start }".
  std::string debug_string() const {
    if (const TextChunk* t = text()) return "Text(" + t->debug_string() + ")";
    const StyleAnchor& a = *style();
    return "Style { style: " + (a.style ? a.style->debug_string() : std::string("None")) +
           ", anchor_type: " + (a.anchor_type == AnchorType::Start ? "Start" : "End") + " }";
  }

 private:
  std::variant<TextChunk, StyleAnchor> v_;
};

}  // namespace velkor::docengine
