// The MLS, session and identity exports and the identity free functions,
// driven through the C interface only: their answers before MLS exists,
// initialisation over host providers, the signing refusals, and a manual
// session between two engines.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "ffi/records/boundary_enums.h"
#include "ffi/records/mls_records.h"
#include "memory_state_provider.h"
#include "protocol/establishment_state.h"

namespace velkor::ffi::testing {
namespace {

// Wire values the host sees for three error kinds. In this file 8 marks a call made in the wrong
// engine state, 9 carries the text "MLS not initialized", and 10 goes with messages that start
// with "MLS error:".
constexpr std::int32_t kInvalidStateWire = 8;
constexpr std::int32_t kMlsNotInitializedWire = 9;
constexpr std::int32_t kMlsWire = 10;
// Passed only to the calls of the first test, made while MLS does not exist, so no engine here
// ever holds a session or key package for it.
constexpr std::string_view kPeer = "vel1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";

}  // namespace

// Declared outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup,
// which ignores the using-directive that an unnamed namespace implies. Inside one, a failed
// comparison could fall back to printing raw bytes in place of the value and message.
void PrintTo(const WireError& error, std::ostream* out) { *out << error.wire_value << " \"" << error.message << '"'; }

namespace {

// Makes a new buffer on every use. The tests build one for each argument and do not free it after
// the call, so a buffer must not be shared between two calls.
ByteBuffer text(std::string_view value) { return library_buffer(as_bytes(value)); }

// The call's error, or none when it succeeded.
std::optional<WireError> error_of(CallStatus& status) {
  // Code 1 means the error buffer holds a serialised error that take_error can read. Code 2
  // carries plain text instead, as the storage callback test shows, so it has to be reported here
  // rather than decoded quietly. The status keeps its code afterwards, so a step that expects 0
  // next must begin with fresh_status().
  if (status.code == 0) return std::nullopt;
  EXPECT_EQ(status.code, 1);
  return take_error(status.error_buf);
}

// The binding calls take no engine, so a table is not tied to one. Tests that initialise MLS bind
// the memory provider again first, because another test in this file binds a table that breaks on
// purpose. One table serves both provider kinds, and the handle tells the stores apart.
void register_memory_providers() {
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
}

// An engine with MLS initialised over two stores of the memory provider.
struct MlsEngine {
  // Takes two neighbouring handles: store for the MLS provider and store + 1 for the protocol
  // state. Engines meant to have different identities need pairs that do not overlap, such as
  // 301/302 and 311/312. The check is an EXPECT because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit MlsEngine(std::uint64_t store) {
    register_memory_providers();
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), store, store + 1, &status);
    EXPECT_EQ(status.code, 0);
    // If initialisation failed there is no address. The empty string then lets the test go on to
    // report its own failures instead of throwing from the optional.
    address =
        take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status))
            .value_or("");
  }
  Engine engine;
  std::string address;
};

