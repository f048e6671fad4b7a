// The strict JSON reader under every JSON payload: parse with a small depth
// limit, then every typed read on every value of the tree, and the record
// readers' object and array forms. The compact text of a parsed tree must
// parse to the same tree.
#include <vector>

#include "fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

using namespace velkor;
using namespace velkor::platform::json;

namespace {

void typed_reads(const Value& v) {
  (void)read_u64(v);
  (void)read_u32(v);
  (void)read_u16(v);
  (void)read_u8(v);
  (void)read_i64(v);
  (void)read_i32(v);
  (void)read_f64(v);
  (void)read_f32(v);
  (void)read_bool(v);
  (void)read_string(v);
  (void)describe_unexpected(v);
  if (auto record = ObjectReader::open(v, {"id", "a", "b"})) {
    (void)record->required("id");
    (void)record->get("a");
  }
  if (auto record = ArrayReader::open(v, 1, 3)) (void)record->get(2);
}

// Visits the tree with a work list: the reader allows depths a recursive
// walk should not take on.
void visit_all(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    typed_reads(*v);
    if (v->is_array()) {
      for (const Value& item : v->as_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& [name, member] : v->as_object()) pending.push_back(&member);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input_text(data, size);
  ParseOptions options;
  options.max_depth = 64;
  const auto parsed = parse(text, options);
  if (!parsed) return 0;
  visit_all(*parsed);
  const auto again = parse(parsed->to_json(), options);
  fuzz::require(again.has_value() && *again == *parsed, "compact text parses to the same tree");
  return 0;
}
