// Seeded random stores of queued-message records (valid, corrupt, misnamed,
// for invalid recipients, old queues with duplicates, over the queue
// limits, aged) restored under random delete budgets, checked against a
// small reference of the rules: the queue limits hold, strict shares never
// delete past their cap, every message is queued once, reported or still on
// disk, and with a budget to spare the reference's outcome is met exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "delivery/outbox_record.h"
#include "delivery/outbox.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/storage/pending_message_restore.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using protocol::PendingMessage;
using testing::id16;

// One hour in nanoseconds, the lifetime that the reference applies to pending messages and outbox
// entries.
constexpr std::int64_t kModelHourNs = 3'600'000'000'000;
constexpr std::int64_t kModelWeekMs = 604'800'000;
// Small enough that the up to 23 decryption records of a seed often pass it. With two senders at 4
// places each, at most 8 are parked.
constexpr std::size_t kModelPerPeer = 4;
constexpr std::size_t kModelGlobal = 10;
// Tells messages that expired after being restored from those that a queue limit pushed out.
constexpr std::string_view kPendingLifetimeReason = "Pending session lifetime exceeded";

EngineConfig model_config() {
  EngineConfig config = testing::hour_lifetime();
  config.protocol.retry.pending_message_max_lifetime_ms = 3'600'000;
  auto& queue = config.protocol.encryption.pending_queue;
  queue.max_pending_per_peer = kModelPerPeer;
  queue.max_pending_global = kModelGlobal;
  // Generated decryption records are at most about nine days old, so a queue lifetime of 14 days
  // leaves the seven-day limit of the stored records to decide.
  queue.pending_ttl_ms = 2 * kModelWeekMs;
  return config;
}

// What one seed stored, as the reference sees it.
struct ModelStore {
  // Pending messages: every stored item by the id it is reported under.
  std::map<std::string, std::int64_t> usable_pending;  // id -> queued_at, valid recipient, key matches
  // Filled together with usable_pending and pending_size by remember(), so an id in one map can be
  // looked up in the others with at().
  std::map<std::string, std::string> pending_recipient;
  std::map<std::string, std::uint64_t> pending_size;
  std::set<std::string> unusable_pending;  // corrupt, misnamed or for an invalid recipient
  // Recipients that were given an old queue. With an ample budget each of these queues must be
  // gone after the restore.
  std::set<std::string> legacy_recipients;
  // Pending decryptions.
  std::map<std::string, std::int64_t> usable_decrypts;  // id -> first received (ms)
  std::map<std::string, std::string> decrypt_peer;
  // Kept apart from the unusable ones because an aged record is reported when it is deleted.
  std::set<std::string> aged_decrypts;
  std::set<std::string> unusable_decrypts;  // corrupt or misnamed: dropped without an event
  // Outbox.
  std::set<std::string> outbox_kept, outbox_lifetime, outbox_corrupt;
  std::set<std::string> outbox_relay_closed;  // dropped without an event
};

// Writes one seed's records through the engine and notes in a ModelStore what should become of
// each. One random generator drives it, so an added, removed or moved draw changes what the later
// part of a seed stores. It keeps a reference to the StoredEngine, which must outlive it.
class Generator {
 public:
  Generator(std::uint32_t seed, testing::StoredEngine& stored)
      : rng_(seed), stored_(stored), now_ns_(stored.fixture.clock->now_unix_nanos()), large_messages_(seed % 4 == 0) {}

  // Call it once: the model is moved out at the end, and a second call would go on with a
  // moved-from one.
  ModelStore generate() {
    pending_messages();
    pending_decrypts();
    outbox();
    return std::move(model_);
  }

 private:
  Velkor& engine() { return stored_.engine(); }
  // Gives 0 to n - 1 with both ends included. n must be at least 1, since 0 - 1 wraps to the
  // largest value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  // One counter serves the three kinds of record, so an id found in an event points to one stored
  // item. A seed uses fewer than a thousand ids, far below the 16-bit limit.
  std::string fresh_id() { return id16(++next_id_).to_string(); }
  platform::codec::Uuid fresh_uuid() { return id16(++next_id_); }
  // A failed ASSERT leaves only this helper; the test looks for it with HasFatalFailure after
  // generate().
  void put(std::string_view category, std::string_view key, std::string_view value) {
    ASSERT_TRUE(engine().store_protocol_state(category, key, as_bytes(value)));
  }