// Before MLS exists the exports fall into three groups. Queries answer with false, none or an
// empty list and status 0. Operations fail either with wire value 9 or with wire value 10,
// depending on which layer refuses them. The host sees the difference, so the table fixes the
// group of each call.
TEST(MlsExports, BeforeInitialisationEachExportAnswersByItsPath) {
  Engine engine;
  CallStatus status = fresh_status();
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_mls_initialized(engine.call(), &status), 0);
  EXPECT_EQ(
      take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status)),
      std::nullopt);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_has_pending_key_package(engine.call(), text(kPeer), &status), 0);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_mls_has_session(engine.call(), text(kPeer), &status), 0);
  EXPECT_TRUE(
      take_value<std::vector<std::string>>(bind_velkor_bind_fn_method_velkor_mls_list_sessions(engine.call(), &status))
          .empty());
  EXPECT_EQ(take_value<std::optional<WelcomeMessage>>(
                bind_velkor_bind_fn_method_velkor_mls_get_pending_welcome(engine.call(), text(kPeer), &status)),
            std::nullopt);
  EXPECT_TRUE(take_value<std::vector<MlsKeyPackage>>(
                  bind_velkor_bind_fn_method_velkor_mls_get_pending_key_packages(engine.call(), &status))
                  .empty());
  EXPECT_EQ(status.code, 0);

  // Both records are complete and can be lifted, so the refusals below come from the absent MLS
  // state. A record that failed to lift would give status 2, which error_of reports as a failure.
  WelcomeMessage welcome;
  welcome.group_id = "session:x";
  welcome.welcome_data = {1};
  welcome.inviter_id = std::string(kPeer);
  EncryptedMessage encrypted;
  encrypted.group_id = "session:x";
  encrypted.message_type = "Application";
  encrypted.sender_id = std::string(kPeer);
  // Two spellings of the same condition. They differ in wire value as well as in text, so a host
  // that tests only for 9 would miss the calls that answer 10.
  const WireError not_initialized{kMlsNotInitializedWire, "MLS not initialized"};
  const WireError core_not_initialized{kMlsWire, "MLS error: MLS encryption not initialized"};
  // The callable is a std::function because the lambdas capture the engine and the sample records
  // by reference, which a plain function pointer cannot do. All of them outlive the loop that runs
  // the rows.
  struct Row {
    const char* name;
    std::function<void(CallStatus*)> call;
    WireError expected;
  };
  // The split is not by topic. Encrypting for a user answers 9, while decrypting from one answers
  // 10; establish_secure_session answers 9, while mls_create_session answers 10. Moving a check
  // from one layer to another changes a row here.
  const Row rows[] = {
      {"get_identity_public_key",
       [&](CallStatus* s) { take(bind_velkor_bind_fn_method_velkor_get_identity_public_key(engine.call(), s)); },
       not_initialized},
      {"sign_data",
       [&](CallStatus* s) { take(bind_velkor_bind_fn_method_velkor_sign_data(engine.call(), lowered(Bytes{1}), s)); },
       not_initialized},
      {"identity_assertion",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_identity_assertion(engine.call(), lowered(Bytes{1}), s));
       },
       not_initialized},
      {"create_invite",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_create_invite(engine.call(), lowered(std::optional<std::string>()), 1,
                                                              s));
       },
       not_initialized},
      {"mls_encrypt_for_user",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_encrypt_for_user(engine.call(), text(kPeer), lowered(Bytes{1}), s));
       },
       not_initialized},
      {"mls_generate_key_package",
       [&](CallStatus* s) { take(bind_velkor_bind_fn_method_velkor_mls_generate_key_package(engine.call(), s)); },
       not_initialized},
      {"mls_get_or_create_key_package",
       [&](CallStatus* s) { take(bind_velkor_bind_fn_method_velkor_mls_get_or_create_key_package(engine.call(), s)); },
       not_initialized},
      {"mls_mark_key_package_synced",
       [&](CallStatus* s) {
         bind_velkor_bind_fn_method_velkor_mls_mark_key_package_synced(engine.call(), text("p"), s);
       },
       not_initialized},
      {"mls_clear_pending_welcome",
       [&](CallStatus* s) {
         bind_velkor_bind_fn_method_velkor_mls_clear_pending_welcome(engine.call(), text(kPeer), s);
       },
       not_initialized},
      {"establish_secure_session",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_establish_secure_session(engine.call(), text(kPeer), s));
       },
       not_initialized},
      {"rekey_session",
       [&](CallStatus* s) { bind_velkor_bind_fn_method_velkor_rekey_session(engine.call(), text(kPeer), s); },
       not_initialized},
      {"mls_create_session",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_create_session(engine.call(), text(kPeer), s));
       },
       core_not_initialized},
      {"mls_join_session",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_join_session(engine.call(), lowered(welcome), s));
       },
       core_not_initialized},
      {"mls_process_welcome",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_process_welcome(engine.call(), lowered(welcome), s));
       },
       core_not_initialized},
      {"mls_decrypt",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_decrypt(engine.call(), lowered(encrypted), s));
       },
       core_not_initialized},
      {"mls_decrypt_from_user",
       [&](CallStatus* s) {
         take(bind_velkor_bind_fn_method_velkor_mls_decrypt_from_user(engine.call(), lowered(encrypted), s));
       },
       core_not_initialized},
      {"mls_import_key_package",
       [&](CallStatus* s) {
         bind_velkor_bind_fn_method_velkor_mls_import_key_package(engine.call(), text(kPeer), lowered(Bytes{1}), s);
       },
       core_not_initialized},
      {"mls_delete_session",
       [&](CallStatus* s) { bind_velkor_bind_fn_method_velkor_mls_delete_session(engine.call(), text(kPeer), s); },
       core_not_initialized},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own status, so an error left by one call cannot be mistaken for the answer
    // of the next.
    CallStatus call_status = fresh_status();
    row.call(&call_status);
    EXPECT_EQ(error_of(call_status), row.expected);
  }

  // Neither the signature check nor the user id needs MLS.
  auto invalid = bind_velkor_bind_fn_method_velkor_verify_signature(engine.call(), lowered(Bytes(32, 0)),
                                                                    lowered(Bytes{1}), lowered(Bytes(64, 0)), &status);
  // A signature that does not verify is an ordinary answer: the result is 0 and the status stays
  // 0. A host has to read the result and cannot rely on the status alone.
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(invalid, 0);
  status = fresh_status();
  // This method gives an id even for a key of no bytes. The free function derive_address is
  // stricter: a later test shows it refusing a key of 31 bytes.
  const std::string empty_id = take_text(
      bind_velkor_bind_fn_method_velkor_derive_user_id_from_public_key(engine.call(), lowered(Bytes{}), &status));
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(empty_id.starts_with("vel1")) << empty_id;
}

