// Every export of the table that takes an argument which can fail to lift,
// called with that argument malformed and every other argument valid: the
// exact status and text, the failure return value, and (under the
// sanitizers) every buffer and the handle's reference released. Then every
// argument that carries text, given text that is not UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "export_fixture.h"
#include "ffi/export/export_table.h"
#include "ffi/export/table_types.h"

namespace velkor::ffi::table {
namespace {

using testing::Engine;
using testing::fresh_status;
using testing::take_text;

// How a malformed value of a type can be sent, and the reason the library
// must give; types that cannot fail to lift have none.
template <typename T>
struct Sample {
  // False leaves a type out of the malformed-argument cases; its valid value is still used when
  // another argument of the same export is the bad one.
  static constexpr bool kCanFail = true;
  static ByteBuffer valid() { return testing::lowered(T{}); }
  // Lowers a default value correctly and adds one byte. All fields lift, so the refusal comes from
  // the final check that nothing is left over.
  static ByteBuffer bad() {
    Bytes bytes = lower_whole(T{});
    bytes.push_back(0);
    return testing::library_buffer(bytes);
  }
  static std::string reason() { return "junk data left in buffer after lifting (count: 1)"; }
};

// Numbers cross the boundary as they are and every bit pattern is accepted. The bad member is
// still needed, because the call helper names it for every argument type.
template <typename T>
  requires BoundaryInteger<T> || std::floating_point<T>
struct Sample<T> {
  static constexpr bool kCanFail = false;
  static T valid() { return T{}; }
  static T bad() { return T{}; }
  static std::string reason() { return {}; }
};

// A whole string fails only on text that is not UTF-8 (the table below).
template <>
struct Sample<std::string> {
  static constexpr bool kCanFail = false;
  static ByteBuffer valid() { return testing::library_buffer(as_bytes("x")); }
  static ByteBuffer bad() { return valid(); }
  static std::string reason() { return {}; }
};

template <>
struct Sample<bool> {
  static constexpr bool kCanFail = true;
  static std::int8_t valid() { return 0; }
  // Only 0 and 1 are booleans on the wire, so 2 is the smallest value above them.
  static std::int8_t bad() { return 2; }
  static std::string reason() { return "unexpected byte for Boolean"; }
};

// A callback handle of an interface whose table is unset cannot be taken.
template <typename Proxy, auto kRegister, typename Table>
struct UnsetTableSample {
  static constexpr bool kCanFail = true;
  static std::uint64_t valid() { return 1; }
  static std::uint64_t bad() {
    // Clears the table right before the call, so the case does not depend on what was registered
    // earlier. The cast gives the null pointer the exact type that the register function expects.
    kRegister(static_cast<const Table*>(nullptr));
    return 1;
  }
  // Only the start of the message; the real text goes on, which is why add_cases marks such cases
  // as prefix_only.
  static std::string reason() { return "Foreign pointer not set."; }
};

template <>
struct Sample<EventCallbackArg>
    : UnsetTableSample<EventCallbackProxy, &bind_velkor_bind_fn_init_callback_vtable_eventcallback,
                       EventCallbackVTable> {};
template <>
struct Sample<StateStorageProviderArg>
    : UnsetTableSample<ProtocolStateStorageProviderProxy,
                       &bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider,
                       ProtocolStateStorageProviderVTable> {};
template <>
struct Sample<MlsStorageProviderArg>
    : UnsetTableSample<MlsStorageProviderProxy, &bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider,
                       MlsStorageProviderVTable> {};
template <>
struct Sample<BleTransportCallbackArg>
    : UnsetTableSample<BleTransportCallbackProxy, &bind_velkor_bind_fn_init_callback_vtable_bletransportcallback,
                       BleTransportCallbackVTable> {};
template <>
struct Sample<WifiDirectTransportCallbackArg>
    : UnsetTableSample<WifiDirectTransportCallbackProxy,
                       &bind_velkor_bind_fn_init_callback_vtable_wifidirecttransportcallback,
                       WifiDirectTransportCallbackVTable> {};
template <>
struct Sample<ReticulumTransportCallbackArg>
    : UnsetTableSample<ReticulumTransportCallbackProxy,
                       &bind_velkor_bind_fn_init_callback_vtable_reticulumtransportcallback,
                       ReticulumTransportCallbackVTable> {};
template <>
struct Sample<NostrTransportCallbackArg>
    : UnsetTableSample<NostrTransportCallbackProxy, &bind_velkor_bind_fn_init_callback_vtable_nostrtransportcallback,
                       NostrTransportCallbackVTable> {};

// A new engine's handle, handed over to the constructor under test.
template <>
struct Sample<VelkorHandleArg> {
  static constexpr bool kCanFail = false;
  // Builds an engine for each use, since the constructor under test takes over the handle it is
  // given.
  static VelkorHandle valid() {
    CallStatus status = fresh_status();
    return bind_velkor_bind_fn_constructor_velkor_new(testing::lowered(testing::valid_config()), &status);
  }
  static VelkorHandle bad() { return valid(); }
  static std::string reason() { return {}; }
};

// One reference to an object of the engine, for one method call.
VelkorHandle object_handle_velkor(Engine& engine) { return engine.call(); }
// Makes a new object for every call, because the call uses up its reference. The suffix of the
// name must equal the object name in the export table, as the method macros paste the two
// together.
DataStoreHandle object_handle_datastore(Engine& engine) {
  CallStatus status = fresh_status();
  return bind_velkor_bind_fn_constructor_datastore_new(engine.call(), &status);
}
MeshServicesHandle object_handle_meshservices(Engine& engine) {
  CallStatus status = fresh_status();
  return bind_velkor_bind_fn_constructor_meshservices_new(engine.call(), &status);
}

// Hides the differing signatures of the exports behind one callable, so that all cases fit in one
// list.
struct BadArgumentCase {
  std::string export_name;
  std::string argument;
  std::function<std::pair<CallStatus, bool>(Engine&)> call;  // status, and whether the result was the zero value
  std::string expected;
  // Set where only the beginning of the message is fixed; otherwise the whole text must match.
  bool prefix_only = false;
};

template <typename C>
bool is_zero(const C& value) {
  // A failed call returns an all-zero buffer, checked field by field. Any other result is compared
  // with its default: 0 for numbers, null for handles.
  if constexpr (std::is_same_v<C, ByteBuffer>) {
    return value.data == nullptr && value.len == 0 && value.capacity == 0;
  } else {
    return value == C{};
  }
}

// Calls the shell `fn` with argument `bad` made by `make_bad.template
// operator()<Type>()` and every other argument valid.
template <bool kMethod, typename Result, typename... T, typename Fn, typename MakeBad>
std::pair<CallStatus, bool> call_with_bad(Engine& engine, Fn fn, void* (*handle_of)(Engine&), std::size_t bad,
                                          MakeBad make_bad) {
  CallStatus status = fresh_status();
  // Stays true for methods that return nothing, so callers can check it in all cases alike.
  bool zero = true;
  // The index list runs in step with the argument types, so each position can tell whether it is
  // the bad one.
  auto invoke = [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (kMethod) {
      if constexpr (std::is_void_v<CReturn<Result>>) {
        // Only the chosen side of each conditional runs, so no unused buffer is made and left
        // behind. Both sides must still compile for each type, and the status pointer always comes
        // last.
        fn(handle_of(engine), (I == bad ? make_bad.template operator()<T>() : Sample<T>::valid())..., &status);
      } else {
        zero = is_zero(
            fn(handle_of(engine), (I == bad ? make_bad.template operator()<T>() : Sample<T>::valid())..., &status));
      }
    } else {
      // Constructors and free functions have no object of their own, so no handle goes in front.
      zero = is_zero(fn((I == bad ? make_bad.template operator()<T>() : Sample<T>::valid())..., &status));
    }
  };
  invoke(std::index_sequence_for<T...>{});
  return std::pair{status, zero};
}

// One case per failable argument of one export; `fn` is the shell.
template <bool kMethod, typename Result, typename... T, typename Fn>
void add_cases(std::vector<BadArgumentCase>& cases, const std::string& export_name,
               const std::vector<std::string>& names, Fn fn, void* (*handle_of)(Engine&) = nullptr) {
  constexpr std::size_t kCount = sizeof...(T);
  // The extra last element keeps both arrays from being empty for an export without arguments; the
  // loop never reaches it.
  const bool can_fail[] = {Sample<T>::kCanFail..., false};
  const std::string reasons[] = {Sample<T>::reason()..., ""};
  for (std::size_t bad = 0; bad < kCount; ++bad) {
    if (!can_fail[bad]) continue;
    BadArgumentCase c;
    c.export_name = export_name;
    c.argument = names[bad];
    // A missing table is reported without the "Failed to convert arg" line, so the expected text
    // must not name the argument.
    c.prefix_only = reasons[bad] == "Foreign pointer not set.";
    // A bool argument is_charging expects "Failed to convert arg 'is_charging':", a line break and
    // "unexpected byte for Boolean".
    c.expected = c.prefix_only ? reasons[bad] : "Failed to convert arg '" + names[bad] + "':\n" + reasons[bad];
    // Captures by value, since the case runs long after add_cases has returned.
    c.call = [fn, bad, handle_of](Engine& engine) {
      return call_with_bad<kMethod, Result, T...>(engine, fn, handle_of, bad,
                                                   []<typename U>() { return Sample<U>::bad(); });
    };
    cases.push_back(std::move(c));
  }
}

// The comma comes first so that the types can follow Result directly: a bool argument adds ",
// bool", and an export without arguments adds nothing and leaves a valid list.
#define VELKOR_ARG_TYPE(Type, arg) , Type
#define VELKOR_ARG_NAME(Type, arg) #arg,
// Builds one add_cases call from one row of the export table. The __VA_OPT__ parts drop the comma
// when a row has no arguments. Error is unused here, because a failed lift gives status 2 whether
// or not the export declares an error.
#define VELKOR_CONSTRUCTOR_CASES(object, name, Result, Error, ...)                                        \
  add_cases<false, Result VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(               \
      cases, "constructor_" #object "_" #name,                                                             \
      {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)}, &bind_velkor_bind_fn_constructor_##object##_##name);
// As for constructors, but with the function that supplies a handle for the object, found by
// pasting its name.
#define VELKOR_METHOD_CASES(object, name, Result, Error, ...)                                             \
  add_cases<true, Result VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(                \
      cases, "method_" #object "_" #name, {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)},  \
      &bind_velkor_bind_fn_method_##object##_##name, &object_handle_##object);

#define VELKOR_FUNCTION_CASES(name, Result, Error, ...)                                                   \
  add_cases<false, Result VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(               \
      cases, "func_" #name, {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)},             \
      &bind_velkor_bind_fn_func_##name);

// The macros write to a variable called cases, so the local must keep that name. A new row in the
// export table gets its cases here without further work.
std::vector<BadArgumentCase> all_cases() {
  std::vector<BadArgumentCase> cases;
  VELKOR_EXPORTED_FUNCTIONS(VELKOR_CONSTRUCTOR_CASES, VELKOR_METHOD_CASES, VELKOR_FUNCTION_CASES)
  return cases;
}

TEST(BadArgumentTable, EveryFailableArgumentReportsItsNameAndReason) {
  const std::vector<BadArgumentCase> cases = all_cases();
  // Guards against a table or filter that yields too few cases, which would let the loop below
  // pass without testing much.
  ASSERT_GE(cases.size(), 45U);
  Engine engine;
  for (const BadArgumentCase& c : cases) {
    SCOPED_TRACE(c.export_name + " / " + c.argument);
    // Reading the error text with take_text also consumes its buffer, so each case gives back what
    // it received.
    auto [status, zero] = c.call(engine);
    EXPECT_EQ(status.code, 2);
    const std::string text = take_text(status.error_buf);
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_TRUE(zero);
  }
}

// ---- Text that is not UTF-8 ----

// Each way a bad text reaches an argument that carries text, with the
// reason the library gives for it.
struct BadText {
  // Raw bytes, built from a literal that ends at the first zero byte; a bad text containing zero
  // would need an explicit length.
  std::string bytes;
  std::string reason;
};

// The index in a reason is the number of good bytes before the fault, so "ok" gives 2. The byte
// count is how much of the broken sequence was still plausible: F0 9F 98 is a proper start that
// 0x41 cuts off, hence 3, while C0 can never start a character, hence 1. A text that simply ends
// too early is called incomplete instead.
const BadText kBadTexts[] = {
    {"\xFF\xFE", "invalid utf-8 sequence of 1 bytes from index 0"},
    // U+1F600 as two encoded surrogates (the JVM's modified UTF-8)
    {"a\xED\xA0\xBD\xED\xB8\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong "/"
    {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong three-byte "/"
    {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},  // cut by an ASCII byte
    {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},            // truncated at the end
};

// The argument kinds that carry text, each holding `text` where a host
// would put it.
template <typename T>
struct TextSample {
  // Types without a specialisation below produce no text case.
  static constexpr bool kHoldsText = false;
};
template <>
struct TextSample<std::string> {
  static constexpr bool kHoldsText = true;
  // A whole string travels without a length, so the bad bytes are the entire buffer.
  static ByteBuffer bad(const std::string& text) { return testing::library_buffer(as_bytes(text)); }
};
template <>
struct TextSample<OptionalString> {
  static constexpr bool kHoldsText = true;
  static ByteBuffer bad(const std::string& text) { return testing::lowered(OptionalString(text)); }
};
template <>
struct TextSample<StringList> {
  static constexpr bool kHoldsText = true;
  // The bad text comes second, so a check that looked only at the first item would be caught.
  static ByteBuffer bad(const std::string& text) { return testing::lowered(StringList{"fine", text}); }
};
template <>
struct TextSample<StringMap> {
  static constexpr bool kHoldsText = true;
  // The key is good and only the value is bad, so values must be checked as well as keys.
  static ByteBuffer bad(const std::string& text) { return testing::lowered(StringMap{{"key", text}}); }
};

// What a call must report for a bad text in argument `name`: the declared
// InvalidArgument where the export has a declared error, the failed-lift
// status where it has none.
template <typename Error>
void expect_refused(CallStatus status, const std::string& name, const std::string& reason) {
  // Takes over the error buffer from the status. The choice is made at compile time from the error
  // type in the export table, so one set of bad texts serves both kinds of export.
  if constexpr (std::is_same_v<Error, VelkorError>) {
    ASSERT_EQ(status.code, 1);
    EXPECT_EQ(testing::take_error(status.error_buf),
              (testing::WireError{20, "Invalid argument: " + name + " is not valid UTF-8: " + reason}));
  } else {
    // An export with a third error type stops the build here until its expected refusal is written
    // down.
    static_assert(std::is_same_v<Error, NoError>);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg '" + name + "':\n" + reason);
  }
}

struct TextCase {
  std::string export_name;
  std::string argument;
  // Holds the export's signature and its error type inside, so the test loop needs to know
  // neither.
  std::function<void(Engine&, const BadText&)> check;
};

template <bool kMethod, typename Result, typename Error, typename... T, typename Fn>
void add_text_cases(std::vector<TextCase>& cases, const std::string& export_name,
                    const std::vector<std::string>& names, Fn fn, void* (*handle_of)(Engine&) = nullptr) {
  // The extra false again keeps the array valid for an export without arguments.
  const bool holds_text[] = {TextSample<T>::kHoldsText..., false};
  for (std::size_t bad = 0; bad < sizeof...(T); ++bad) {
    if (!holds_text[bad]) continue;
    // A copy, because the stored check outlives the list of names it comes from.
    const std::string name = names[bad];
    cases.push_back({export_name, name, [fn, bad, handle_of, name](Engine& engine, const BadText& text) {
                       // Taking the text by reference is fine here: the lambda is used only during
                       // the call below.
                       auto make_bad = [&text]<typename U>() {
                         // The call helper instantiates this for every argument type, though it
                         // runs it only at the bad position. The other branch exists so that types
                         // without text compile too.
                         if constexpr (TextSample<U>::kHoldsText) {
                           return TextSample<U>::bad(text.bytes);
                         } else {
                           return Sample<U>::valid();
                         }
                       };
                       // Every other argument is valid, so the refusal can only concern the one
                       // holding the bad text.
                       auto [status, zero] = call_with_bad<kMethod, Result, T...>(engine, fn, handle_of, bad, make_bad);
                       expect_refused<Error>(status, name, text.reason);
                       EXPECT_TRUE(zero);
                     }});
  }
}

// Unlike the first set of macros, these also pass Error on, since it decides which refusal is
// expected.
#define VELKOR_CONSTRUCTOR_TEXT_CASES(object, name, Result, Error, ...)                                   \
  add_text_cases<false, Result, Error VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(   \
      cases, "constructor_" #object "_" #name,                                                             \
      {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)}, &bind_velkor_bind_fn_constructor_##object##_##name);
#define VELKOR_METHOD_TEXT_CASES(object, name, Result, Error, ...)                                        \
  add_text_cases<true, Result, Error VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(    \
      cases, "method_" #object "_" #name, {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)},  \
      &bind_velkor_bind_fn_method_##object##_##name, &object_handle_##object);
#define VELKOR_FUNCTION_TEXT_CASES(name, Result, Error, ...)                                              \
  add_text_cases<false, Result, Error VELKOR_FOR_EACH_ARG(VELKOR_ARG_TYPE __VA_OPT__(, ) __VA_ARGS__)>(   \
      cases, "func_" #name, {VELKOR_FOR_EACH_ARG(VELKOR_ARG_NAME __VA_OPT__(, ) __VA_ARGS__)},             \
      &bind_velkor_bind_fn_func_##name);

TEST(BadArgumentTable, EveryTextArgumentRefusesTextThatIsNotUtf8) {
  std::vector<TextCase> cases;
  VELKOR_EXPORTED_FUNCTIONS(VELKOR_CONSTRUCTOR_TEXT_CASES, VELKOR_METHOD_TEXT_CASES, VELKOR_FUNCTION_TEXT_CASES)
  ASSERT_GE(cases.size(), 150U);
  Engine engine;
  for (const TextCase& c : cases) {
    // Every text argument meets all seven bad texts, so 150 arguments already make 1050 calls, all
    // on one engine.
    for (const BadText& text : kBadTexts) {
      // The reason is part of the trace because the raw bytes would not print readably.
      SCOPED_TRACE(c.export_name + " / " + c.argument + " / " + text.reason);
      c.check(engine, text);
    }
  }
}

}  // namespace
}  // namespace velkor::ffi::table
