// The MeshServices exports through libvelkor.so: the service-id rules
// before the lock, the failed lifts of capabilities and service_id,
// registration round trips, discovery with no neighbour, request and
// response limits, and a handle that outlives its Velkor handle.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "export_fixture.h"

namespace velkor::ffi::testing {
namespace {

// Adds no length prefix: a plain string argument is the whole buffer.
ByteBuffer utf8(std::string_view value) { return library_buffer(as_bytes(value)); }

// Each call makes a new handle on the same engine. Callers either pass it straight to one method,
// which uses it up, or keep it and pass clones.
MeshServicesHandle mesh_of(Engine& engine) {
  CallStatus status = fresh_status();
  MeshServicesHandle mesh = bind_velkor_bind_fn_constructor_meshservices_new(engine.call(), &status);
  EXPECT_EQ(status.code, 0);
  return mesh;
}

// Registers through a fresh handle; "ok" or the declared error's message.
std::string register_id(Engine& engine, const std::string& id) {
  // The status is local, so a refused id does not disturb the caller's own checks.
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_meshservices_register_service(mesh_of(engine), utf8(id), utf8("1.0"),
                                                           lowered(std::map<std::string, std::string>{{"k", "v"}}),
                                                           &status);
  if (status.code == 0) return "ok";
  // Codes other than 1 carry no WireError, so they are returned as a number that matches none of
  // the expected texts.
  return status.code == 1 ? take_error(status.error_buf).message : "status " + std::to_string(status.code);
}

// Covers both sides of each limit. Expected texts are compared in full because a host may show
// them as they are.
TEST(MeshServicesExports, ServiceIdRules) {
  Engine engine;
  const std::string prefix = "Invalid configuration: Invalid service ID: ";
  EXPECT_EQ(register_id(engine, "__ping"), prefix + "service ID cannot start with '__' (reserved for protocol internals)");
  // A single underscore passes, since the reserved prefix needs two.
  EXPECT_EQ(register_id(engine, "_"), "ok");
  // 256 characters is the last accepted length, and 257 on the next line is the first refused.
  EXPECT_EQ(register_id(engine, std::string(256, 's')), "ok");
  EXPECT_EQ(register_id(engine, std::string(257, 's')), prefix + "service ID exceeds maximum length of 256");
  // Blank and empty ids are separate cases with their own messages.
  EXPECT_EQ(register_id(engine, "   "), prefix + "service ID cannot be whitespace-only");
  EXPECT_EQ(register_id(engine, ""), prefix + "service ID cannot be empty");
}

TEST(MeshServicesExports, RegistrationsAndFailedLifts) {
  Engine engine;
  CallStatus status = fresh_status();
  // Removing an id that was never registered answers 0 and is not an error.
  EXPECT_EQ(bind_velkor_bind_fn_method_meshservices_unregister_service(mesh_of(engine), utf8("echo"), &status), 0);
  ASSERT_EQ(register_id(engine, "echo"), "ok");
  // This handle is not the one that registered "echo", yet it finds it: registrations belong to
  // the engine and not to a handle. The repeat on the next line then answers 0.
  EXPECT_EQ(bind_velkor_bind_fn_method_meshservices_unregister_service(mesh_of(engine), utf8("echo"), &status), 1);
  EXPECT_EQ(bind_velkor_bind_fn_method_meshservices_unregister_service(mesh_of(engine), utf8("echo"), &status), 0);
  EXPECT_EQ(status.code, 0);

  // A map whose count says 1 but which holds two pairs.
  Bytes two_pairs = lower_whole(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
  // The count is a four-byte big-endian integer, so index 3 is its low byte. Changing 2 to 1 makes
  // the lift stop after one pair and find the second left over.
  two_pairs[3] = 1;
  bind_velkor_bind_fn_method_meshservices_register_service(mesh_of(engine), utf8("x"), utf8("1"),
                                                           library_buffer(two_pairs), &status);
  ASSERT_EQ(status.code, 2);
  // The number of leftover bytes is not checked, only the argument's name and the kind of error.
  EXPECT_TRUE(take_text(status.error_buf).starts_with("Failed to convert arg 'capabilities':\njunk data left in buffer"));
  status = fresh_status();
  // A lone byte 2 is neither the absent nor the present tag.
  bind_velkor_bind_fn_method_meshservices_discover_services(mesh_of(engine), library_buffer(Bytes{2}), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'service_id':\nunexpected tag byte for Option");

  status = fresh_status();
  // An absent service id is valid, and even with no neighbour the call returns a query id.
  const std::string query = take_text(bind_velkor_bind_fn_method_meshservices_discover_services(
      mesh_of(engine), lowered(std::optional<std::string>()), &status));
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(query.size(), 36U);
}

TEST(MeshServicesExports, RequestAndResponseLimits) {
  Engine engine;
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_start(engine.call(), &status);
  ASSERT_EQ(status.code, 0);
  // One handle serves the whole test. Each call gets a clone, because the call uses up the handle
  // it is given.
  MeshServicesHandle mesh = mesh_of(engine);
  // Sends a body of the given size and returns the request id, or the declared error's message on
  // failure. It has its own status, so a refusal does not leak into the outer one.
  auto request = [&](std::size_t body_size) {
    CallStatus call = fresh_status();
    std::string id = take_text(bind_velkor_bind_fn_method_meshservices_send_service_request(
        bind_velkor_bind_fn_clone_meshservices(mesh, &call), utf8("bob"), utf8("echo"), utf8("get"),
        utf8(std::string(body_size, 'b')), &call));
    return call.code == 0 ? id : take_error(call.error_buf).message;
  };
  // 65536 bytes is the largest accepted body, and one more is refused below.
  EXPECT_EQ(request(65536).size(), 36U);
  const std::string refused = request(65537);
  // The beginning and the end are checked separately, which leaves the wording between them open.
  EXPECT_TRUE(refused.starts_with("Service error: ")) << refused;
  EXPECT_TRUE(refused.ends_with("request body size 65537 exceeds maximum 65536")) << refused;
  // The empty recipient is the only bad argument; the body is far below the limit.
  bind_velkor_bind_fn_method_meshservices_send_service_request(
      bind_velkor_bind_fn_clone_meshservices(mesh, &status), utf8(""), utf8("echo"), utf8("get"), utf8("b"), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_TRUE(take_error(status.error_buf).message.starts_with("Invalid argument: Invalid recipient user ID: "));
  status = fresh_status();
  // Status words are case-sensitive: "OK" is refused while "ok" succeeds below.
  bind_velkor_bind_fn_method_meshservices_respond_to_service_request(
      bind_velkor_bind_fn_clone_meshservices(mesh, &status), utf8("r1"), utf8("bob"), utf8("echo"), utf8("OK"),
      utf8("b"), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(take_error(status.error_buf).message,
            "Service error: invalid status: OK (expected one of: ok, not_found, error)");
  status = fresh_status();
  // A response may carry the full 65536 bytes too. No request "r1" was received here, so answering
  // does not depend on a known request.
  const std::string message_id = take_text(bind_velkor_bind_fn_method_meshservices_respond_to_service_request(
      bind_velkor_bind_fn_clone_meshservices(mesh, &status), utf8("r1"), utf8("bob"), utf8("echo"), utf8("ok"),
      utf8(std::string(65536, 'b')), &status));
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(message_id.size(), 36U);
  // Releases the original handle; the calls above consumed only its clones.
  bind_velkor_bind_fn_free_meshservices(mesh, &status);
}

// The inner block destroys the engine while the services handle is kept. The handle must hold what
// it needs by itself, so cloning it and calling a method still work afterwards.
TEST(MeshServicesExports, AHandleOutlivesItsVelkorHandle) {
  MeshServicesHandle mesh;
  {
    Engine engine;
    mesh = mesh_of(engine);
  }
  CallStatus status = fresh_status();
  // The answer 0 means "not registered", and the code 0 below shows that it came from a normal
  // call and not from a failed one.
  ASSERT_EQ(bind_velkor_bind_fn_method_meshservices_unregister_service(
                bind_velkor_bind_fn_clone_meshservices(mesh, &status), utf8("none"), &status),
            0);
  EXPECT_EQ(status.code, 0);
  bind_velkor_bind_fn_free_meshservices(mesh, &status);
}

}  // namespace
}  // namespace velkor::ffi::testing