// Covers the two rules that guard initialize_mls. A repeated call on an initialised engine
// succeeds without doing anything, and a first call on a running engine is refused. The scope ends
// the first engine before the second is made.
TEST(MlsExports, InitialisationOnlyWhileStoppedAndOnlyOnce) {
  register_memory_providers();
  {
    Engine engine;
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), 101, 102, &status);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_mls_initialized(engine.call(), &status), 1);
    // The provider's call count only serves as a snapshot. If it is unchanged after a later call,
    // that call did not reach the storage, whichever handles it was given. The two checks below
    // make sure the first call did reach it and stored something.
    const std::size_t calls = memory_state_provider_calls();
    EXPECT_GT(calls, 0U);
    EXPECT_GT(memory_state_provider_count(), 0U);

    // Handles 103 and 104 differ from the first pair, so a second initialisation that really ran
    // would have to open new stores and would raise the count.
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), 103, 104, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(memory_state_provider_calls(), calls);  // the second pair is released untouched
    bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
    ASSERT_EQ(status.code, 0);
    // Starting the engine may use the storage itself, so the count is taken again after start()
    // and the earlier snapshot is not reused.
    const std::size_t started_calls = memory_state_provider_calls();
    // The engine is now both initialised and running. Status 0 shows that the test for "already
    // initialised" comes before the test for "running"; in the other order this call would be
    // refused like the one on the second engine below.
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), 105, 106, &status);
    EXPECT_EQ(status.code, 0);  // already initialised: no refusal, nothing touched
    EXPECT_EQ(memory_state_provider_calls(), started_calls);
  }
  Engine started;
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_start(started.call(), &status);
  ASSERT_EQ(status.code, 0);
  // This engine was started without MLS, so the no-op for a repeated call does not apply and the
  // state rule decides. The error is a declared one with status 1 and wire value 8.
  bind_velkor_bind_fn_method_velkor_initialize_mls(started.call(), 107, 108, &status);
  auto error = error_of(status);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->wire_value, kInvalidStateWire);
  EXPECT_TRUE(error->message.starts_with(
      "Invalid state: initialize_mls must be called before start(): the protocol is Running"))
      << error->message;
}

