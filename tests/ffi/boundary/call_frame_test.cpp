// The call frame on every path: argument ownership, lifting in order, the
// failed-lift rule, text that is not UTF-8, declared errors, unexpected
// failures and the handle's one reference.
#include "ffi/boundary/call_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/base/internal_fault.h"
#include "platform/codec/hex.h"
#include "ffi/ffi_test_buffers.h"

namespace velkor::ffi {

// A value whose lift fails with a declared error instead of a reason.
struct Ticket {};

// The specialization sits outside the unnamed namespace because it must be declared in a namespace
// enclosing the primary template. Its read fails without consuming input and hands over an error
// already lowered with number 3, which the frame must pass on unchanged.
template <>
struct Codec<Ticket> {
  static constexpr void describe(SignatureHash& h) { h.feed("Ticket"); }
  static std::expected<Ticket, LiftError> read(BufferReader&) {
    return std::unexpected(LiftError{"", lower_declared_error(3, "Invalid configuration: ticket")});
  }
  // Nothing in these tests lowers a Ticket, so there is nothing to write.
  static void write(BufferWriter&, const Ticket&) {}
};

namespace {

using testing::make_buffer;
using testing::take_bytes;
using testing::take_text;
using testing::text_buffer;

// Lowering needs just these two methods: the number is written first, then the display text.
// Unlike ArgumentFault it has no factory for a bad argument.
struct TestError {
  std::int32_t wire_value() const { return 8; }
  std::string display() const { return "Invalid state: " + detail; }
  std::string detail;
};

// A declared error with a kind for a bad argument.
struct ArgumentFault {
  // No body in these tests calls this. The frame does, when text fails to lift and the export's
  // declared error offers it.
  static ArgumentFault invalid_argument(std::string detail) { return {std::move(detail)}; }
  std::int32_t wire_value() const { return 20; }
  std::string display() const { return "Invalid argument: " + detail; }
  std::string detail;
};

// The exported object: counts its calls and reports its destruction.
struct Gadget {
  // The counter is borrowed from the fixture, so a gadget must be destroyed before its test ends.
  explicit Gadget(int* destroyed) : destroyed(destroyed) {}
  ~Gadget() { ++*destroyed; }
  int* destroyed;
  int calls = 0;
};

// gtest creates a new fixture for each test, so destroyed_ starts at zero and counts only the
// gadgets of that test.
class CallFrame : public ::testing::Test {
 protected:
  // The new handle holds one reference. Passing it to a shell gives that reference away, whatever
  // the outcome of the call.
  void* make_gadget() { return HandleBox<Gadget>::make(&destroyed_); }
  // The status has to be preset like this because a successful call doesn't write to it; a code
  // left from an earlier call would look like a failure.
  static CallStatus fresh_status() { return CallStatus{0, kEmptyBuffer}; }
  int destroyed_ = 0;
};

// The shells under test, written the way the export table writes them.
std::int8_t toggle(void* handle, std::int8_t flag, ByteBuffer label, CallStatus* status) {
  // The frame lifts the Args in the order listed, then runs the body with the lifted values and
  // lowers the result. The names given to Arg are the ones that appear in failure messages.
  return call_method<Gadget, bool>(
      handle, status,
      [](Gadget& gadget, bool value, std::string text) {
        ++gadget.calls;
        return value && !text.empty();
      },
      Arg<bool>(flag, "flag"), Arg<std::string>(label, "label"));
}

ByteBuffer describe(void* handle, ByteBuffer levels, std::uint32_t scale, CallStatus* status) {
  return call_method<Gadget, std::string>(
      handle, status,
      [](Gadget& gadget, std::vector<std::uint8_t> values, std::uint32_t factor) {
        ++gadget.calls;
        // The result depends on both arguments, so a wrong element count or scale shows in the
        // text.
        return std::to_string(values.size() * factor);
      },
      Arg<std::vector<std::uint8_t>>(levels, "levels"), Arg<std::uint32_t>(scale, "scale"));
}

void refuse(void* handle, ByteBuffer reason, CallStatus* status) {
  call_method<Gadget, void>(
      handle, status,
      [](Gadget& gadget, std::string text) -> std::expected<void, TestError> {
        ++gadget.calls;
        return std::unexpected(TestError{text});
      },
      Arg<std::string>(reason, "reason"));
}

ByteBuffer fail_with(void* handle, std::int8_t which, CallStatus* status) {
  return call_method<Gadget, std::optional<std::uint8_t>>(
      handle, status,
      [](Gadget&, bool runtime) -> std::optional<std::uint8_t> {
        // Two kinds of failure: an exception that carries text, and a thrown int, which only a
        // catch-all handler can stop.
        if (runtime) throw InternalFault("assertion failed: index < len");
        throw 42;
      },
      Arg<bool>(which, "which"));
}

// One argument of each kind that carries text; Error is the declared error.
template <typename Error>
void annotate(void* handle, ByteBuffer title, ByteBuffer note, ByteBuffer tags, CallStatus* status) {
  // The body returns plain void and so can't name an error type, which is why Error is passed
  // explicitly. With Error set to void the export declares none.
  call_method<Gadget, void, Error>(
      handle, status,
      [](Gadget& gadget, std::string, std::optional<std::string>, std::vector<std::string>) { ++gadget.calls; },
      Arg<std::string>(title, "title"), Arg<std::optional<std::string>>(note, "note"),
      Arg<std::vector<std::string>>(tags, "tags"));
}

// The first argument comes before the ticket so that a value is already lifted when the ticket's
// lift fails.
void take_ticket(void* handle, ByteBuffer first, ByteBuffer ticket, CallStatus* status) {
  call_method<Gadget, void>(
      handle, status, [](Gadget& gadget, std::optional<std::uint8_t>, Ticket) { ++gadget.calls; },
      Arg<std::optional<std::uint8_t>>(first, "first"), Arg<Ticket>(ticket, "ticket"));
}

TEST_F(CallFrame, SuccessLowersTheResultAndLeavesThePresetStatusAlone) {
  void* gadget = make_gadget();
  // Each call uses up one reference. Taking an extra one first lets the gadget survive, so its
  // call count can be read later.
  HandleBox<Gadget>::add_ref(gadget);
  CallStatus status{0, kEmptyBuffer};
  EXPECT_EQ(toggle(gadget, 1, text_buffer("x"), &status), 1);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.error_buf.data, nullptr);

