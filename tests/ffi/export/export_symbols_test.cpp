// The library exports exactly the table's symbols, the public header
// declares each of them, the checksum and contract-version exports return
// their constants, and the fixed entry points refuse a null handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "ffi/boundary/signature_hash.h"
#include "ffi/export/export_table.h"
#include "velkor/velkor.h"

namespace {

// Sets the names in the export table against the built library, the public header and the values
// the exports return. The table is a macro list that calls VELKOR_SYMBOL_SINK once per name, so
// each user defines the sink, expands the list and undefines the sink again: here it turns names
// into strings, in the header test into addresses. The names found in the library come from
// running nm on it. The tests share no state; each makes its own CallStatus and hands any error
// buffer it gets back to the library.
std::set<std::string> table_symbols() {
  std::set<std::string> names;
#define VELKOR_SYMBOL_SINK(name) names.insert(#name);
  VELKOR_ALL_SYMBOLS
#undef VELKOR_SYMBOL_SINK
  return names;
}

// The dynamic symbols the library defines, absolute ones (the version
// node) aside.
std::set<std::string> library_symbols() {
  // The -D option reads the dynamic symbol table and --defined-only drops the imports, which would
  // otherwise count as exports beyond the table.
  const std::string command = std::string("nm -D --defined-only ") + VELKOR_LIBRARY_PATH;
  // pclose is the deleter, so the pipe is closed on each return path; a null pipe skips the
  // deleter.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    // A line looks like "0000000000001130 T some_name@@VELKOR" and yields "some_name". A name
    // without '@' is kept whole, because find then returns npos, and a line with fewer than three
    // fields is skipped.
    std::string address, type, name;
    // Versioned names print as "name@@VELKOR".
    if (fields >> address >> type >> name && type != "A") names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

TEST(ExportSymbols, TheLibraryExportsExactlyTheTable) {
  const std::set<std::string> expected = table_symbols();
  const std::set<std::string> exported = library_symbols();
  // An nm that could not run also ends in an empty set, so this stops the test before it reports
  // each table name as missing.
  ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << VELKOR_LIBRARY_PATH;
  // Two loops rather than one set comparison, so that a failure names the symbol and the direction
  // of the mismatch.
  for (const std::string& name : expected) EXPECT_TRUE(exported.contains(name)) << "not exported: " << name;
  for (const std::string& name : exported) EXPECT_TRUE(expected.contains(name)) << "exported beyond the table: " << name;
}

TEST(ExportSymbols, TheGenericSurfaceIsComplete) {
  const std::set<std::string> names = table_symbols();
  // Both families are counted by prefix, so adding or removing such an export means changing the
  // numbers below as well.
  int futures = 0;
  int registrations = 0;
  for (const std::string& name : names) {
    futures += name.starts_with("ffi_velkor_bind_future_") ? 1 : 0;
    registrations += name.starts_with("bind_velkor_bind_fn_init_callback_vtable_") ? 1 : 0;
  }
  EXPECT_EQ(futures, 48);
  EXPECT_EQ(registrations, 7);
}

// Compiles only if the public header declares every symbol of the table.
TEST(ExportSymbols, ThePublicHeaderDeclaresEveryExport) {
  // A set of addresses also shows two names that resolve to one function: it would then be smaller
  // than the set of names.
  std::set<const void*> addresses;
#define VELKOR_SYMBOL_SINK(name) addresses.insert(reinterpret_cast<const void*>(&::name));
  VELKOR_ALL_SYMBOLS
#undef VELKOR_SYMBOL_SINK
  EXPECT_EQ(addresses.size(), table_symbols().size());
}

// Literals do not depend on SignatureHash, so they still catch a change that alters the exports
// and that class together; the next test computes its expected values with the class.
TEST(Checksums, PinnedValues) {
  EXPECT_EQ(bind_velkor_bind_checksum_constructor_velkor_new(), 30125);
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_start(), 10699);
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_process(), 16160);
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_get_state(), 51778);
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_send_message(), 52559);
  EXPECT_EQ(bind_velkor_bind_checksum_method_eventcallback_on_event(), 4769);
}