  PendingMessage pending(std::int64_t queued_at, std::size_t large = 0) {
    PendingMessage message;
    // The id must be drawn before the content is built, because the content uses the counter that
    // fresh_uuid has just raised.
    message.message_id = fresh_uuid();
    message.content = large > 0 ? std::string(large, 'x') : "m" + std::to_string(next_id_);
    message.queued_at_ns = queued_at;
    return message;
  }

  void pending_messages() {
    const std::uint64_t recipients = 1 + below(4);
    // Zero to 59 minutes back, so inside the one-hour lifetime. Messages sharing this time make
    // the restore fall back to its order by id text.
    std::int64_t shared_time = now_ns_ - static_cast<std::int64_t>(below(60)) * 60'000'000'000;
    for (std::uint64_t r = 0; r < recipients; ++r) {
      const bool invalid = below(6) == 0;
      const std::string recipient = invalid ? "" : "peer" + std::to_string(r);
      std::vector<PendingMessage> legacy;
      // In some seeds three large messages run the first recipient over its byte limit.
      if (large_messages_ && r == 0 && !invalid) {
        // 3 * 750'000 = 2'250'000 bytes of content pass the 2'097'152 limit while two fit. They
        // are less than ten minutes old, so they tend to be among the newest 64 that the byte
        // limit looks at.
        for (int big = 0; big < 3; ++big) {
          PendingMessage message = pending(now_ns_ - static_cast<std::int64_t>(below(600)) * 1'000'000'000, 750'000);
          ASSERT_TRUE(engine().persist_pending_message(recipient, message));
          remember(recipient, message);
        }
      }
      // Up to 71 messages, so some recipients pass the limit of 64.
      const std::uint64_t count = below(72);
      for (std::uint64_t m = 0; m < count; ++m) {
        // Some share a time; some are older than the one-hour lifetime.
        const std::int64_t queued_at =
            below(8) == 0 ? shared_time : now_ns_ - static_cast<std::int64_t>(below(90 * 60)) * 1'000'000'000;
        PendingMessage message = pending(queued_at);
        const std::string id = message.message_id.to_string();
        // Out of 20: 0 is a corrupt record, 1 a misnamed one, 2 to 4 go into the old queue, and
        // the rest become records. For an invalid recipient 2 to 4 become records too.
        const std::uint64_t kind = below(20);
        if (kind == 0) {
          put(protocol::kPendingMessageCategory, id, "garbage");
          model_.unusable_pending.insert(id);
        } else if (kind == 1) {
          const std::string key = fresh_id();
          put(protocol::kPendingMessageCategory, key, protocol::pending_message_record_json(recipient, message));
          // The key is noted, not the id inside the record, because the loss is reported under the
          // key.
          model_.unusable_pending.insert(key);
        } else if (kind <= 4 && !invalid) {
          legacy.push_back(message);
          remember(recipient, message);
        } else {
          ASSERT_TRUE(engine().persist_pending_message(recipient, message));
          if (invalid) {
            model_.unusable_pending.insert(id);
          } else {
            remember(recipient, message);
            // An old queue may still hold a copy: the record wins.
            if (below(10) == 0) {
              PendingMessage copy = message;
              copy.content = "stale copy";
              // The copy is not passed to remember(): it has the same id, and the model must keep
              // the size of the record's content, not the size of the stale one.
              legacy.push_back(std::move(copy));
            }
          }
        }
      }
      if (!legacy.empty()) {
        std::string queue = "[";
        for (const PendingMessage& message : legacy) queue += (queue.size() > 1 ? "," : "") + message.to_json();
        put(kLegacyPendingCategory, recipient, queue + "]");
        model_.legacy_recipients.insert(recipient);
      }
    }
  }

  // Takes the message by value, so working out its size does not change the caller's copy.
  void remember(const std::string& recipient, PendingMessage message) {
    const std::string id = message.message_id.to_string();
    message.compute_size();
    model_.usable_pending[id] = message.queued_at_ns;
    model_.pending_recipient[id] = recipient;
    model_.pending_size[id] = message.size_bytes;
  }

