// One checksum export per table entry and per callback-interface method;
// each returns a constant computed when the library is built.
#include <cstdint>

#include "ffi/export/export_table.h"
#include "ffi/export/signature.h"
#include "velkor/velkor.h"

namespace velkor::ffi::table {

// Defines one exported function. The static constexpr variable forces the checksum to be computed
// during compilation, so a call only returns a number. extern "C" keeps the symbol unmangled
// despite the enclosing namespace, and __VA_OPT__ drops the comma when an entry has no arguments.
#define VELKOR_CHECKSUM_EXPORT(symbol, kind, owner, name, Result, Error, ...)                                 \
  extern "C" VELKOR_EXPORT std::uint16_t symbol() {                                                          \
    static constexpr std::uint16_t kChecksum =                                                               \
        VELKOR_ENTRY_CHECKSUM(kind, owner, name, Result, Error __VA_OPT__(, ) __VA_ARGS__);                   \
    return kChecksum;                                                                                        \
  }

// The symbol is pasted from the object and the name, so renaming either in the table changes the
// exported symbol as well.
#define VELKOR_CONSTRUCTOR_CHECKSUM(object, name, Result, Error, ...)                                        \
  VELKOR_CHECKSUM_EXPORT(bind_velkor_bind_checksum_constructor_##object##_##name, constructor, object, name, \
                         Result, Error __VA_OPT__(, ) __VA_ARGS__)
#define VELKOR_METHOD_CHECKSUM(object, name, Result, Error, ...)                                              \
  VELKOR_CHECKSUM_EXPORT(bind_velkor_bind_checksum_method_##object##_##name, method, object, name, Result,     \
                         Error __VA_OPT__(, ) __VA_ARGS__)
// Callback methods use the same method prefix and kind as object methods. Interface EventCallback
// with name on_event gives bind_velkor_bind_checksum_method_EventCallback_on_event, so an
// interface and an object must not share both names.
#define VELKOR_CALLBACK_CHECKSUM(interface, name, Result, Error, ...)                                        \
  VELKOR_CHECKSUM_EXPORT(bind_velkor_bind_checksum_method_##interface##_##name, method, interface, name,      \
                         Result, Error __VA_OPT__(, ) __VA_ARGS__)

// A free function has no owner to paste or to checksum, hence its own body and its own checksum
// macro.
#define VELKOR_FUNCTION_CHECKSUM(name, Result, Error, ...)                                                   \
  extern "C" VELKOR_EXPORT std::uint16_t bind_velkor_bind_checksum_func_##name() {                            \
    static constexpr std::uint16_t kChecksum =                                                               \
        VELKOR_FUNCTION_ENTRY_CHECKSUM(name, Result, Error __VA_OPT__(, ) __VA_ARGS__);                       \
    return kChecksum;                                                                                        \
  }

// The two lists call the macros above once per entry, so a new entry gets its export without an
// edit here.
VELKOR_EXPORTED_FUNCTIONS(VELKOR_CONSTRUCTOR_CHECKSUM, VELKOR_METHOD_CHECKSUM, VELKOR_FUNCTION_CHECKSUM)
VELKOR_CALLBACK_METHODS(VELKOR_CALLBACK_CHECKSUM)

}  // namespace velkor::ffi::table
