// Rich-text state: typing at a moving cursor, and the stored form's encode and decode.
#include <benchmark/benchmark.h>

#include <random>

#include "docengine/columnar/primitives.h"
#include "docengine/container/richtext/richtext_state_codec.h"

namespace velkor::docengine {
namespace {

StyleConfigHandle config() {
  return std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
}

// 260,000 one-character inserts the way a user types: after the previous
// character, with the caret moved to a random place every 2,000 characters.
void BM_TypingAtMovingCursor(benchmark::State& bench) {
  constexpr int kInserts = 260000;
  for (auto _ : bench) {
    bench.PauseTiming();
    SharedByteBuffer buf(kInserts + 64);
    RichtextState s(ContainerIdx{}, config());
    std::mt19937 rng(7);
    std::uint64_t caret = 0;
    bench.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      // The + 1 lets the caret land after the last character: at i = 2000 it falls in 0 to 2000.
      // The first run starts at 0 in an empty text.
      if (i % 2000 == 0 && i > 0) caret = rng() % (s.len_unicode() + 1);
      // Taken before the append, so that the slice below covers just the new character.
      const std::uint32_t start = buf.len();
      const char c = static_cast<char>('a' + i % 26);
      buf.append(as_bytes(std::string_view(&c, 1)));
      // Inserting takes an entity index, so the caret's character index is translated first, and
      // that search is part of the timed work.
      const auto [pos, cursor] = s.find_insert_position(caret, IndexKind::Unicode);
      s.insert_text_at_entity_index(pos, buf.slice(start, start + 1),
                                    IdFull{1, static_cast<Lamport>(i), static_cast<Counter>(i)});
      ++caret;
    }
    benchmark::DoNotOptimize(s.len_unicode());
  }
  bench.SetItemsProcessed(bench.iterations() * kInserts);
}
BENCHMARK(BM_TypingAtMovingCursor)->Unit(benchmark::kMillisecond);

// 100,000 characters in 20,000 chunks (alternating peers), 100 marks.
RichtextState big_state() {
  SharedByteBuffer buf(100000);
  RichtextStateLoader loader;
  std::vector<SharedStyleOp> open;
  for (int i = 0; i < 20000; ++i) {
    // In each run of 200 chunks a mark opens before chunk 10 and closes after chunk 150, covering
    // 141 chunks or 705 characters. It closes before the next opens, so open.back() is the
    // matching one.
    if (i % 200 == 10) {
      // Text counters stop at 99,999, so 500,000 + i cannot collide with them or with another
      // mark's.
      open.push_back(std::make_shared<const StyleOp>(StyleOp{static_cast<Lamport>(500000 + i), 3,
                                                             static_cast<Counter>(500000 + i), InternalString("bold"),
                                                             SorvValue::boolean(true), TextStyleInfo::from_byte(4)}));
      loader.push(StyleAnchor{open.back(), AnchorType::Start});
    }
    const std::uint32_t start = buf.len();
    buf.append(as_bytes(std::string_view("hello")));
    // Chunk 3 comes from peer 2 with counters 15 to 19. Neighbouring chunks have different peers,
    // so their ids never continue one another.
    loader.push(TextChunk::make(buf.slice(start, start + 5),
                                IdFull{static_cast<PeerID>(1 + i % 2), static_cast<Lamport>(i * 5), static_cast<Counter>(i * 5)}));
    if (i % 200 == 150) {
      loader.push(StyleAnchor{open.back(), AnchorType::End});
    }
  }
  return RichtextState(ContainerIdx{}, config(), std::move(loader));
}

void BM_EncodeState(benchmark::State& bench) {
  const RichtextState s = big_state();
  for (auto _ : bench) {
    Bytes out;
    encode_richtext_state(s, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);

void BM_DecodeState(benchmark::State& bench) {
  Bytes out;
  encode_richtext_state(big_state(), out);
  ByteView in(out);
  // The encoded state begins with its text. Reading that moves in past it, so the decoder gets the
  // text as value and the remaining bytes as in, which still points into out; out must stay alive
  // and unchanged.
  const ByteView text = *read_byte_string(in);
  const SorvValue value = SorvValue::string(std::string(as_text(text)));
  for (auto _ : bench) {
    auto s = decode_richtext_state(ContainerIdx{}, config(), value, in);
    benchmark::DoNotOptimize(s.has_value());
  }
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