// The memory provider, but for the n-th call of one operation on one
// handle, which breaks: status 2, not a declared StorageError.
struct BreakingCall {
  // Describes one planned failure. The defaults plan none: no store in these tests has handle 0,
  // and with nth at 0 the raised counter can never be equal to it.
  std::uint64_t handle = 0;
  std::string_view operation;
  std::size_t nth = 0;
  // Counts only calls that match both the handle and the operation, so calls on the other store of
  // the pair do not move the failure point.
  std::size_t seen = 0;
};
// Kept at namespace scope because the provider table holds plain function pointers, which have no
// place for per-test data. Every breaking callback reads and advances this one plan.
BreakingCall breaking;

// Answers true exactly once per plan. With nth = 2, the first matching call raises seen to 1 and
// passes, the second reaches 2 and breaks, and the third reaches 3 and passes again. The order of
// the conditions matters: the counter rises only when handle and operation already match.
bool breaks_now(std::uint64_t handle, std::string_view operation, CallStatus* status) {
  if (handle != breaking.handle || operation != breaking.operation || ++breaking.seen != breaking.nth) return false;
  // Status 2 marks an unexpected failure whose buffer is plain text. Status 1 would promise a
  // serialised StorageError, which this text is not.
  status->code = 2;
  status->error_buf = library_buffer(as_bytes(std::string_view("storage callback broke")));
  return true;
}

// take() copies the bytes out and frees the buffer; here only the freeing is wanted.
void release_argument(ByteBuffer buffer) { take(buffer); }

// A callback owns the buffers it is handed. When the call is passed on, the memory provider takes
// over that duty; when it breaks, nobody else will free them, so this function must. Doing both
// would free them twice, which is why the forwarding branch returns at once.
void breaking_store(std::uint64_t handle, ByteBuffer name_space, ByteBuffer key, ByteBuffer data, std::uint8_t* out,
                    CallStatus* status) {
  if (!breaks_now(handle, "store", status)) {
    memory_state_provider_table()->store(handle, name_space, key, data, out, status);
    return;
  }
  for (ByteBuffer argument : {name_space, key, data}) release_argument(argument);
}

// Follows the same ownership rule as breaking_store, with two arguments to release. On the
// breaking path nothing is written to out, so the status alone tells the library that there is no
// value.
void breaking_load(std::uint64_t handle, ByteBuffer name_space, ByteBuffer key, ByteBuffer* out, CallStatus* status) {
  if (!breaks_now(handle, "load", status)) {
    memory_state_provider_table()->load(handle, name_space, key, out, status);
    return;
  }
  for (ByteBuffer argument : {name_space, key}) release_argument(argument);
}

// The plan calls this operation "list", although the table entry it stands in for is list_keys.
// The name in a row has to match the string used here, or the planned failure never happens.
void breaking_list(std::uint64_t handle, ByteBuffer name_space, ByteBuffer* out, CallStatus* status) {
  if (!breaks_now(handle, "list", status)) {
    memory_state_provider_table()->list_keys(handle, name_space, out, status);
    return;
  }
  release_argument(name_space);
}

// Starts from a copy of the memory provider's table, so the entries that are not replaced keep
// working and the shared table stays unchanged for the other tests.
StorageProviderVTable breaking_table() {
  StorageProviderVTable table = *memory_state_provider_table();
  table.store = breaking_store;
  table.load = breaking_load;
  table.list_keys = breaking_list;
  return table;
}

