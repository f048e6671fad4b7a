// What each exported object's handle holds, by the object's name in the
// export table, and the host-API object a method's body works on. A
// DataStore holds the Velkor handle's reference its constructor took over
// (so the engine lives as long as either handle); the shared-engine
// objects all hold that same content, so one constructor makes any of them.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ffi/api/datastore_api.h"
#include "ffi/api/mesh_services_api.h"
#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_api.h"
#include "ffi/api/velkor_error.h"
#include "ffi/boundary/call_frame.h"
#include "ffi/boundary/declared_error.h"
#include "ffi/boundary/object_handle.h"
#include "ffi/boundary/signature_hash.h"
#include "ffi/boundary/value_codec.h"

namespace velkor::ffi {

// What a Velkor handle holds.
using VelkorObject = std::shared_ptr<VelkorApi>;

// A Velkor handle passed to a constructor: its one reference moves into
// the object being made, or is released when the call fails.
struct VelkorHandleArg {
  HandleRef<VelkorObject> engine;
};

// The content of a handle that shares an engine.
using EngineShare = HandleRef<VelkorObject>;

template <>
struct Codec<VelkorHandleArg> {
  static constexpr void describe(SignatureHash& h) {
    h.feed("object");
    h.feed("Velkor");
  }
};

template <>
struct Crossing<VelkorHandleArg> {
  using CType = void*;
  // An engine being released cannot be kept alive by a new object. From
  // inside any engine's callback no constructor takes an engine, as no
  // method may (with_storage waits for the engine's lock); the reference
  // passed is released as a refused method call releases its handle.
  static std::expected<VelkorHandleArg, LiftError> lift(void* raw) {
    const bool releasing = HandleBox<VelkorObject>::releasing(raw);
    if (releasing || ProtocolLock::any_held_by_current_thread()) {
      if (!releasing) HandleBox<VelkorObject>::release(raw);
      const VelkorError refusal = VelkorError::invalid_state(std::string(kCalledFromCallbackText));
      return std::unexpected(LiftError{refusal.display(), lower_declared_error(refusal)});
    }
    return VelkorHandleArg{EngineShare(raw)};
  }
};

}  // namespace velkor::ffi

namespace velkor::ffi::table::objects {

struct velkor {
  using Content = VelkorObject;
  static VelkorApi& api(Content& self) { return *self; }
};

struct datastore {
  using Content = EngineShare;
  static DataStoreApi api(Content& self) { return DataStoreApi(*self); }
};

struct meshservices {
  using Content = EngineShare;
  static MeshServicesApi api(Content& self) { return MeshServicesApi(*self); }
};

}  // namespace velkor::ffi::table::objects
