// HPKE single-shot seal/open and PrivateMessage protect/unprotect of a
// 1 KiB application message (ciphersuite 1).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/mls/hpke.h"
#include "platform/mls/message_protection.h"

namespace velkor::platform::mls {
namespace {

// HPKE mixes the info into the key schedule, so opening works only with the same bytes that were
// used for sealing.
const Bytes kInfo = {'i', 'n', 'f', 'o'};

void BM_HpkeSealBase(benchmark::State& state) {
  HpkeKeyPair receiver = hpke_generate_key_pair(crypto::system_random());
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    // Each seal generates a fresh ephemeral key pair, and that cost is part of the timed call.
    auto sealed = hpke_seal_base(receiver.public_key, kInfo, {}, plaintext, crypto::system_random());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_HpkeSealBase)->Arg(32)->Arg(1024);

void BM_HpkeOpenBase(benchmark::State& state) {
  HpkeKeyPair receiver = hpke_generate_key_pair(crypto::system_random());
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  // Sealed once before the loop. Single-shot opening keeps no state, so the same ciphertext can be
  // opened in each iteration.
  HpkeSealed sealed = hpke_seal_base(receiver.public_key, kInfo, {}, plaintext, crypto::system_random()).value();
  for (auto _ : state) {
    // HPKE binds the receiver's public key into the shared secret. Given only the private key, the
    // call has to derive the public one first, which is the extra work compared with
    // BM_HpkeOpenBaseKnownPublicKey.
    auto opened = hpke_open_base(sealed.enc, receiver.private_key.view(), kInfo, {}, sealed.ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeOpenBase)->Arg(32)->Arg(1024);

// As the group operations open: the receiver's public key is at hand.
void BM_HpkeOpenBaseKnownPublicKey(benchmark::State& state) {
  HpkeKeyPair receiver = hpke_generate_key_pair(crypto::system_random());
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  HpkeSealed sealed = hpke_seal_base(receiver.public_key, kInfo, {}, plaintext, crypto::system_random()).value();
  for (auto _ : state) {
    auto opened =
        hpke_open_base(sealed.enc, receiver.private_key.view(), receiver.public_key, kInfo, {}, sealed.ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeOpenBaseKnownPublicKey)->Arg(32)->Arg(1024);

// Holds just the fixed secrets and context that message protection needs, with no tree or stored
// state behind them. Including platform/mls/group.h in this file would make the plain name Group
// ambiguous.
struct Group {
  Bytes encryption_secret = Bytes(32, 0x11);
  Bytes sender_data_secret = Bytes(32, 0x22);
  Bytes signature_key = Bytes(32, 0x33);
  GroupContext context{ProtocolVersion::Mls10, kCipherSuite, Bytes(16, 0x44), 7, Bytes(32, 0x55), Bytes(32, 0x66), {}};

  AuthenticatedContent application(std::size_t size) const {
    // Group id and epoch come from the same context that is signed over, so the two agree. The
    // sender is leaf 1, which lies inside the trees of size 2 built below.
    FramedContent content{context.group_id, context.epoch, SenderMember{1}, {}, ApplicationData{Bytes(size, 0x77)}};
    return sign_content(WireFormat::PrivateMessage, std::move(content), signature_key, context).value();
  }
};

void BM_PrivateMessageProtect1KiB(benchmark::State& state) {
  Group group;
  // Signed once outside the loop, so the results cover encryption without the signature.
  AuthenticatedContent content = group.application(1024);
  SecretTree tree(group.encryption_secret, 2);
  for (auto _ : state) {
    // Each call takes the next key from the sender's ratchet in the tree, which is why one tree
    // lives through the whole loop.
    auto message = protect_private(content, tree, group.sender_data_secret, 0, crypto::system_random());
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_PrivateMessageProtect1KiB);

void BM_PrivateMessageUnprotect1KiB(benchmark::State& state) {
  Group group;
  AuthenticatedContent content = group.application(1024);
  SecretTree sender(group.encryption_secret, 2);
  // A second tree from the same secret derives the same keys but advances by itself. With a shared
  // tree, protecting a message would use up the key needed to open it.
  SecretTree receiver(group.encryption_secret, 2);
  std::vector<PrivateMessage> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    // Also true on the first pass, when the batch is empty. The sender tree is not rebuilt, so a
    // new batch of 1024 continues where the receiver has got to.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 1024; ++i) {
        batch.push_back(protect_private(content, sender, group.sender_data_secret, 0, crypto::system_random()).value());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto opened = unprotect_private(batch[next++], receiver, group.sender_data_secret);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_PrivateMessageUnprotect1KiB);

}  // namespace
}  // namespace velkor::platform::mls
