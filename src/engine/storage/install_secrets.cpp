// The per-install secrets kept in the secure storage beside the MLS state:
// the telemetry scrub secret (16 bytes) and the Nostr signing secret (32
// bytes, handed to the Nostr link). Each is created on first use; when it
// cannot be stored the engine still runs with it for the launch. No secret
// is ever logged.
#include <array>

#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/nostr/nostr_random.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Each secret sits alone in its own namespace under the key "current", so replacing one overwrites
// a single record and leaves the other secret untouched.
constexpr std::string_view kScrubSecretNamespace = "scrub_secret";
constexpr std::string_view kNostrSecretNamespace = "nostr_signing_secret";
constexpr std::string_view kCurrentSecret = "current";
// The two sizes are also the test on load: a stored value of any other length, an empty one
// included, is replaced and not padded or cut.
constexpr std::size_t kScrubSecretSize = 16;
constexpr std::size_t kNostrSecretSize = 32;

}  // namespace

// The secret must be no longer than 16 bytes, because the copy is bounded by its source and not by
// the array. Both calls in restore_scrub_secret keep to this: one checks the loaded size first,
// the other passes the bytes of a Uuid.
void Velkor::install_scrub_secret(ByteView secret) {
  std::array<std::uint8_t, kScrubSecretSize> raw{};
  std::copy(secret.begin(), secret.end(), raw.begin());
  platform::crypto::wipe(telemetry_install_id_.bytes);
  telemetry_install_id_ = platform::codec::Uuid::from_bytes(raw);
  platform::crypto::wipe(raw);
}

// Once the secret is known to be in storage, the flag turns further calls into no-ops. A load
// error returns without writing, so a secret that may still be on disk is not overwritten, and
// telemetry_install_id_ keeps the value it had.
void Velkor::restore_scrub_secret() {
  if (storage_->scrub_secret_persistent || !storage_->secure) return;
  auto loaded = storage_->secure->load(kScrubSecretNamespace, kCurrentSecret);
  if (!loaded) {
    log::warn(kStorageLogTarget, "Failed to load telemetry scrub secret; keeping random fallback",
              {log::field("error", loaded.error().display())});
    return;
  }
  if (*loaded && (*loaded)->size() == kScrubSecretSize) {
    log::debug(kStorageLogTarget, "Restored persistent telemetry scrub secret from storage");
    install_scrub_secret(**loaded);
    // The loaded buffer is wiped only after install_scrub_secret has copied it out.
    platform::crypto::wipe(**loaded);
    storage_->scrub_secret_persistent = true;
    return;
  }
  // Reached only with a value of the wrong length. It is wiped here and then replaced by the store
  // below, which uses the same key.
  if (*loaded) {
    platform::crypto::wipe(**loaded);
    log::warn(kStorageLogTarget, "Persisted scrub secret had unexpected length; regenerating");
  }
  platform::codec::Uuid fresh = platform::codec::Uuid::v4();
  if (auto stored = storage_->secure->store(kScrubSecretNamespace, kCurrentSecret, fresh.bytes); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist telemetry scrub secret; using session-local secret",
              {log::field("error", stored.error().display())});
  } else {
    log::info(kStorageLogTarget, "Generated and persisted per-install telemetry scrub secret");
    storage_->scrub_secret_persistent = true;
  }
  // Runs whether or not the store succeeded. After a failed store the flag stays false, so the
  // fresh secret serves this launch only.
  install_scrub_secret(fresh.bytes);
  platform::crypto::wipe(fresh.bytes);
}

bool Velkor::scrub_secret_persistent() const { return storage_->scrub_secret_persistent; }

// May be called again until the secret is both stored and installed. Without a registered Nostr
// transport it returns before touching storage, so no key is drawn that nothing could use.
void Velkor::load_nostr_signing_secret() {
  if (storage_->nostr_secret_installed || !storage_->secure) return;
  const std::shared_ptr<transport::Transport> registered = transports_->get_transport(protocol::TransportType::Nostr);
  if (!registered) return;
  auto loaded = storage_->secure->load(kNostrSecretNamespace, kCurrentSecret);
  if (!loaded) {
    log::warn(kStorageLogTarget, "Failed to load Nostr signing secret; keeping ephemeral key",
              {log::field("error", loaded.error().display())});
    return;
  }
  std::optional<platform::crypto::SecretBytes> secret;
  bool stored = false;
  if (*loaded && (*loaded)->size() == kNostrSecretSize) {
    // A valid stored secret wins over one held from an earlier failed store.
    storage_->held_nostr_secret.reset();
    log::debug(kStorageLogTarget, "Restored persistent Nostr signing secret from storage");
    secret.emplace(**loaded);
    stored = true;
  } else if (*loaded) {
    log::warn(kStorageLogTarget, "Persisted Nostr signing secret had unexpected length; regenerating");
  }
  // Wiped after the branches above, which still read its size and bytes, and for a value of the
  // wrong length too.
  if (*loaded) platform::crypto::wipe(**loaded);
  if (!secret) {
    // Reusing the held secret keeps the Nostr identity the same across retries within one launch;
    // a new draw would change it. The reset is needed because a moved-from optional still counts
    // as engaged.
    if (storage_->held_nostr_secret) {
      secret = std::move(storage_->held_nostr_secret);
      storage_->held_nostr_secret.reset();
    } else {
      platform::crypto::SecretBytes drawn(kNostrSecretSize);
      if (auto ok = transport::nostr::draw_random(platform::crypto::system_random(), drawn.mutable_view()); !ok) {
        log::warn(kStorageLogTarget, "Failed to generate Nostr signing secret; keeping ephemeral key",
                  {log::field("error", ok.error())});
        return;
      }
      secret = std::move(drawn);
    }
    if (auto kept = storage_->secure->store(kNostrSecretNamespace, kCurrentSecret, secret->view()); !kept) {
      log::warn(kStorageLogTarget, "Failed to persist Nostr signing secret; Nostr identity is session-local",
                {log::field("error", kept.error().display())});
    } else {
      log::info(kStorageLogTarget, "Generated and persisted per-install Nostr signing secret");
      stored = true;
    }
  }

  bool installed = false;
  if (auto* link = registered->as_any<transport::NostrTransport>(); link == nullptr) {
    log::warn(kStorageLogTarget, "Transport registered as Nostr is not a NostrTransport; cannot install signing key");
  } else if (auto done = link->install_signing_secret(secret->view()); !done) {
    log::warn(kStorageLogTarget, "Failed to install Nostr signing key; keeping ephemeral key",
              {log::field("error", done.error().display())});
  } else {
    installed = true;
  }
  // An unstored secret is held and the flag stays false even if the link took the key, so the next
  // call tries the store again. The move must follow the install, which reads the secret. With the
  // secret stored but the install failed, the flag is false as well, and the next call loads it
  // from storage.
  if (!stored) {
    storage_->held_nostr_secret = std::move(secret);
    storage_->nostr_secret_installed = false;
    return;
  }
  storage_->nostr_secret_installed = installed;
}

// Each step handles its own failures and returns nothing, so a signing secret that could not be
// loaded does not keep the watermark from being restored.
void Velkor::restore_nostr_state() {
  load_nostr_signing_secret();
  restore_nostr_watermark();
}

}  // namespace velkor::engine
