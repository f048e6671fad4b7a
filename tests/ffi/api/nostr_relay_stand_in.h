// Engines whose Nostr link a small relay stand-in connects, driven as a host
// drives them. The relay checks every event's id and signature and keeps
// what it accepts: addressable kinds newest per author, kind and "d", and
// kind-5 deletions withdrawing the author's own addressable events. It
// answers "REQ" filters by "#p", "kinds", "since" and "limit" (newest
// first). Header-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "mls/storage/test_backend.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/time/clock.h"
#include "protocol/storage/memory_state_storage.h"
#include "transport/nostr/nostr_event.h"

namespace velkor::ffi::testing {

// Both the lookup and the integer read are dereferenced unchecked, so the member must be present
// and hold an integer.
inline std::int64_t integer_member(const platform::json::Value& object, std::string_view name) {
  return *platform::json::read_i64(*object.find(name));
}

// The value of the event's first tag named `name`, if any.
inline std::optional<std::string> tag_value(const platform::json::Value& event, std::string_view name) {
  for (const platform::json::Value& tag : event.find("tags")->as_array()) {
    const auto& items = tag.as_array();
    // The size check comes first because a tag may hold nothing but its name, and such a tag has
    // no second item to read.
    if (items.size() >= 2 && items[0].as_string() == name) return items[1].as_string();
  }
  return std::nullopt;
}

// Looks through the tags until name and value agree in the same one, where `tag_value` settles for
// the first tag of that name. An event with two "p" tags therefore matches on either value.
inline bool has_tag(const platform::json::Value& event, std::string_view name, std::string_view value) {
  for (const platform::json::Value& tag : event.find("tags")->as_array()) {
    const auto& items = tag.as_array();
    if (items.size() >= 2 && items[0].as_string() == name && items[1].as_string() == value) return true;
  }
  return false;
}

class RelayStandIn {
 public:
  // One-shot switch: the next `publish` refuses its event whatever it holds, and puts the flag
  // back to false.
  bool refuse_next = false;

  const std::vector<platform::json::Value>& events() const { return events_; }