TEST(Checksums, OtherValuesFollowTheSignatureRule) {
  // method_velkor_stop: no arguments, no result, VelkorError.
  velkor::ffi::SignatureHash stop;
  // The pieces go in a fixed order: kind, object, method, arguments, "returns", result, error
  // type. With no arguments, "returns" directly follows the method name.
  for (const char* piece : {"method", "velkor", "stop", "returns", "void", "VelkorError"}) stop.feed(piece);
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_stop(), stop.checksum());
  // The store key is described as bytes, whatever its type inside.
  velkor::ffi::SignatureHash open;
  // Each argument adds two pieces, its name and then its type, between the method name and
  // "returns".
  for (const char* piece : {"method", "velkor", "initialize_mls_with_file_stores", "mls_root", "string", "state_root",
                            "string", "store_key", "bytes", "returns", "void", "VelkorError"}) {
    open.feed(piece);
  }
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_initialize_mls_with_file_stores(), open.checksum());
  // The same shape under another name differs.
  EXPECT_NE(bind_velkor_bind_checksum_method_velkor_stop(), bind_velkor_bind_checksum_method_velkor_pause());
  // A constant on every call.
  EXPECT_EQ(bind_velkor_bind_checksum_method_velkor_update_dors_config(),
            bind_velkor_bind_checksum_method_velkor_update_dors_config());
}

TEST(ContractVersion, IsThirty) { EXPECT_EQ(ffi_velkor_bind_bind_contract_version(), 30U); }

TEST(Futures, EntryPointsToleratesANullHandle) {
  CallStatus status{0, {0, 0, nullptr}};
  ffi_velkor_bind_future_cancel_u8(nullptr);
  ffi_velkor_bind_future_free_buffer(nullptr);
  ffi_velkor_bind_future_poll_void(nullptr, [](void*, std::int8_t) {}, nullptr);
  EXPECT_EQ(ffi_velkor_bind_future_complete_u64(nullptr, &status), 0U);
  EXPECT_EQ(status.code, 2);
  // The buffer is passed by value, so the status that carried it can also receive the outcome of
  // the free.
  ffi_velkor_bind_buffer_free(status.error_buf, &status);
}

// Clone reports a null handle as every other export with a status does.
TEST(Handles, CloneAndFreeOfANullHandleFailWithCodeTwo) {
  // One pair of pointer types serves all objects, so the table below compiles only while each
  // clone and free export has exactly this signature.
  struct HandleExports {
    const char* object;
    void* (*clone)(void*, CallStatus*);
    void (*free)(void*, CallStatus*);
  };
  // Built from the object list, so an object added there is covered without touching this test.
  const HandleExports objects[] = {
#define VELKOR_HANDLE_EXPORTS_OF(object) {#object, &bind_velkor_bind_fn_clone_##object, &bind_velkor_bind_fn_free_##object},
      VELKOR_OBJECTS(VELKOR_HANDLE_EXPORTS_OF)
#undef VELKOR_HANDLE_EXPORTS_OF
  };
  // The text is copied before its buffer is freed. The code is read after the free, so the
  // expected 2 also relies on a successful free leaving the code as it was.
  auto take_failure = [](CallStatus& status) {
    std::string text(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
    ffi_velkor_bind_buffer_free(status.error_buf, &status);
    return std::pair{status.code, text};
  };
  for (const HandleExports& exports : objects) {
    SCOPED_TRACE(exports.object);
    CallStatus status{0, {0, 0, nullptr}};
    EXPECT_EQ(exports.clone(nullptr, &status), nullptr);
    EXPECT_EQ(take_failure(status), std::pair(std::int8_t{2}, std::string("null object handle")));
    // Without the reset, the old code 2 and the pointer just freed would still be in the status
    // when the free export is checked.
    status = CallStatus{0, {0, 0, nullptr}};
    exports.free(nullptr, &status);
    EXPECT_EQ(take_failure(status), std::pair(std::int8_t{2}, std::string("null object handle")));
  }
}

}  // namespace
