/*
 * Measures JSON parsing, field access, serialisation and number formatting on one chat message.
 * Both parse benchmarks start from the same text: one stops after parse, the other goes on to look
 * up and convert fields through ObjectReader, so their difference is the cost of reading. The
 * write benchmark builds the same object by hand through Writer, so a change to the message text
 * has to be made there too for the results to stay comparable. Byte rates count the JSON text, not
 * the decoded values.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::platform::json {
namespace {

// A typical chat message object (~230 bytes).
constexpr std::string_view kMessage =
    R"({"id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b","sender":"alice","recipient":"bob","app_id":"chat",)"
    R"("priority":"high","ttl":16,"hop_count":0,"timestamp":1714566896789,"lamport_clock":42,)"
    R"("content_type":"text","content":"See you at \"the usual\" place?","metadata":{},"requires_ack":true,"reply_to_msg":null})";

void BM_ParseAndReadMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto value = parse(kMessage);
    // The list has 18 names and kMessage carries 14 of them; binary_content, media_metadata,
    // forwarded_from and reply_context are absent.
    auto record = ObjectReader::open(*value, {"id", "sender", "recipient", "app_id", "priority", "ttl", "hop_count",
                                              "timestamp", "lamport_clock", "content_type", "content", "binary_content",
                                              "media_metadata", "metadata", "requires_ack", "reply_to_msg",
                                              "forwarded_from", "reply_context"});
    // Adding each converted field to one total keeps the reads from being optimised away.
    std::size_t total = 0;
    for (std::string_view name : {"id", "sender", "recipient", "app_id", "priority", "content_type", "content"}) {
      // required gives a result that holds a pointer, hence two dereferences, while get gives the
      // pointer itself. Neither is checked, so the fields read here have to stay in kMessage with
      // their types.
      total += read_string(**record->required(name))->size();
    }
    total += *read_u8(**record->required("ttl")) + *read_u8(**record->required("hop_count"));
    total += static_cast<std::size_t>(*read_i64(**record->required("timestamp")));
    total += static_cast<std::size_t>(*read_u64(*record->get("lamport_clock")));
    total += *read_bool(*record->get("requires_ack"));
    total += record->get("metadata")->as_object().size();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_ParseAndReadMessage);

void BM_ParseMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto value = parse(kMessage);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}
BENCHMARK(BM_ParseMessage);

void BM_WriteMessage(benchmark::State& state) {
  // Declared outside the loop because the byte rate needs it afterwards; the text has the same
  // length in each iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    Writer w;
    w.begin_object()
        .key("id").string("3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b")
        .key("sender").string("alice")
        .key("recipient").string("bob")
        .key("app_id").string("chat")
        .key("priority").string("high")
        .key("ttl").u64(16)
        .key("hop_count").u64(0)
        .key("timestamp").i64(1714566896789)
        .key("lamport_clock").u64(42)
        .key("content_type").string("text")
        .key("content").string("See you at \"the usual\" place?")
        .key("metadata").begin_object().end_object()
        .key("requires_ack").boolean(true)
        .key("reply_to_msg").null()
        .end_object();
    std::string text = w.take();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteMessage);

void BM_FormatF64(benchmark::State& state) {
  double value = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_f64(value));
    // A new value each time (0.1, 1.47, 2.84 and so on) keeps the formatter from working on one
    // constant.
    value += 1.37;
  }
}
BENCHMARK(BM_FormatF64);

}  // namespace
}  // namespace velkor::platform::json
