// The device's identity at the host boundary: its public key, signatures
// and assertions made with the identity key, invites, its derived address
// and a stand-alone signature check.
#include <array>
#include <string_view>

#include "ffi/api/mls_manager_access.h"
#include "mls/identity_keys.h"
#include "mls/invite.h"
#include "mls/discovery_record.h"
#include "mls/manager/mls_manager.h"
#include "platform/mls/tls_codec.h"
#include "sealed/canonical_payload.h"

namespace velkor::ffi {
namespace {

// The trailing space is part of the match, so eight bytes are compared: "MLS 1.0 X" matches and
// "MLS 1.01" does not.
constexpr std::string_view kLabelledContentPrefix = "MLS 1.0 ";

// The size test comes first because std::equal reads as many bytes from data as the prefix holds.
// Data shorter than the prefix, empty data included, is simply no match.
bool begins_with(ByteView data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The identity key also signs control frames, gateway proofs, invites,
// discovery records and MLS content; signing host bytes that look like one
// of those would hand the host a forgery of this device's own records.
bool claims_reserved_signing_domain(ByteView data) {
  // Matching is by leading bytes alone, so a new kind of record signed with the identity key needs
  // its tag in this list before the host is refused bytes that open with it.
  constexpr std::array<std::string_view, 5> kReservedTags{sealed::kControlTagV1, sealed::kControlTagV2,
                                                          sealed::kGatewayProofTag, mls::kInviteSigningTag,
                                                          mls::kDiscoverySigningTag};
  for (std::string_view tag : kReservedTags) {
    if (begins_with(data, tag)) return true;
  }
  // A labelled signature content opens with its label as a vector.
  platform::mls::TlsReader reader(data);
  // The varint is the label's length and is read only to step over it; its value is not compared.
  // The MLS label "MLS 1.0 FramedContentTBS" is 24 bytes long, so such content opens with 0x18 and
  // the prefix follows directly.
  reader.varint();
  return reader.ok() && begins_with(reader.remaining(), kLabelledContentPrefix);
}

std::expected<void, mls::MlsError> refuse_reserved_domain(ByteView data) {
  if (!claims_reserved_signing_domain(data)) return {};
  return std::unexpected(mls::MlsError::with_text(
      mls::MlsError::Kind::Signing,
      "Failed to sign data: the data begins with a signing domain reserved for this identity's own records"));
}

// The host gets the Mls kind and the display text; the finer kind of the MLS error survives only
// as far as that text shows it.
VelkorError as_host_mls_error(const mls::MlsError& error) {
  return VelkorError(VelkorError::Kind::Mls, error.display());
}

}  // namespace

std::expected<Bytes, VelkorError> VelkorApi::get_identity_public_key() {
  return with_mls_manager_reader([](const mls::MlsManager& manager) { return manager.identity_public_key(); });
}

std::expected<Bytes, VelkorError> VelkorApi::sign_data(ByteView data) {
  return with_mls_manager_reader([data](const mls::MlsManager& manager) -> std::expected<Bytes, mls::MlsError> {
    // The refusal has to come before the manager is asked, since a signature once returned to the
    // host cannot be taken back.
    if (auto allowed = refuse_reserved_domain(data); !allowed) return std::unexpected(std::move(allowed.error()));
    auto signature = manager.sign_data(data);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return Bytes(signature->begin(), signature->end());
  });
}

std::expected<Bytes, VelkorError> VelkorApi::identity_assertion(ByteView signed_data) {
  return with_mls_manager_reader(
      [signed_data](const mls::MlsManager& manager) -> std::expected<Bytes, mls::MlsError> {
        // An assertion also puts the identity key to host-chosen bytes, so it passes the same test
        // as sign_data.
        if (auto allowed = refuse_reserved_domain(signed_data); !allowed) {
          return std::unexpected(std::move(allowed.error()));
        }
        return manager.identity_assertion(signed_data);
      });
}

// The address, key and optional signature all come from one manager inside one reader call. The
// manager signs directly here, because the host-facing sign_data refuses bytes that open with the
// invite tag.
std::expected<std::string, VelkorError> VelkorApi::create_invite(std::optional<std::string_view> petname, bool sign) {
  return with_mls_manager_reader(
      [petname, sign](const mls::MlsManager& manager) -> std::expected<std::string, mls::MlsError> {
        auto public_key = manager.identity_public_key();
        if (!public_key) return std::unexpected(std::move(public_key.error()));
        // The address is computed from the key just read and not taken from the core, so the two
        // values in the invite belong together.
        auto address = mls::derive_address_from_key(*public_key);
        if (!address) return std::unexpected(std::move(address.error()));
        std::optional<Bytes> signature;
        if (sign) {
          // The payload takes the same address, key and petname that encode_invite gets below. A
          // change to one call must be made in the other, or the signature no longer covers what
          // the invite says.
          auto payload = mls::invite_signing_payload(*address, *public_key, petname);
          if (!payload) return std::unexpected(std::move(payload.error()));
          auto signed_payload = manager.sign_data(*payload);
          if (!signed_payload) return std::unexpected(std::move(signed_payload.error()));
          signature = Bytes(signed_payload->begin(), signed_payload->end());
        }
        // The view points into the local signature, which outlives this call. Without signing, the
        // encoder receives nullopt and not an empty signature.
        return mls::encode_invite(*address, *public_key, petname,
                                  signature ? std::optional<ByteView>(*signature) : std::nullopt);
      });
}

// Needs neither the manager nor a lock, so it works before MLS is initialised. Callers must check
// two things: an error means the check itself failed, while false is a completed check that
// rejected the signature.
std::expected<bool, VelkorError> VelkorApi::verify_signature(ByteView public_key, ByteView data, ByteView signature) {
  auto verified = mls::verify_ed25519_signature(public_key, data, signature);
  if (!verified) return std::unexpected(as_host_mls_error(verified.error()));
  return *verified;
}

std::optional<std::string> VelkorApi::local_address() {
  auto guard = lock_protocol_recovering();
  // Both reads happen under one protocol-lock hold, so the address cannot be replaced between the
  // test and the copy.
  if (!inner_->address_known()) return std::nullopt;
  return inner_->local_user_id();
}

}  // namespace velkor::ffi