  void pending_decrypts() {
    const std::int64_t now_ms = now_ns_ / 1'000'000;
    const std::uint64_t count = below(24);
    for (std::uint64_t i = 0; i < count; ++i) {
      core::Message message;
      message.id = fresh_uuid();
      message.sender = below(2) == 0 ? "bob" : "carol";
      message.recipient = "alice";
      message.app_id = "chat";
      message.content = "__MLS_ENC__" + std::to_string(next_id_);
      const std::string id = message.id.to_string();
      // Between 0 and 215 whole hours back plus up to 999 ms, which falls on both sides of the
      // seven-day limit of 168 hours.
      const std::int64_t first_ms = now_ms - static_cast<std::int64_t>(below(9 * 24)) * 3'600'000 -
                                    static_cast<std::int64_t>(below(1000));
      const std::uint64_t kind = below(10);
      if (kind == 0) {
        put("pending_decrypt_entries", id, "not json");
        model_.unusable_decrypts.insert(id);
        continue;
      }
      const std::string key = kind == 1 ? fresh_id() : id;
      put("pending_decrypt_entries", key,
          protocol::pending_decrypt_record_json(message.sender, message, first_ms, std::nullopt));
      // The key check comes before the age check, so a misnamed record counts as unusable, and
      // goes without an event, even when it is also too old.
      if (kind == 1) {
        model_.unusable_decrypts.insert(key);
      } else if (now_ms - first_ms >= kModelWeekMs) {
        model_.aged_decrypts.insert(id);
      } else {
        model_.usable_decrypts[id] = first_ms;
        model_.decrypt_peer[id] = message.sender;
      }
    }
  }

  void outbox() {
    const std::uint64_t count = below(30);
    for (std::uint64_t i = 0; i < count; ++i) {
      delivery::OutboxEntry entry;
      entry.message.id = fresh_uuid();
      entry.message.sender = "alice";
      entry.message.recipient = "bob";
      entry.message.app_id = "chat";
      entry.message.content = "out " + std::to_string(next_id_);
      entry.attempt_count = static_cast<std::uint32_t>(below(5));
      const std::string id = entry.message.id.to_string();
      // The entry is already built when this is drawn, but for a corrupt record only its id is
      // used.
      if (below(10) == 0) {
        put(delivery::kOutboxCategory, id, "not json");
        model_.outbox_corrupt.insert(id);
        continue;
      }
      // Minutes in the past, across one (L) and four (4 L) lifetimes.
      const auto minutes_ago = [&](std::uint64_t most) {
        // The extra nanosecond keeps times off the exact limits: 60 minutes ago becomes one hour
        // and 1 ns, clearly past a lifetime.
        return now_ns_ - static_cast<std::int64_t>(below(most)) * 60'000'000'000 - 1;
      };
      entry.first_sent_at = below(8) == 0 ? now_ns_ - 8 * 24 * kModelHourNs : minutes_ago(6 * 60);
      // The maximum keeps the last send from lying before the first one.
      entry.last_sent_at = std::max(entry.first_sent_at, minutes_ago(2 * 60));
      entry.relay_pushed = below(4) == 0;
      engine().persist_outbox_entry(entry);
      const bool silent = entry.last_sent_at <= now_ns_ - kModelHourNs;
      const bool window_closed = entry.relay_pushed && entry.first_sent_at <= now_ns_ - 7 * 24 * kModelHourNs;
      // An entry first sent 300 minutes ago and last sent 90 minutes ago has been silent for over
      // one hour and is older than four, so it is dropped. Had it last been sent 30 minutes ago,
      // it would be kept, whatever its age, unless the seven-day relay window had closed.
      const bool outlived = silent && entry.first_sent_at <= now_ns_ - 4 * kModelHourNs;
      // A relay took a relay-pushed message over: its drop is never reported.
      if (window_closed || (outlived && entry.relay_pushed)) {
        model_.outbox_relay_closed.insert(id);
      } else if (outlived) {
        model_.outbox_lifetime.insert(id);
      } else {
        model_.outbox_kept.insert(id);
      }
    }
  }