  std::size_t count_of_kind(std::int64_t kind) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        events_, [kind](const platform::json::Value& event) { return integer_member(event, "kind") == kind; }));
  }

  // The relay's "OK" verdict.
  bool publish(const std::string& relay_message) {
    platform::json::Value message = *platform::json::parse(relay_message);
    // The message has the form ["EVENT", event], so the event is the second item. It is copied out
    // because it is later moved into `events_`.
    platform::json::Value event = message.as_array()[1];
    // The exchange stands first so that the flag is used up by this call even when the event would
    // fail verification too.
    if (std::exchange(refuse_next, false) || !transport::nostr::verify_event(event)) return false;
    const std::int64_t kind = integer_member(event, "kind");
    // A deletion is carried out before it is stored, then falls through to be kept and accepted
    // like an ordinary event, even when it withdraws nothing.
    if (kind == 5) withdraw(event);
    if (kind >= 30000 && kind < 40000) {
      const std::string address = address_of(event);
      // A deletion covers versions up to and including its own second: one made at 100 refuses a
      // version stamped 100 and lets 101 through.
      if (std::ranges::any_of(withdrawn_, [&](const auto& w) {
            return w.first == address && w.second >= integer_member(event, "created_at");
          })) {
        return false;
      }
      // On equal timestamps the later arrival replaces the version held.
      std::erase_if(events_, [&](const platform::json::Value& kept) {
        const std::int64_t kept_kind = integer_member(kept, "kind");
        return kept_kind >= 30000 && kept_kind < 40000 && address_of(kept) == address &&
               integer_member(kept, "created_at") <= integer_member(event, "created_at");
      });
    }
    events_.push_back(std::move(event));
    return true;
  }

  // The request has the form ["REQ", subscription, filter]. The filter must carry "#p", of which
  // the first value counts, and "kinds"; "since" and "limit" may be absent. Matches come back in
  // the order the relay accepted them, not sorted by "created_at".
  std::vector<platform::json::Value> matching(const std::string& request) const {
    const platform::json::Value req = *platform::json::parse(request);
    const platform::json::Value& filter = req.as_array()[2];
    const std::string tag = filter.find("#p")->as_array()[0].as_string();
    std::vector<std::int64_t> kinds;
    for (const platform::json::Value& kind : filter.find("kinds")->as_array()) {
      kinds.push_back(*platform::json::read_i64(kind));
    }
    // Without "since" the bound is 0. The bound is inclusive: an event stamped exactly `since` is
    // returned.
    const std::int64_t since = filter.find("since") ? integer_member(filter, "since") : 0;
    std::vector<platform::json::Value> found;
    for (const platform::json::Value& event : events_) {
      if (std::ranges::find(kinds, integer_member(event, "kind")) == kinds.end()) continue;
      if (!has_tag(event, "p", tag) || integer_member(event, "created_at") < since) continue;
      found.push_back(event);
    }
    if (const platform::json::Value* limit = filter.find("limit")) {
      const auto most = static_cast<std::size_t>(*platform::json::read_i64(*limit));
      // Newest here means accepted last: with five matches and a limit of 2 the first three are
      // dropped, and the two left stay in arrival order. The size check keeps the end of the
      // erased range from falling before `begin()`.
      if (found.size() > most) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(most));
    }
    return found;
  }

 private:
  // "kind:author:d" of an addressable event.
  static std::string address_of(const platform::json::Value& event) {
    // An event without a "d" tag gets an empty last part, as in "30001:ab:", so such events of one
    // author and kind share an address.
    return std::to_string(integer_member(event, "kind")) + ":" + event.find("pubkey")->as_string() + ":" +
           tag_value(event, "d").value_or("");
  }

  // A deletion withdraws the addresses it names of its own author, up to
  // its time.
  void withdraw(const platform::json::Value& deletion) {
    const std::string author = deletion.find("pubkey")->as_string();
    const std::int64_t at = integer_member(deletion, "created_at");
    for (const platform::json::Value& tag : deletion.find("tags")->as_array()) {
      const auto& items = tag.as_array();
      if (items.size() < 2 || items[0].as_string() != "a") continue;
      const std::string address = items[1].as_string();
      const std::size_t colon = address.find(':');
      // The author is compared right after the first colon: in "30001:ab:x" the colon is at 5, and
      // the two characters from 6 must equal the deletion's author "ab". Colons inside the "d"
      // part do no harm.
      if (colon == std::string::npos || address.substr(colon + 1, author.size()) != author) continue;
      // Recorded even when no such event is held, so that `publish` can refuse an old version that
      // arrives after its deletion.
      withdrawn_.emplace_back(address, at);
      std::erase_if(events_, [&](const platform::json::Value& kept) {
        return address_of(kept) == address && integer_member(kept, "created_at") <= at;
      });
    }
  }

  // In order of acceptance, which `matching` relies on for its limit and `NostrHost::receive` for
  // its position.
  std::vector<platform::json::Value> events_;
  std::vector<std::pair<std::string, std::int64_t>> withdrawn_;
};

// One clock for the whole process: advancing it moves time for every host made here, and it is not
// set back between tests.
inline std::shared_ptr<platform::time::ManualClock> nostr_host_clock() {
  static auto clock = std::make_shared<platform::time::ManualClock>();
  return clock;
}

// What an engine keeps across a restart.
struct HostStores {
  // Copies of this struct share the same two stores, which is how a second engine finds what the
  // first one wrote. A default-made one starts with empty stores of its own.
  std::shared_ptr<mls::testing::TestBackend> backend = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> storage =
      std::make_shared<protocol::testing::MemoryStateStorage>();
};