// A storage callback that breaks during initialize_mls fails the call with
// status 2 and leaves the engine as it was before: no address, nothing
// initialised; a later call over working storage succeeds.
// The rows break before the identity is known (the first secure write or
// read) and at each later stage: the record key, the first restored
// categories.
TEST(MlsExports, AStorageCallbackThatBreaksLeavesTheEngineUninitialised) {
  struct Row {
    bool secure;
    std::string_view operation;
    std::size_t nth;
  };
  // The numbers count calls of one operation on one store: {false, "load", 5} breaks the fifth
  // load on the state store. They depend on the sequence of storage calls inside initialize_mls.
  // If a change there moves a stage, a row may hit another one, and if the n-th call no longer
  // happens the row stops at the check for status 2.
  const Row rows[] = {{true, "store", 1}, {true, "load", 1},  {true, "store", 2}, {true, "load", 3},
                      {true, "list", 1},  {false, "store", 1}, {false, "load", 1}, {false, "load", 5},
                      {false, "list", 1}, {false, "list", 12}};
  const StorageProviderVTable table = breaking_table();
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(&table);
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(&table);
  // Each row works on a new pair, because the store starts at 601 and grows by 2. The sixth row,
  // the first one on the state side, uses 611 and 612 and breaks on 612. Data left by one row
  // therefore cannot supply the identity of the next.
  std::uint64_t store = 601;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.secure ? "secure " : "state ") + std::string(row.operation) + " call " +
                 std::to_string(row.nth));
    VelkorConfig config = valid_config();
    config.encryption_enabled = config.auto_key_exchange = config.require_encryption = true;
    config.auto_establish_sessions = true;
    Engine engine(config);
    // Replacing the whole plan also sets seen back to 0. It happens after the engine is built and
    // just before the call under test, so counting starts with initialize_mls.
    breaking = BreakingCall{.handle = row.secure ? store : store + 1, .operation = row.operation, .nth = row.nth};
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), store, store + 1, &status);
    ASSERT_EQ(status.code, 2);
    // The text written by the callback comes out of the export unchanged, so the host can
    // recognise its own storage failure. Taking it also frees the buffer, and the status must be
    // renewed before it is used again.
    EXPECT_EQ(take_text(status.error_buf), "storage callback broke");
    status = fresh_status();
    EXPECT_EQ(bind_velkor_bind_fn_method_velkor_is_mls_initialized(engine.call(), &status), 0);
    EXPECT_EQ(
        take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status)),
        std::nullopt);

    // The retry uses the same engine and the same two stores, so it also has to cope with whatever
    // the failed attempt had already written. The plan needs no reset: its counter has reached
    // nth, and further matching calls pass.
    bind_velkor_bind_fn_method_velkor_initialize_mls(engine.call(), store, store + 1, &status);
    ASSERT_EQ(status.code, 0);
    const auto address =
        take_value<std::optional<std::string>>(bind_velkor_bind_fn_method_velkor_local_address(engine.call(), &status));
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(address->starts_with("vel1")) << *address;
    store += 2;
  }
  // Restores the plan that never matches and empties the provider, which the tests share.
  breaking = BreakingCall{};
  memory_state_provider_clear();
}

