// The exported functions of the table, one shell each: the C signature from
// the entry's argument types, the frame of call_frame.h, and the body named
// after the entry.
#include <utility>

#include "ffi/boundary/call_frame.h"
#include "ffi/export/callback_reentry.h"
#include "ffi/export/export_table.h"
#include "ffi/export/datastore_bodies.h"
#include "ffi/export/function_bodies.h"
#include "ffi/export/meshservices_bodies.h"
#include "ffi/export/velkor_bodies.h"
#include "velkor/velkor.h"

namespace velkor::ffi::table {

// The call status is `call_status`: an argument may be named `status`.
#define VELKOR_SHELL_PARAM(Type, arg) ::velkor::ffi::CType<Type> arg,
// The comma comes first here, while VELKOR_SHELL_PARAM puts it last. The slots follow the lambda
// in the argument list, so an entry without arguments leaves no stray comma, and the parameters
// precede `call_status`, which always ends the signature. `#arg` turns the name into text: for
// (std::string, space) the frame receives the raw value of `space` together with "space".
#define VELKOR_SHELL_SLOT(Type, arg) , ::velkor::ffi::Arg<Type>(arg, #arg)

// For the entry (datastore, new, NewHandle, NoError, (VelkorHandleArg, protocol)) this defines
// bind_velkor_bind_fn_constructor_datastore_new, taking `protocol` and `call_status` and calling
// bodies::datastore_new. The keyword `new` works as an entry name only because it is always pasted
// onto the object name. The lambda captures nothing: the body sees the values the frame passes in,
// not the raw C arguments.
#define VELKOR_CONSTRUCTOR_SHELL(object, name, Result, Error, ...)                                                    \
  extern "C" VELKOR_EXPORT ::velkor::ffi::CReturn<Result> bind_velkor_bind_fn_constructor_##object##_##name(          \
      VELKOR_FOR_EACH_ARG(VELKOR_SHELL_PARAM __VA_OPT__(, ) __VA_ARGS__) CallStatus * call_status) {                  \
    return ::velkor::ffi::call_function<Result, Error>(                                                               \
        call_status,                                                                                                  \
        [](auto&&... values) {                                                                                        \
          return ::velkor::ffi::bodies::object##_##name(std::forward<decltype(values)>(values)...);                   \
        } VELKOR_FOR_EACH_ARG(VELKOR_SHELL_SLOT __VA_OPT__(, ) __VA_ARGS__));                                         \
  }

// The handle is always the first C parameter, so no argument in the table may be called `handle`
// or `call_status`. The lambda captures the handle because the frame passes in only the content,
// while the callback check needs the handle box. That check runs before the api is fetched and
// before the body, so a refused call touches neither. `auto&&` accepts an api returned by
// reference or by value and keeps a temporary alive until the body returns. The object token must
// also name a type in `objects` with a Content type and an api function.
#define VELKOR_METHOD_SHELL(object, name, Result, Error, ...)                                                         \
  extern "C" VELKOR_EXPORT ::velkor::ffi::CReturn<Result> bind_velkor_bind_fn_method_##object##_##name(               \
      void* handle, VELKOR_FOR_EACH_ARG(VELKOR_SHELL_PARAM __VA_OPT__(, ) __VA_ARGS__) CallStatus * call_status) {    \
    using Object = ::velkor::ffi::table::objects::object;                                                             \
    return ::velkor::ffi::call_method<Object::Content, Result, Error>(                                                \
        handle, call_status,                                                                                          \
        [handle](Object::Content& self, auto&&... values) {                                                           \
          ::velkor::ffi::refuse_call_from_callback(::velkor::ffi::HandleBox<Object::Content>::releasing(handle),       \
                                                   #name);                                                            \
          auto&& api = Object::api(self);                                                                             \
          return ::velkor::ffi::bodies::object##_##name(api, std::forward<decltype(values)>(values)...);              \
        } VELKOR_FOR_EACH_ARG(VELKOR_SHELL_SLOT __VA_OPT__(, ) __VA_ARGS__));                                         \
  }

// A free function has neither handle nor callback check, and its body carries the bare entry name
// without an object prefix: derive_address becomes bind_velkor_bind_fn_func_derive_address and
// calls bodies::derive_address. An object's bodies live in the same namespace, so a free function
// should not take a name of the form object_method.
#define VELKOR_FUNCTION_SHELL(name, Result, Error, ...)                                                               \
  extern "C" VELKOR_EXPORT ::velkor::ffi::CReturn<Result> bind_velkor_bind_fn_func_##name(                            \
      VELKOR_FOR_EACH_ARG(VELKOR_SHELL_PARAM __VA_OPT__(, ) __VA_ARGS__) CallStatus * call_status) {                  \
    return ::velkor::ffi::call_function<Result, Error>(                                                               \
        call_status,                                                                                                  \
        [](auto&&... values) { return ::velkor::ffi::bodies::name(std::forward<decltype(values)>(values)...); }       \
            VELKOR_FOR_EACH_ARG(VELKOR_SHELL_SLOT __VA_OPT__(, ) __VA_ARGS__));                                       \
  }

// Defines one function per table entry. A new entry needs a body of the matching name declared in
// one of the included headers, or this line fails to compile. The symbols have C linkage, so the
// surrounding namespace is not part of their names and two entries that paste to the same name
// clash. No semicolon follows because each shell ends with its function's closing brace.
VELKOR_EXPORTED_FUNCTIONS(VELKOR_CONSTRUCTOR_SHELL, VELKOR_METHOD_SHELL, VELKOR_FUNCTION_SHELL)

}  // namespace velkor::ffi::table