  std::mt19937 rng_;
  testing::StoredEngine& stored_;
  // Read once at construction. The model's outcomes match the engine's only while the fixture
  // clock stays at this time until the restores and the start are done.
  std::int64_t now_ns_;
  bool large_messages_;
  std::uint16_t next_id_ = 0;
  ModelStore model_;
};

// The reference's pending-session queue before expiry: per recipient the
// restore order, the newest 64, then the byte limit (the whole-queue limits
// lie beyond what a seed stores).
std::set<std::string> reference_pending(const ModelStore& model) {
  // Pairs of time and id sort in the restore's order without a comparison of their own: by time,
  // then by id text.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> by_recipient;
  for (const auto& [id, queued_at] : model.usable_pending) {
    by_recipient[model.pending_recipient.at(id)].emplace_back(queued_at, id);
  }
  std::set<std::string> kept;
  for (auto& [recipient, list] : by_recipient) {
    std::sort(list.begin(), list.end());
    // Index of the oldest message kept. With 71 messages it is 71 - 64 = 7, so the first seven are
    // left out before any bytes are counted.
    std::size_t first = list.size() > kPendingPerRecipientCap ? list.size() - kPendingPerRecipientCap : 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < list.size(); ++i) bytes += model.pending_size.at(list[i].second);
    while (bytes > kPendingPerRecipientBytes) bytes -= model.pending_size.at(list[first++].second);
    for (std::size_t i = first; i < list.size(); ++i) kept.insert(list[i].second);
  }
  return kept;
}

std::uint64_t deletes_in(const protocol::testing::MemoryStateStorage& storage, std::string_view category) {
  return static_cast<std::uint64_t>(std::count_if(storage.calls.begin(), storage.calls.end(), [&](const auto& call) {
    return call.op == protocol::testing::StorageOp::Delete && call.category == category;
  }));
}

// Three cases with equal chances: no deletes at all, a few that may run out halfway, and the full
// launch budget, for which the test expects the exact outcome.
std::uint64_t random_budget(std::mt19937& rng) {
  switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
    case 0: return 0;
    case 1: return std::uniform_int_distribution<std::uint64_t>(1, 24)(rng);
    default: return protocol::LaunchDeleteBudget::kLaunchDeletes;
  }
}

