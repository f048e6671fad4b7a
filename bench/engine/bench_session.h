// Engines with MLS over in-memory storages, and two of them brought to a
// confirmed one-to-one session without a link: Alice creates the session
// from Bob's key package, Bob joins from the Welcome and Alice's side is
// confirmed as a decryption by Bob would.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/memory_backend.h"
#include "mls/manager/welcome_message.h"
#include "platform/time/clock.h"
#include "protocol/bench_state_storage.h"

namespace velkor::engine {

// `config` with MLS switched on and sealing required; nullptr (the reason
// on standard error) when the engine cannot be made.
inline std::unique_ptr<Velkor> mls_bench_engine(EngineConfig config, std::shared_ptr<const platform::time::Clock> clock) {
  config.protocol.encryption.enabled = true;
  config.protocol.encryption.require_encryption = true;
  auto made = Velkor::create(std::move(config), std::move(clock));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return nullptr;
  }
  auto engine = std::move(*made);
  if (auto initialized = engine->initialize_mls(std::make_shared<mls::testing::MemoryBackend>(),
                                                std::make_shared<protocol::BenchStateStorage>());
      !initialized) {
    std::fprintf(stderr, "%s\n", initialized.error().display().c_str());
    return nullptr;
  }
  return engine;
}

// "" when confirmed, else what stopped it.
inline std::string confirm_session(Velkor& alice, Velkor& bob) {
  mls::PushKeyPackage push;
  {
    auto guard = bob.mls_manager()->read();
    auto made = (**guard)->key_package_for_push(alice.local_user_id());
    if (!made) return made.error().display();
    push = std::move(*made);
  }
  alice.store_peer_key_package(bob.local_user_id(), push.bundle.key_package_data, 0);
  auto welcome = alice.establish_secure_session_core(bob.local_user_id());
  if (!welcome) return welcome.error().display();
  if (!*welcome) return "no session created";
  bob.handle_session_welcome(alice.local_user_id(), (*welcome)->to_json());
  auto confirmed = alice.transition_session_state(bob.local_user_id(), "decrypt_success");
  if (!confirmed) return confirmed.error().display();
  return *confirmed ? "" : "not confirmed";
}

// The same for two engines that may have failed to be made.
inline std::string confirm_session(const std::unique_ptr<Velkor>& alice, const std::unique_ptr<Velkor>& bob) {
  if (!alice || !bob) return "engine setup failed";
  return confirm_session(*alice, *bob);
}

}  // namespace velkor::engine
