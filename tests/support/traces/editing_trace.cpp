/*
 * Loads gzip-compressed JSON traces into the plain structs declared in the header. Both readers
 * take the same path: the file is inflated whole into memory, parsed as one JSON document, then
 * walked member by member. The sequential reader flattens the patches of all transactions into one
 * list and keeps the boundaries beside it, while the concurrent reader keeps each transaction
 * apart with its agent and parents.
 */
#include "support/traces/editing_trace.h"

#include <zlib.h>

#include <stdexcept>

#include "platform/json/reader.h"

namespace velkor::test_support {

namespace {

// zlib hands a file without a gzip header through unchanged, so an uncompressed trace reads as
// well.
std::string gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    // The handle has no owner that would close it during unwinding, so it is closed by hand before
    // the throw.
    if (n < 0) {
      gzclose(f);
      throw std::runtime_error("bad gzip data in " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

// A value that is no object and a missing member end in the same exception. The reference points
// into `v`, so the parsed document must outlive it.
const platform::json::Value& member(const platform::json::Value& v, const char* name) {
  const platform::json::Value* m = v.is_object() ? v.find(name) : nullptr;
  if (m == nullptr) throw std::runtime_error(std::string("trace without ") + name);
  return *m;
}

std::uint32_t as_u32(const platform::json::Value& v) { return static_cast<std::uint32_t>(std::stoul(v.as_number().token)); }

}  // namespace

EditingTrace read_editing_trace(const std::string& path) {
  const auto doc = platform::json::parse(gunzip_file(path));
  if (!doc) throw std::runtime_error("bad JSON in " + path);
  EditingTrace trace;
  trace.end_content = member(*doc, "endContent").as_string();
  for (const platform::json::Value& txn : member(*doc, "txns").as_array()) {
    for (const platform::json::Value& p : member(txn, "patches").as_array()) {
      const auto& a = p.as_array();
      trace.patches.push_back(TracePatch{as_u32(a.at(0)), as_u32(a.at(1)), a.at(2).as_string()});
    }
    // Transactions of 2, 0 and 3 patches give ends 2, 2 and 5; an empty one repeats the end before
    // it.
    trace.txn_ends.push_back(trace.patches.size());
  }
  return trace;
}

ConcurrentTrace read_concurrent_trace(const std::string& path) {
  const auto doc = platform::json::parse(gunzip_file(path));
  if (!doc) throw std::runtime_error("bad JSON in " + path);
  ConcurrentTrace trace;
  trace.end_content = member(*doc, "endContent").as_string();
  trace.num_agents = as_u32(member(*doc, "numAgents"));
  for (const platform::json::Value& txn : member(*doc, "txns").as_array()) {
    TraceTxn out;
    out.agent = as_u32(member(txn, "agent"));
    for (const platform::json::Value& parent : member(txn, "parents").as_array()) out.parents.push_back(as_u32(parent));
    for (const platform::json::Value& p : member(txn, "patches").as_array()) {
      const auto& a = p.as_array();
      out.patches.push_back(TracePatch{as_u32(a.at(0)), as_u32(a.at(1)), a.at(2).as_string()});
    }
    trace.txns.push_back(std::move(out));
  }
  return trace;
}

}  // namespace velkor::test_support