// Uses one initialised identity to check derivation, signatures, assertions and invites against
// each other. The address reported by the engine is the value that the other routes must
// reproduce.
TEST(MlsExports, IdentityFunctionsAndSigningRefusals) {
  MlsEngine device(201);
  CallStatus status = fresh_status();
  const Bytes public_key =
      take_value<Bytes>(bind_velkor_bind_fn_method_velkor_get_identity_public_key(device.engine.call(), &status));
  ASSERT_EQ(public_key.size(), 32U);
  // Called twice with the same key to show that the result depends on the key alone. It also has
  // to agree with the address the engine reported and with the method form below.
  EXPECT_EQ(take_text(bind_velkor_bind_fn_func_derive_address(lowered(public_key), &status)), device.address);
  EXPECT_EQ(take_text(bind_velkor_bind_fn_func_derive_address(lowered(public_key), &status)), device.address);
  EXPECT_EQ(take_text(bind_velkor_bind_fn_method_velkor_derive_user_id_from_public_key(device.engine.call(),
                                                                                       lowered(public_key), &status)),
            device.address);
  ASSERT_EQ(status.code, 0);

  // The free function insists on exactly 32 bytes. Only the end of the message is compared, so the
  // prefixes that outer layers add are not fixed by this test.
  take(bind_velkor_bind_fn_func_derive_address(lowered(Bytes(31, 7)), &status));
  auto short_key = error_of(status);
  ASSERT_TRUE(short_key.has_value());
  EXPECT_EQ(short_key->wire_value, kMlsWire);
  EXPECT_TRUE(short_key->message.ends_with("Ed25519 public key must be 32 bytes, got 31")) << short_key->message;

  // A signature verifies, and one flipped byte does not.
  const Bytes data{'h', 'e', 'l', 'l', 'o'};
  status = fresh_status();
  Bytes signature =
      take_value<Bytes>(bind_velkor_bind_fn_method_velkor_sign_data(device.engine.call(), lowered(data), &status));
  ASSERT_EQ(signature.size(), 64U);
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_verify_signature(device.engine.call(), lowered(public_key), lowered(data),
                                                               lowered(signature), &status),
            1);
  // Flips the lowest bit of one byte and leaves the length at 64, so the signature is still well
  // formed and the answer is 0, not an error.
  signature[5] ^= 1;
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_verify_signature(device.engine.call(), lowered(public_key), lowered(data),
                                                               lowered(signature), &status),
            0);
  ASSERT_EQ(status.code, 0);

  // An assertion names the identity's address; one flipped signature byte
  // makes it fail.
  Bytes assertion = take_value<Bytes>(
      bind_velkor_bind_fn_method_velkor_identity_assertion(device.engine.call(), lowered(data), &status));
  // The length is that of the public key, the signature and the data together: 32 + 64 + 5 = 101
  // bytes. Index 40 lies beyond the 32 key bytes, so the change below damages the signature and
  // not the key.
  ASSERT_EQ(assertion.size(), 32U + 64U + data.size());
  // Verification takes no engine. The key travels inside the assertion, and the address is derived
  // from it and returned only if the signature holds. Unlike verify_signature, a mismatch here is
  // an error with status 1.
  EXPECT_EQ(take_text(bind_velkor_bind_fn_func_verify_identity_assertion(lowered(assertion), &status)), device.address);
  assertion[40] ^= 1;
  take(bind_velkor_bind_fn_func_verify_identity_assertion(lowered(assertion), &status));
  EXPECT_EQ(error_of(status),
            (WireError{kMlsWire,
                       "MLS error: Signature verification failed: Identity assertion signature does not verify under "
                       "its public key"}));

  // Invites round-trip, signed or not; a flipped character is refused.
  for (bool sign : {false, true}) {
    SCOPED_TRACE(sign);
    status = fresh_status();
    std::string invite = take_text(bind_velkor_bind_fn_method_velkor_create_invite(
        device.engine.call(), lowered(std::optional<std::string>("carol")), sign ? 1 : 0, &status));
    ASSERT_EQ(status.code, 0);
    auto parsed = take_value<ParsedInvite>(bind_velkor_bind_fn_func_parse_invite(text(invite), &status));
    EXPECT_EQ(parsed, (ParsedInvite{device.address, public_key, "carol"}));
    // Puts 'B' where the middle character is 'A' and 'A' everywhere else, so the text is certain
    // to change. The unsigned invite has to be refused as well, which means that detecting damage
    // does not rest on the signature alone.
    invite[invite.size() / 2] = invite[invite.size() / 2] == 'A' ? 'B' : 'A';
    take(bind_velkor_bind_fn_func_parse_invite(text(invite), &status));
    auto refused = error_of(status);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->wire_value, kMlsWire);
  }

  // Bytes shaped like the identity's own signed records are not signed.
  Bytes labelled{12};
  // The braces above make a vector with one byte of value 12, not twelve zero bytes. That byte is
  // the length of "MLS 1.0 Leaf", so the result has the form of a length-prefixed MLS signing
  // label.
  for (char c : std::string_view("MLS 1.0 Leaf")) labelled.push_back(static_cast<std::uint8_t>(c));
  std::vector<Bytes> reserved{labelled};
  // Some entries carry extra text after the tag, such as "velkor-invite-v1x". The refusal has to
  // look at how the data begins; comparing the whole input with a tag would let these through.
  for (std::string_view tag :
       {"velkor-ctrl-v1 frame", "velkor-ctrl-v2", "velkor-gateway-addr-v1", "velkor-invite-v1x", "velkor-disc-v1"}) {
    reserved.emplace_back(tag.begin(), tag.end());
  }
  const std::string refusal =
      "MLS error: Signing failed: Failed to sign data: the data begins with a signing domain reserved for this "
      "identity's own records";
  for (const Bytes& bytes : reserved) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.end()));
    status = fresh_status();
    // Both routes that sign data chosen by the host must refuse with the same message. If either
    // one signed these bytes, the host would hold a signature that could pass for one of the
    // identity's own records.
    take(bind_velkor_bind_fn_method_velkor_sign_data(device.engine.call(), lowered(bytes), &status));
    EXPECT_EQ(error_of(status), (WireError{kMlsWire, refusal}));
    take(bind_velkor_bind_fn_method_velkor_identity_assertion(device.engine.call(), lowered(bytes), &status));
    EXPECT_EQ(error_of(status), (WireError{kMlsWire, refusal}));
  }
}