TEST(QueuedRecordsModel, RandomStoresAndBudgetsKeepTheRules) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    testing::StoredEngine stored(nullptr, model_config());
    const ModelStore model = Generator(seed, stored).generate();
    // An ASSERT that failed inside the generator left only its own function. Without this check
    // the test would go on with a half-built model.
    if (::testing::Test::HasFatalFailure()) return;
    // Kept apart from the generator's own random numbers, so the budgets of a seed do not depend
    // on how many draws its records took.
    std::mt19937 rng(seed * 7919U);
    protocol::LaunchDeleteBudget budget_a, budget_b, budget_d;
    budget_a.remaining = random_budget(rng);
    budget_b.remaining = random_budget(rng);
    budget_d.remaining = random_budget(rng);
    const bool ample_a = budget_a.remaining == protocol::LaunchDeleteBudget::kLaunchDeletes;
    const bool ample_b = budget_b.remaining == protocol::LaunchDeleteBudget::kLaunchDeletes;
    const bool ample_d = budget_d.remaining == protocol::LaunchDeleteBudget::kLaunchDeletes;
    // Copied now because the restore counts budget_b down.
    const std::uint64_t pool_b = budget_b.remaining;

    Velkor& engine = stored.engine();
    // Forgets the calls made while the records were stored, so the counts below cover the restores
    // alone.
    stored.state->calls.clear();
    ASSERT_TRUE(engine.restore_pending_messages(budget_a));
    const std::uint64_t before_b = deletes_in(*stored.state, "pending_decrypt_entries");
    engine.restore_pending_decrypts(budget_b);
    // The share for decryptions is strict: with a pool of 0 it must not delete a single record,
    // however many are stale.
    EXPECT_LE(deletes_in(*stored.state, "pending_decrypt_entries") - before_b, pool_b);
    ASSERT_TRUE(engine.restore_outbox(budget_d));
    ASSERT_TRUE(engine.start());

    // Shared by pending messages and outbox entries. Their ids never overlap, so one check for
    // repeated reports covers both.
    std::map<std::string, std::vector<std::string>> failed;  // id -> reasons
    std::set<std::string> undecryptable_reported;
    for (const ProtocolEvent& event : *stored.fixture.events) {
      if (const auto* f = event.get_if<ProtocolEvent::MessageFailed>()) failed[f->message_id].push_back(f->reason);
      if (const auto* d = event.get_if<ProtocolEvent::MessageDecryptionFailed>()) {
        EXPECT_TRUE(undecryptable_reported.insert(d->message_id).second) << "reported twice: " << d->message_id;
      }
    }
    for (const auto& [id, reasons] : failed) EXPECT_EQ(reasons.size(), 1U) << "reported twice: " << id;
    const auto on_disk = [&](std::string_view category, const std::string& key) {
      return stored.state->find(category, key) != nullptr;
    };

    // The pending-session queue.
    const PendingSessionQueue& queue = engine.pending_session_queue();
    std::map<std::string, int> queued;
    std::uint64_t total = 0;
    for (const auto& [recipient, list] : queue.by_recipient) {
      std::uint64_t bytes = 0;
      for (const PendingMessage& message : list) {
        ++queued[message.message_id.to_string()];
        bytes += message.size_bytes;
      }
      EXPECT_LE(list.size(), kPendingPerRecipientCap);
      EXPECT_LE(bytes, kPendingPerRecipientBytes);
      total += list.size();
    }
    EXPECT_LE(total, kPendingTotalCap);
    std::set<std::string> expired;
    for (const auto& [id, reasons] : failed) {
      // These messages got through the queue limits and then ran out of time, which matters for
      // the comparison with the reference below.
      if (reasons[0] == kPendingLifetimeReason) expired.insert(id);
    }
    for (const auto& [id, queued_at] : model.usable_pending) {
      EXPECT_LE(queued[id], 1) << id;
      const bool reported = failed.contains(id);
      EXPECT_FALSE(queued[id] == 1 && reported) << id;
      // A legacy message still on disk stays inside its old queue.
      const bool stored_record = on_disk(protocol::kPendingMessageCategory, id);
      // This only tells that the recipient still has an old queue. That is enough, as an old queue
      // is either left whole or migrated.
      const bool legacy_left = on_disk(kLegacyPendingCategory, model.pending_recipient.at(id));
      EXPECT_TRUE(queued[id] == 1 || reported || stored_record || legacy_left) << "lost " << id;
      // A queued message must have its own record, or a crash before delivery would lose it.
      EXPECT_TRUE(queued[id] == 0 || stored_record) << "queued without a record " << id;
    }
    for (const std::string& key : model.unusable_pending) {
      EXPECT_TRUE(failed.contains(key) || on_disk(protocol::kPendingMessageCategory, key)) << "lost " << key;
    }
    if (ample_a) {
      std::set<std::string> kept;
      for (const auto& [id, count] : queued) {
        // The lookups with queued[id] above added zero entries for messages that are not queued,
        // so these have to be skipped.
        if (count > 0) kept.insert(id);
      }
      // The reference stops before expiry, so the expired messages are put back before the two
      // sets are compared.
      kept.insert(expired.begin(), expired.end());
      EXPECT_EQ(kept, reference_pending(model));
      // With whole nanoseconds, below now - 1 h + 1 means at most now - 1 h, so a message exactly
      // one hour old may already have expired.
      for (const std::string& id : expired) EXPECT_LT(model.usable_pending.at(id), stored.fixture.clock->now_unix_nanos() - kModelHourNs + 1);
      for (const std::string& key : model.unusable_pending) EXPECT_TRUE(failed.contains(key)) << key;
      for (const std::string& recipient : model.legacy_recipients) {
        EXPECT_FALSE(on_disk(kLegacyPendingCategory, recipient)) << recipient;
      }
    }

    // The decryption queue.
    std::map<std::string, std::int64_t> parked;
    std::map<std::string, std::size_t> per_peer;
    for (std::string_view peer : {"bob", "carol"}) {
      if (const auto* entries = engine.decryption_queue().entries(peer)) {
        per_peer[std::string(peer)] = entries->size();
        for (const auto& entry : *entries) parked[entry.message_id] = entry.enqueued_at_unix_nanos / 1'000'000;
      }
    }
    EXPECT_LE(per_peer["bob"], kModelPerPeer);
    EXPECT_LE(per_peer["carol"], kModelPerPeer);
    EXPECT_LE(parked.size(), kModelGlobal);
    for (const auto& [id, first_ms] : parked) {
      // Fatal, because at() on the next line would throw for an id that is not in the model.
      ASSERT_TRUE(model.usable_decrypts.contains(id)) << id;
      // The queue must carry the first arrival time from the record, not the time of the restore,
      // or a message would get a new lifetime with each launch.
      EXPECT_EQ(first_ms, model.usable_decrypts.at(id)) << id;
      EXPECT_TRUE(on_disk("pending_decrypt_entries", id)) << id;
    }
    for (const std::string& id : undecryptable_reported) {
      // Corrupt and misnamed records are in neither set, so an event for one of them fails here.
      EXPECT_TRUE(model.usable_decrypts.contains(id) || model.aged_decrypts.contains(id)) << id;
      // A report is final: the message may not be parked, nor may its record be left for a later
      // launch to report again.
      EXPECT_FALSE(parked.contains(id) || on_disk("pending_decrypt_entries", id)) << id;
    }
    for (const auto& [id, first_ms] : model.usable_decrypts) {
      EXPECT_TRUE(parked.contains(id) || undecryptable_reported.contains(id) || on_disk("pending_decrypt_entries", id))
          << "lost " << id;
    }
    for (const std::string& id : model.aged_decrypts) {
      EXPECT_TRUE(undecryptable_reported.contains(id) || on_disk("pending_decrypt_entries", id)) << "lost " << id;
    }
    if (ample_b) {
      for (const std::string& id : model.aged_decrypts) EXPECT_TRUE(undecryptable_reported.contains(id)) << id;
      for (const std::string& key : model.unusable_decrypts) EXPECT_FALSE(on_disk("pending_decrypt_entries", key));
      for (const auto& [id, first_ms] : model.usable_decrypts) {
        // On two bools != means exactly one of them: with an ample budget a message is either
        // parked or reported.
        EXPECT_TRUE(parked.contains(id) != undecryptable_reported.contains(id)) << id;
      }
    }

    // The outbox.
    const auto& entries = engine.outbox().entries();
    EXPECT_LE(entries.size(), delivery::kOutboxCapacity);
    // An entry past its lifetime may not come back even when the budget was too small to delete
    // its record.
    for (const auto& [id, entry] : entries) EXPECT_TRUE(model.outbox_kept.contains(id.to_string())) << id.to_string();
    for (const std::set<std::string>* kind : {&model.outbox_lifetime, &model.outbox_corrupt}) {
      for (const std::string& id : *kind) {
        EXPECT_TRUE(failed.contains(id) || on_disk(delivery::kOutboxCategory, id)) << "lost " << id;
        // Reads as "if the budget was ample, then reported and deleted". With a smaller budget the
        // line above accepts an entry that is still on disk.
        EXPECT_TRUE(!ample_d || (failed.contains(id) && !on_disk(delivery::kOutboxCategory, id))) << id;
      }
    }
    // Holds for any budget: an entry still inside its limits is neither reported nor deleted.
    for (const std::string& id : model.outbox_kept) {
      EXPECT_FALSE(failed.contains(id)) << id;
      EXPECT_TRUE(on_disk(delivery::kOutboxCategory, id)) << id;
    }
    if (ample_d) {
      // The loop above showed that the restored entries are a subset of the kept ones, so equal
      // sizes make the two sets the same.
      EXPECT_EQ(entries.size(), model.outbox_kept.size());
      for (const std::string& id : model.outbox_relay_closed) EXPECT_FALSE(on_disk(delivery::kOutboxCategory, id));
    }
  }
}

}  // namespace
}  // namespace velkor::engine
