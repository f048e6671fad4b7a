/*
 * Puts four engine-free host calls on top of the storage conformance run and the MLS identity
 * helpers. The three identity calls share one path: call the mls function, return early with its
 * error converted, or else hand the value on in the type the host expects.
 */
#include "ffi/export/function_bodies.h"

#include "core/peer_address.h"
#include "ffi/callbacks/host_storage.h"
#include "mls/identity_assertion.h"
#include "mls/identity_keys.h"
#include "mls/invite.h"
#include "protocol/storage/storage_conformance.h"

namespace velkor::ffi::bodies {
namespace {

// Only the display text survives the conversion, so beyond the Mls kind the message is all a
// caller has to tell failures apart.
VelkorError free_function_mls_error(const mls::MlsError& error) {
  return VelkorError(VelkorError::Kind::Mls, error.display());
}

}  // namespace

std::string run_storage_conformance(StateStorageProviderArg storage) {
  // The adapter takes the moved proxy and lives only as long as this call; the report string is
  // what outlasts it.
  HostStateStorage adapter(std::move(storage.proxy));
  return protocol::run_storage_conformance(adapter);
}


std::expected<std::string, VelkorError> derive_address(Bytes public_key) {
  auto address = mls::derive_address(public_key);
  if (!address) return std::unexpected(free_function_mls_error(address.error()));
  return std::move(*address);
}

std::expected<ParsedInvite, VelkorError> parse_invite(std::string invite) {
  auto parsed = mls::parse_invite(invite);
  if (!parsed) return std::unexpected(free_function_mls_error(parsed.error()));
  return ParsedInvite{.address = std::move(parsed->address),
                      .public_key = std::move(parsed->public_key),
                      .petname = std::move(parsed->petname)};
}

std::expected<std::string, VelkorError> verify_identity_assertion(Bytes assertion) {
  auto address = mls::verify_identity_assertion(assertion);
  if (!address) return std::unexpected(free_function_mls_error(address.error()));
  // The verified address still has to be encoded to text here, whereas derive_address already gets
  // a string.
  return core::encode_address(*address);
}

}  // namespace velkor::ffi::bodies