// Carries a session by hand from key package to decrypted message. The test itself moves each
// record between the engines, so the order is fixed: Bob's package goes to Alice, Alice's welcome
// goes to Bob, and only then does a message follow.
TEST(MlsExports, ManualSessionBetweenTwoEngines) {
  MlsEngine alice(301);
  MlsEngine bob(311);
  CallStatus status = fresh_status();
  auto package =
      take_value<MlsKeyPackage>(bind_velkor_bind_fn_method_velkor_mls_generate_key_package(bob.engine.call(), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(package.user_id, bob.address);
  // Alice files the package under Bob's address. This has to come before mls_create_session, which
  // is given nothing but that address and must find the key material already stored.
  bind_velkor_bind_fn_method_velkor_mls_import_key_package(alice.engine.call(), text(bob.address),
                                                           lowered(package.key_package_data), &status);
  ASSERT_EQ(status.code, 0);

  auto welcome = take_value<WelcomeMessage>(
      bind_velkor_bind_fn_method_velkor_mls_create_session(alice.engine.call(), text(bob.address), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(welcome.inviter_id, alice.address);
  // Creating the session is only Alice's half. Bob has not seen the welcome yet, so her state is
  // still SessionPending at this point.
  EXPECT_EQ(take_value<protocol::EstablishmentState>(bind_velkor_bind_fn_method_velkor_get_establishment_state(
                alice.engine.call(), text(bob.address), &status)),
            protocol::EstablishmentState::SessionPending);

  // Bob needs only the welcome to join; he never imports a key package from Alice.
  auto details = take_value<GroupDetails>(
      bind_velkor_bind_fn_method_velkor_mls_process_welcome(bob.engine.call(), lowered(welcome), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_TRUE(details.is_session);
  // Each side files the session under the other's address: Bob looks it up by Alice's, and Alice
  // lists Bob's.
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_mls_has_session(bob.engine.call(), text(alice.address), &status), 1);
  EXPECT_EQ(take_value<std::vector<std::string>>(
                bind_velkor_bind_fn_method_velkor_mls_list_sessions(alice.engine.call(), &status)),
            std::vector<std::string>{bob.address});

  const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
  // Sent only after Bob has processed the welcome, since he has no keys for the session before
  // that. Each engine uses its own stores, so a correct result cannot come from shared state.
  auto encrypted = take_value<EncryptedMessage>(bind_velkor_bind_fn_method_velkor_mls_encrypt_for_user(
      alice.engine.call(), text(bob.address), lowered(secret), &status));
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(encrypted.message_type, "Application");
  EXPECT_EQ(take_value<std::optional<Bytes>>(bind_velkor_bind_fn_method_velkor_mls_decrypt_from_user(
                bob.engine.call(), lowered(encrypted), &status)),
            secret);
  ASSERT_EQ(status.code, 0);

  // The group id is checked before anything else.
  encrypted.group_id.clear();
  take(bind_velkor_bind_fn_method_velkor_mls_decrypt(bob.engine.call(), lowered(encrypted), &status));
  auto refused = error_of(status);
  // Only the error kind is fixed here. The wording may change without breaking the test.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->wire_value, kMlsWire);
}

}  // namespace
}  // namespace velkor::ffi::testing