// One engine with what its host remembers. `delivered` is not part of `stores`, so a host made for
// a restart is handed the subscription from its beginning again.
struct NostrHost {
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();
  HostStores stores;
  std::string address;
  std::size_t delivered = 0;  // events of the subscription handed in so far
  std::vector<std::string> queries;

  // Counts events equal to `json` as a whole; a fragment does not match.
  std::size_t count(std::string_view json) const {
    const auto all = events->events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), json));
  }

  // Publishes everything the link has, reporting each verdict.
  std::size_t publish(RelayStandIn& relay) {
    // Counts the events offered, refused ones included.
    std::size_t n = 0;
    while (auto event = api->nostr_get_next_message()) {
      ++n;
      if (relay.publish(event->relay_message)) {
        api->nostr_confirm_sent(event->message_id);
      } else {
        api->nostr_send_failed_with_reason(event->message_id, "blocked: relay refused it");
      }
    }
    return n;
  }

  // Hands in the subscription's events not handed in yet.
  void receive(const RelayStandIn& relay) {
    const auto subscription = api->nostr_get_subscription_filter("sub");
    ASSERT_TRUE(subscription);
    const auto found = relay.matching(*subscription);
    // `delivered` is a position in the relay's answer, so between calls that answer may grow only
    // at its end; an event replaced, withdrawn or cut off by a limit shifts the positions. A
    // failed assertion returns before the increment, and the next call tries the same event again.
    for (; delivered < found.size(); ++delivered) {
      const platform::json::Value& event = found[delivered];
      const Bytes payload = *platform::codec::base64_decode(event.find("content")->as_string());
      ASSERT_TRUE(api->nostr_message_received_at(event.find("pubkey")->as_string(), payload,
                                                 static_cast<std::uint64_t>(integer_member(event, "created_at"))));
    }
  }

  // Runs every waiting query against the relay.
  void run_queries(const RelayStandIn& relay) {
    while (auto query = api->nostr_get_next_query()) {
      queries.push_back(query->filter_json);
      // Queries keep no position: each gets all its matches as whole event JSON, and is completed
      // after the last of them.
      for (const platform::json::Value& event : relay.matching(query->filter_json)) {
        ASSERT_TRUE(api->nostr_query_event_received(query->query_id, event.to_json()));
      }
      api->nostr_query_completed(query->query_id);
    }
  }
};

// A host configuration with the Nostr link, sealing and cold contact on.
inline VelkorConfig nostr_config(const std::string& user_id, bool discovery = false) {
  VelkorConfig config = valid_config();
  config.user_id = user_id;
  config.ble_enabled = false;
  config.nostr_enabled = true;
  config.nostr_send_option = true;
  config.nostr_cold_contact_enabled = true;
  config.nostr_username_discovery_enabled = discovery;
  return config;
}

// An engine over `config`, started; `stores` from an earlier engine
// restart it.
inline NostrHost nostr_host(VelkorConfig config, bool initialise = true, HostStores stores = {}) {
  NostrHost host;
  host.stores = std::move(stores);
  auto api = VelkorApi::create(std::move(config), nostr_host_clock());
  EXPECT_TRUE(api.has_value());
  host.api = std::move(*api);
  // Set before initialising and starting, so that events raised by those steps are recorded too.
  host.api->set_event_callback(host.events);
  // With `initialise` false the engine is neither initialised nor started and `address` stays
  // empty; the test does those steps itself with `host.stores`.
  if (initialise) {
    EXPECT_TRUE(host.api->initialize_mls(host.stores.backend, host.stores.storage).has_value());
    host.address = host.api->local_address().value_or("");
    EXPECT_TRUE(host.api->start().has_value());
  }
  return host;
}

// The third argument here is `discovery`, not stores. This form always begins with fresh stores,
// so a restart has to use the overload taking a config.
inline NostrHost nostr_host(const std::string& user_id, bool initialise = true, bool discovery = false) {
  return nostr_host(nostr_config(user_id, discovery), initialise);
}

}  // namespace velkor::ffi::testing