  HandleBox<Gadget>::add_ref(gadget);
  // The sequence starts with a big-endian count: 0, 0, 0, 3 announces three elements, the nines.
  // Three elements times a scale of 5 gives "15".
  EXPECT_EQ(take_text(describe(gadget, make_buffer({0, 0, 0, 3, 9, 9, 9}), 5, &status)), "15");
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(HandleBox<Gadget>::from(gadget).value().calls, 2);
  EXPECT_EQ(destroyed_, 0);
  // Both calls have returned their references, so this drops the one from make_gadget and destroys
  // the gadget.
  HandleBox<Gadget>::release(gadget);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CallFrame, FailedLiftReportsTheArgumentAndSkipsTheBody) {
  struct Case {
    const char* what;
    std::int8_t flag;
    // A function instead of a ready buffer, so the bytes are allocated only when a call will take
    // them over. The bad-flag row never calls it.
    ByteBuffer (*levels)();
    const char* message;
  };
  void* gadget = make_gadget();
  // The flag accepts 0 or 1, so 2 fails. {0, 0, 0, 1, 7, 0} announces one element, reads 7 and has
  // one byte left over. {0, 0, 0} ends before the four-byte count is complete.
  const Case cases[] = {
      {"bool byte 2", 2, [] { return make_buffer({0, 0, 0, 0}); },
       "Failed to convert arg 'flag':\nunexpected byte for Boolean"},
      {"sequence with a trailing byte", 1, [] { return make_buffer({0, 0, 0, 1, 7, 0}); },
       "Failed to convert arg 'levels':\njunk data left in buffer after lifting (count: 1)"},
      {"sequence cut short", 1, [] { return make_buffer({0, 0, 0}); },
       "Failed to convert arg 'levels':\nnot enough bytes remaining in buffer (3 < 4)"},
  };
  for (const Case& c : cases) {
    // A call that fails to lift still consumes its reference, so each round needs a new one.
    HandleBox<Gadget>::add_ref(gadget);
    CallStatus status = fresh_status();
    // The first argument is lifted first: a bad flag hides a bad sequence.
    if (c.flag != 1) {
      EXPECT_EQ(toggle(gadget, c.flag, text_buffer("ignored"), &status), 0) << c.what;
    } else {
      EXPECT_EQ(describe(gadget, c.levels(), 2, &status).data, nullptr) << c.what;
    }
    EXPECT_EQ(status.code, 2) << c.what;
    EXPECT_EQ(take_text(status.error_buf), c.message) << c.what;
  }
  // No body ran in any of the rounds.
  EXPECT_EQ(HandleBox<Gadget>::from(gadget).value().calls, 0);
  HandleBox<Gadget>::release(gadget);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CallFrame, TextThatIsNotUtf8IsAnInvalidArgumentWhereTheCallCanSaySo) {
  struct BadText {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  // The index is the byte offset at which the bad sequence starts: after "hi " it is 3. The length
  // covers the bytes that were valid so far, so F0 9F 98 followed by 41 reports 3. Text that
  // merely stops too early, like "ok" plus two bytes of a three-byte character, is reported as
  // incomplete. The letter A is written as \x41 because a plain A would be read as part of the hex
  // escape before it.
  const BadText texts[] = {
      {"not UTF-8 at all", "\xFF\xFE", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"modified UTF-8 surrogate pair (U+1F600)", "hi \xED\xA0\xBD\xED\xB8\x80",
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"encoded lone surrogate", "\xED\xB0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong two-byte NUL (modified UTF-8)", "a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong three-byte", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lone continuation byte", "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"sequence cut by an ASCII byte", "\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"truncated at the end", "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  // The optional and the list are encoded with their own layout first, while a plain string
  // argument travels as its bare bytes.
  auto lowered = [](const auto& value) { return make_buffer(lower_whole(value)); };
  const std::string fine = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // two- and four-byte characters
  void* gadget = make_gadget();
  for (const BadText& text : texts) {
    SCOPED_TRACE(text.what);
    // Each kind puts the bad text into one argument and valid text into the others, so the
    // reported name must be that of the failing one. In "tags" it is the second element, yet the
    // expected index is unchanged: it counts from the start of that string and not of the buffer.
    struct Kind {
      const char* name;
      std::string first, second;
      std::vector<std::string> third;
    };
    const Kind kinds[] = {
        {"title", text.bytes, fine, {fine}},
        {"note", fine, text.bytes, {fine}},
        {"tags", fine, fine, {fine, text.bytes}},
    };
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(kind.name);
      HandleBox<Gadget>::add_ref(gadget);
      CallStatus status = fresh_status();
      annotate<ArgumentFault>(gadget, text_buffer(kind.first), lowered(std::optional<std::string>(kind.second)),
                              lowered(kind.third), &status);
      // Code 1 means a declared error, here number 20 with the argument's name and the decoder's
      // reason in the text.
      EXPECT_EQ(status.code, 1);
      EXPECT_EQ(take_bytes(status.error_buf),
                lower_declared_error(20, "Invalid argument: " + std::string(kind.name) + " is not valid UTF-8: " +
                                             text.reason));

      // Without a declared error to carry it, the failed-lift rule.
      HandleBox<Gadget>::add_ref(gadget);
      status = fresh_status();
      // The same inputs with no declared error fall back to code 2 and a plain message.
      annotate<void>(gadget, text_buffer(kind.first), lowered(std::optional<std::string>(kind.second)),
                     lowered(kind.third), &status);
      EXPECT_EQ(status.code, 2);
      EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg '" + std::string(kind.name) + "':\n" + text.reason);
    }
  }
  EXPECT_EQ(HandleBox<Gadget>::from(gadget).value().calls, 0);

  CallStatus status = fresh_status();
  // Empty strings are valid text. No reference is added this time, so the call gives away the last
  // one and the gadget is destroyed.
  annotate<ArgumentFault>(gadget, text_buffer(fine), lowered(std::optional<std::string>("")),
                          lowered(std::vector<std::string>{"", fine}), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(destroyed_, 1);
}

// An object whose destruction reaches its own handle again, as host code
// called while an engine is released does.
struct SelfReaching {
  // Runs while the last reference is being dropped. Adding a reference must fail, the handle must
  // report that it is being released, and the extra release must not start a second destruction.
  ~SelfReaching() {
    *revived = HandleBox<SelfReaching>::add_ref(*self);
    *releasing = HandleBox<SelfReaching>::releasing(*self);
    HandleBox<SelfReaching>::release(*self);
    ++*destroyed;
  }
  // Points at the test's variable because the handle's value isn't known until make returns; the
  // destructor reads it much later.
  void** self;
  bool* revived;
  bool* releasing;
  int* destroyed;
};

TEST_F(CallFrame, AHandleBeingReleasedIsNeverRevivedNorReleasedAgain) {
  void* handle = nullptr;
  // Both flags start as the opposite of what is expected, so the test passes only if the
  // destructor really wrote them.
  bool revived = true;
  bool releasing = false;
  handle = HandleBox<SelfReaching>::make(&handle, &revived, &releasing, &destroyed_);
  EXPECT_FALSE(HandleBox<SelfReaching>::releasing(handle));
  HandleBox<SelfReaching>::release(handle);
  EXPECT_FALSE(revived);
  EXPECT_TRUE(releasing);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CallFrame, AHandleWhoseOnlyReferenceIsPassedDiesWithTheCall) {
  CallStatus status = fresh_status();
  // The flag byte 2 stops the call before the body, yet the gadget must go: the frame owns the
  // reference as soon as it is passed.
  toggle(make_gadget(), 2, text_buffer("a"), &status);  // failed lift
  EXPECT_EQ(destroyed_, 1);
  buffer_free(status.error_buf);
  toggle(make_gadget(), 1, text_buffer("a"), &status);  // success
  EXPECT_EQ(destroyed_, 2);
}

// A body refused before it could return anything raises its declared
// error: an export that declares one reports it with code 1, any other
// export reports its text with code 2.
std::int8_t raise_in(void* handle, std::int8_t declared, CallStatus* status) {
  if (declared == 1) {
    // The body returns nothing itself and throws instead. Since its return type names TestError,
    // the frame can report the raised error as the declared one.
    call_method<Gadget, void>(
        handle, status,
        [](Gadget&, bool) -> std::expected<void, TestError> { throw RaisedError(TestError{"called back"}); },
        Arg<bool>(declared, "declared"));
    return 0;
  }
  // A plain bool return declares no error, so only the text of the raised error can be passed on.
  return call_method<Gadget, bool>(
      handle, status, [](Gadget&, bool) -> bool { throw RaisedError(TestError{"called back"}); },
      Arg<bool>(declared, "declared"));
}

TEST_F(CallFrame, RaisedErrorIsTheDeclaredErrorOrItsTextWithCodeTwo) {
  CallStatus status = fresh_status();
  raise_in(make_gadget(), 1, &status);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(take_bytes(status.error_buf), lower_declared_error(8, "Invalid state: called back"));

  status = fresh_status();
  EXPECT_EQ(raise_in(make_gadget(), 0, &status), 0);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Invalid state: called back");
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(CallFrame, DeclaredErrorIsLoweredWithCodeOne) {
  CallStatus status = fresh_status();
  refuse(make_gadget(), text_buffer("busy"), &status);
  EXPECT_EQ(status.code, 1);
  // Two big-endian 32-bit numbers come before the text: 8 is TestError's wire value, and hex 13 is
  // 19, the length of "Invalid state: busy" (15 for the prefix, 4 for the detail).
  EXPECT_EQ(platform::codec::hex_encode(take_bytes(status.error_buf)),
            "00000008" "00000013" + platform::codec::hex_encode(as_bytes("Invalid state: busy")));
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CallFrame, LiftFailureCarryingADeclaredErrorReportsThatError) {
  CallStatus status = fresh_status();
  // The single 0 byte is an absent optional and lifts without trouble. The ticket's bytes don't
  // matter, as its read fails before looking at them.
  take_ticket(make_gadget(), make_buffer({0}), make_buffer({1, 2}), &status);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(take_bytes(status.error_buf), lower_declared_error(3, "Invalid configuration: ticket"));
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CallFrame, UnexpectedFailuresBecomeCodeTwoAndTheLibraryStaysUsable) {
  CallStatus status = fresh_status();
  ByteBuffer result = fail_with(make_gadget(), 1, &status);
  // On failure the returned buffer is empty, so the host has only the error buffer to free.
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(result.len, 0U);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "assertion failed: index < len");

  status = fresh_status();
  fail_with(make_gadget(), 0, &status);
  EXPECT_EQ(status.code, 2);
  // A thrown int has no text to take, so a fixed message stands in for it.
  EXPECT_EQ(take_text(status.error_buf), "Unknown panic!");
  EXPECT_EQ(destroyed_, 2);

  status = fresh_status();
  // A fresh gadget and an ordinary call show that the earlier failures left nothing behind that
  // blocks later ones.
  EXPECT_EQ(toggle(make_gadget(), 1, text_buffer("still fine"), &status), 1);
  EXPECT_EQ(status.code, 0);
}

TEST_F(CallFrame, MalformedArgumentBufferAndNullHandleAreUnexpectedFailures) {
  std::uint8_t byte = 0;
  CallStatus status = fresh_status();
  // Capacity 1 with length 5 is refused before the bytes are read, and the stack byte must not be
  // freed. The handle's reference is still dropped.
  toggle(make_gadget(), 1, ByteBuffer{1, 5, &byte}, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "ByteBuffer length exceeds capacity (5 > 1)");
  EXPECT_EQ(destroyed_, 1);

  status = fresh_status();
  // The argument buffer is still released (LeakSanitizer watches).
  EXPECT_EQ(toggle(nullptr, 1, text_buffer("leaks if kept"), &status), 0);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "null object handle");
}

TEST_F(CallFrame, ConstructorShapeReturnsAHandleOrNull) {
  auto construct = [this](std::int8_t ok, CallStatus* status) {
    // A constructor has no object to call on, so it uses call_function. NewHandle marks the
    // returned pointer as a handle whose single reference passes to the caller, which is why one
    // release destroys the gadget. On failure the caller gets null and a code.
    return call_function<NewHandle>(
        status,
        [this](bool succeed) -> std::expected<NewHandle, TestError> {
          if (!succeed) return std::unexpected(TestError{"no"});
          return NewHandle{make_gadget()};
        },
        Arg<bool>(ok, "ok"));
  };
  CallStatus status = fresh_status();
  void* handle = construct(1, &status);
  ASSERT_NE(handle, nullptr);
  HandleBox<Gadget>::release(handle);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(construct(0, &status), nullptr);
  EXPECT_EQ(status.code, 1);
  buffer_free(status.error_buf);
}

// Key material crosses as a byte string; the argument's buffer is wiped
// before it goes back to the allocator, and the lifted copy wipes itself.
TEST(KeyArgument, LiftsAsBytesAndItsBufferCanBeWiped) {
  // A count of 3 in four bytes followed by the key bytes 7, 8, 9, which makes the total of 7
  // passed as length.
  const std::uint8_t wire[] = {0, 0, 0, 3, 7, 8, 9};
  Arg<platform::crypto::SecretBytes> key(buffer_from_foreign({7, wire}), "store_key");
  auto lifted = key.lift();
  ASSERT_TRUE(lifted.has_value());
  EXPECT_EQ(Bytes(lifted->view().begin(), lifted->view().end()), (Bytes{7, 8, 9}));

  OwnedBuffer owned(buffer_from_foreign({7, wire}));
  owned.wipe();
  // The parentheses matter: this is seven zero bytes, not the two values 7 and 0. Wiping keeps the
  // length and also clears the count in front of the key.
  EXPECT_EQ(Bytes(owned.view().begin(), owned.view().end()), Bytes(7, 0));

  // Both types feed the same description into the signature hash, so an export can switch an
  // argument from Bytes to SecretBytes without changing its checksum.
  SignatureHash as_secret;
  SignatureHash as_bytes;
  Codec<platform::crypto::SecretBytes>::describe(as_secret);
  Codec<Bytes>::describe(as_bytes);
  EXPECT_EQ(as_secret.checksum(), as_bytes.checksum());
}

}  // namespace
}  // namespace velkor::ffi
