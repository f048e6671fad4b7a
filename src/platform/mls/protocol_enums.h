// The numeric registries and enumerations of RFC 9420 (versions, cipher
// suites, wire formats, content, sender, proposal, credential, extension
// and PSK types). Open registries keep any received value. Plain constants.
#pragma once

#include <cstdint>

namespace velkor::platform::mls {

enum class ProtocolVersion : std::uint16_t { Reserved = 0, Mls10 = 1 };

enum class CipherSuite : std::uint16_t {
  // The only suite this implementation speaks.
  Mls128Dhkemx25519Aes128gcmSha256Ed25519 = 0x0001,
};
inline constexpr CipherSuite kCipherSuite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;

enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };

enum class ExtensionType : std::uint16_t {
  ApplicationId = 1,
  RatchetTree = 2,
  RequiredCapabilities = 3,
  ExternalPub = 4,
  ExternalSenders = 5,
  // A key package that may be used more than once (registered outside RFC 9420).
  LastResort = 0x000A,
};

enum class ProposalType : std::uint16_t {
  Add = 1,
  Update = 2,
  Remove = 3,
  Psk = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};

enum class CredentialType : std::uint16_t { Basic = 1, X509 = 2 };

enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

enum class NodeType : std::uint8_t { Leaf = 1, Parent = 2 };

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };

enum class ResumptionPskUsage : std::uint8_t { Application = 1, ReInit = 2, Branch = 3 };

enum class ProposalOrRefType : std::uint8_t { Proposal = 1, Reference = 2 };

}  // namespace velkor::platform::mls
