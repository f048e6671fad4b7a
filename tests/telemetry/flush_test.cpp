// The flush and upload: the outcome table, retry delays, batch cutting,
// the battery deferral and the worker thread driven through flush tickets.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "protocol/protocol_event.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/scripted_uploader.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/worker_threads.h"

namespace velkor::telemetry {
namespace {

using testing::ScriptedUploader;
using testing::telemetry_workers_running;
using testing::UploadScript;

using E = protocol::ProtocolEvent;
namespace log = platform::log;

// Jitter source of zero bytes only, so that a retry delay is the bare doubling step and tests can
// compare deadlines to the millisecond.
class ZeroRandom final : public platform::crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), std::uint8_t{0}); }
};

UploadResult status(std::uint16_t code, std::string body = {}, std::optional<std::string> retry_after = {}) {
  return testing::answer(code, std::move(body), std::move(retry_after));
}

// A pipe on a manual clock whose uploader answers from a script. Nothing runs in the background
// unless a test starts a handle on `pipe`, so the flush tests drive every upload from their own
// thread.
struct FlushFixture {
  explicit FlushFixture(std::vector<UploadResult> script, protocol::TelemetrySettings settings = {}) {
    shared->answers = std::move(script);
    // These two replace whatever the caller's settings held; the header test expects this app id
    // back.
    settings.app_id = "app";
    settings.api_key = "key";
    const PipeIdentity identity{"1.0", TelemetryOs::Android, 14};
    pipe = std::make_shared<TelemetryPipe>(
        settings, identity, clock, nullptr,
        UploadSetup{std::make_unique<ScriptedUploader>(shared), "https://ingest.test/v1/events", "Bearer key",
                    TelemetryPipe::user_agent_for(identity), &jitter});
  }
  // Queued batches of `events` events each, cut now.
  void add_batches(int count, std::uint32_t events = 1) {
    // Batches go straight into the store, past the pipe's own recording and cutting, so a test
    // controls how many there are and how many events each holds. The cut time comes from the
    // manual clock: advancing it afterwards ages the batch.
    for (int i = 0; i < count; ++i) {
      Batch batch;
      batch.batch_id = platform::codec::Uuid::v4();
      batch.events.assign(events, RawEvent{"protocol.relay.demoted", 1, {}});
      pipe->with_store([&](TelemetryStore& store) {
        store.append(QueuedBatch{.seq = std::nullopt, .body = batch.to_json(), .batch_id = batch.batch_id,
                                 .cut_at_ms = static_cast<std::uint64_t>(clock->now_unix_millis()),
                                 .record_count = events});
      });
    }
  }
  // Runs one upload pass on the calling thread. When a retry is pending, the result is the Unix
  // time in milliseconds before which nothing is sent again.
  std::optional<std::int64_t> flush(std::uint8_t reasons = kWakeDeadline) {
    return pipe->upload_telemetry_batch(reasons, std::nullopt);
  }
  std::size_t queued() {
    return pipe->with_store([](TelemetryStore& store) { return store.queue().size(); });
  }
  std::size_t requests() const { return shared->request_count(); }
  UploadRequest request(std::size_t i) const { return shared->request(i); }

  // The pipe is given the address of `jitter`, so `jitter` is declared before `pipe` and destroyed
  // after it. The clock and the script also come first, because the constructor body uses them to
  // build the pipe.
  ZeroRandom jitter;
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::shared_ptr<UploadScript> shared = std::make_shared<UploadScript>();
  std::shared_ptr<TelemetryPipe> pipe;
};

// Each row pairs an answer with the outcome kind, the accepted count, the wait in milliseconds and
// the error text. The body matters in two places: it may carry a count on success, and it
// separates a 403 that switches telemetry off from one that only refuses the credentials. An
// unusable count or Retry-After leaves the field empty and does not change the kind.
TEST(UploadOutcomes, Table) {
  // Far later than the 1994 date in the table, so that date yields a wait of 0, not a negative
  // one.
  const std::int64_t now = 1'700'000'000'000;
  using K = UploadOutcome::Kind;
  const struct {
    std::string name;
    UploadResult result;
    UploadOutcome outcome;
    std::optional<std::string> error;
  } rows[] = {
      {"no response", std::unexpected(std::string("connect failed")), {K::Retry, {}, {}}, "connect failed"},
      {"accepted count", status(200, R"({"accepted":3})"), {K::Ok, 3, {}}, std::nullopt},
      {"deduplicated", status(202, R"({"deduplicated":true})"), {K::Ok, 0, {}}, std::nullopt},
      {"negative count", status(200, R"({"accepted":-1})"), {K::Ok, {}, {}}, std::nullopt},
      {"empty body", status(204), {K::Ok, {}, {}}, std::nullopt},
      {"401", status(401), {K::AuthHalt, {}, {}}, "ingest responded 401"},
      {"403 disabled", status(403, R"({"error":"telemetry_disabled"})"), {K::Disabled, {}, {}},
       "ingest responded 403 (telemetry_disabled)"},
      {"403 other", status(403, "nope"), {K::AuthHalt, {}, {}}, "ingest responded 403"},
      {"408", status(408), {K::Retry, {}, {}}, "ingest responded 408"},
      {"429 seconds", status(429, "", "120"), {K::Retry, {}, 120'000}, "ingest responded 429"},
      {"429 past date", status(429, "", "Sun, 06 Nov 1994 08:49:37 GMT"), {K::Retry, {}, 0}, "ingest responded 429"},
      {"429 minus five", status(429, "", "-5"), {K::Retry, {}, {}}, "ingest responded 429"},
      {"503", status(503), {K::Retry, {}, {}}, "ingest responded 503"},
      {"404", status(404), {K::Drop, {}, {}}, "ingest responded 404"},
      {"300", status(300), {K::Drop, {}, {}}, "ingest responded 300"},
  };
  for (const auto& row : rows) {
    const ClassifiedUpload got = classify_upload(row.result, now);
    EXPECT_EQ(got.outcome, row.outcome) << row.name << ": " << got.outcome.display();
    EXPECT_EQ(got.error, row.error) << row.name;
  }
  // Blanks around the number and a plus sign are accepted; 7 seconds become 7'000 ms.
  EXPECT_EQ(parse_retry_after(" +7\t", now), 7'000);
  // The date is 784'111'777 seconds after the epoch and the given time is 7 seconds earlier, which
  // leaves 7'000 ms.
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT", 784'111'770'000), 7'000);
  EXPECT_EQ(UploadOutcome({K::Retry, {}, 1'000}).display(), "Retry { after_ms: Some(1000) }");
  EXPECT_EQ(UploadOutcome({K::Ok, {}, {}}).display(), "Ok { accepted: None }");
}

// The delay starts at 1'000 ms and doubles with each attempt. After 512'000 the next step would be
// 1'024'000, so the cap of 900'000 takes over and holds.
TEST(UploadOutcomes, RetryDelaysGrowToFifteenMinutes) {
  const std::int64_t expected[] = {1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000, 256'000, 512'000,
                                   900'000, 900'000};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(retry_delay_ms(std::nullopt, n, 0), expected[n]);
  // The last argument is the random value, of which only the part below a second counts: 2'345
  // adds 345 to the first step of 1'000.
  EXPECT_EQ(retry_delay_ms(std::nullopt, 0, 2'345), 1'345);
  // A huge attempt count must end at the cap and not overflow the doubling.
  EXPECT_EQ(retry_delay_ms(std::nullopt, 4'000'000'000U, 0), 900'000);
  // A wait named by the service replaces the computed one, with neither the attempt count nor
  // jitter added. It is still held between 0 and the cap, as the next two lines check.
  EXPECT_EQ(retry_delay_ms(120'000, 5, 999), 120'000);
  EXPECT_EQ(retry_delay_ms(99'999'000, 0, 0), 900'000);
  EXPECT_EQ(retry_delay_ms(-5, 0, 0), 0);
}

// Ten flushes make five requests, since every second one falls inside the wait. Header 3 is the
// Idempotency-Key; it must stay the same across retries so that the service can recognise a batch
// it already has.
TEST(Flush, ConsecutiveRetriesWaitLongerAndKeepTheBatch) {
  FlushFixture f({status(503)});
  f.add_batches(1);
  const std::int64_t expected[] = {1'000, 2'000, 4'000, 8'000, 16'000};
  for (std::int64_t wait : expected) {
    const std::int64_t now = f.clock->now_unix_millis();
    EXPECT_EQ(f.flush(), now + wait);
    EXPECT_EQ(f.flush(), now + wait);  // waiting: no upload before then
    // Advances exactly to the deadline, so the next round also checks that an upload is due at
    // that very millisecond and not one later.
    f.clock->advance_millis(static_cast<std::uint64_t>(wait));
  }
  EXPECT_EQ(f.requests(), 5U);
  EXPECT_EQ(f.queued(), 1U);
  // The same batch each time.
  EXPECT_EQ(f.shared->requests[0].headers[3].second, f.shared->requests[4].headers[3].second);
  EXPECT_EQ(f.pipe->stats().last_error, "ingest responded 503");
}

TEST(Flush, RequestHeadersInOrderAndTheBodyAsQueued) {
  FlushFixture f({status(200)});
  f.add_batches(1);
  // Body and id are copied before the flush, because a batch that was accepted leaves the queue.
  const std::string body = f.pipe->with_store([](TelemetryStore& s) { return s.queue().front().body; });
  const std::string id = f.pipe->with_store([](TelemetryStore& s) { return s.queue().front().batch_id.to_string(); });
  f.flush();
  ASSERT_EQ(f.requests(), 1U);
  const UploadRequest& request = f.shared->requests[0];
  EXPECT_EQ(request.url, "https://ingest.test/v1/events");
  EXPECT_EQ(request.body, body);
  // Compared as an ordered list. Other tests here find the Idempotency-Key by its index 3, so a
  // change of order breaks them too.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer key"},
      {"X-Mesh-Analytics-App-Id", "app"},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", id},
      {"User-Agent", "velkor-sdk/0.28.0 (android/14)"}};
  EXPECT_EQ(request.headers, headers);
  const TelemetryStats stats = f.pipe->stats();
  EXPECT_EQ(stats.events_sent, 1U);
  EXPECT_EQ(stats.last_success_ms, f.clock->now_unix_millis());
}

// Four batches of 5 events meet four different answers in one flush. The three successes send 15
// events. They count as accepted 3 as stated, 0 for the deduplicated batch and 5 for the 204,
// where a missing count means the whole batch. The 404 drops its 5 events and the run goes on.
TEST(Flush, AcceptedCountsAndDropsInOneRun) {
  FlushFixture f({status(200, R"({"accepted":3})"), status(404), status(200, R"({"deduplicated":true})"),
                  status(204)});
  f.add_batches(4, 5);
  f.flush();
  EXPECT_EQ(f.requests(), 4U);
  EXPECT_EQ(f.queued(), 0U);
  const TelemetryStats stats = f.pipe->stats();
  EXPECT_EQ(stats.events_sent, 15U);
  EXPECT_EQ(stats.events_accepted, 8U);
  EXPECT_EQ(stats.events_dropped, 5U);
  EXPECT_FALSE(stats.last_error.has_value());  // the last answer was a success
}

// One flush stops after 8 accepted batches, so 20 shrink to 12, then 4, then 0.
TEST(Flush, AtMostEightAcceptedBatchesPerRun) {
  FlushFixture f({status(200)});
  f.add_batches(20);
  f.flush();
  EXPECT_EQ(f.queued(), 12U);
  f.flush();
  f.flush();
  EXPECT_EQ(f.queued(), 0U);
}

// Two ways to stop for good that treat the queue differently. A 401 keeps both batches but blocks
// further uploads, even a requested flush. The telemetry_disabled answer empties the queue and
// counts its events as dropped.
TEST(Flush, RefusedCredentialsHaltAndTheServiceSwitchingOffPurges) {
  FlushFixture halted({status(401)});
  halted.add_batches(2);
  halted.flush();
  halted.flush(kWakeFlushRequested);
  EXPECT_EQ(halted.requests(), 1U);
  EXPECT_EQ(halted.queued(), 2U);

  // Opened after the 401 part, so only records logged from here on are counted.
  log::ScopedCapture capture;
  FlushFixture off({status(403, R"({"error":"telemetry_disabled"})")});
  off.add_batches(3, 2);
  off.flush();
  off.flush();
  EXPECT_EQ(off.queued(), 0U);
  EXPECT_EQ(off.requests(), 1U);
  // An event recorded after the switch-off is dropped too: 3 batches of 2 events plus this one
  // make the 7 below.
  off.pipe->sink_filter(E::RelayDemoted{.reason = "later"});
  off.flush();
  EXPECT_EQ(off.pipe->stats().events_dropped, 7U);
  std::size_t warnings = 0;
  for (const auto& r : capture.sink().records()) warnings += r.level == log::Level::Warn;
  EXPECT_EQ(warnings, 1U);
}

// The first batch is one millisecond older than six days when the flush runs, so its 4 events are
// dropped without a request. The single request carries the batch cut after the clock moved.
TEST(Flush, OldBatchesAreDroppedUnsent) {
  FlushFixture f({status(200)});
  f.add_batches(1, 4);
  f.clock->advance_millis(518'400'001);
  f.add_batches(1);
  f.flush();
  EXPECT_EQ(f.requests(), 1U);
  EXPECT_EQ(f.pipe->stats().events_dropped, 4U);
}

TEST(Flush, LowBatteryHoldsScheduledUploadsBack) {
  log::ScopedCapture capture;
  FlushFixture f({status(200)});
  // This record does two jobs: it puts the pipe into the state that holds scheduled uploads back,
  // and it is the content of the batch that is queued below.
  f.pipe->sink_record(protocol::TelemetryRecord{protocol::DeviceCapabilityChange{1, 1, {true, 14, false, false}}});
  f.flush(kWakeDeadline);
  EXPECT_EQ(f.requests(), 0U);
  EXPECT_EQ(f.queued(), 1U);  // cut and queued all the same
  // An explicit request overrides the deferral and sends the batch that is already waiting.
  f.flush(kWakeFlushRequested);
  EXPECT_EQ(f.requests(), 1U);
}

// Events a and b share a session and fit together, which gives 2. The session change cuts before
// c, and the 300-character event does not fit beside c, so each of these travels alone. An event
// that is too large is still sent, as a batch of one.
TEST(Flush, BatchesNeverMixSessionsOrOutgrowTheLimit) {
  protocol::TelemetrySettings settings;
  settings.max_batch_bytes = 500;
  FlushFixture f({status(200)}, settings);
  f.pipe->sink_filter(E::RelayDemoted{.reason = "a"});
  f.pipe->sink_filter(E::RelayDemoted{.reason = "b"});
  f.pipe->start_next_session();
  f.pipe->sink_filter(E::RelayDemoted{.reason = "c"});
  f.pipe->sink_filter(E::RelayDemoted{.reason = std::string(300, 'x')});  // larger than the limit alone
  f.pipe->upload_telemetry_batch(kWakeDeadline, std::nullopt);
  std::vector<std::size_t> events;
  for (const UploadRequest& r : f.shared->requests) events.push_back(read_batch(r.body)->events.size());
  EXPECT_EQ(events, (std::vector<std::size_t>{2, 1, 1}));
}

TEST(Worker, FlushesOnRequestAndStopsWithAFinalFlush) {
  // Workers are counted relative to this value, so the test does not depend on the count being
  // zero at the start.
  const std::size_t before = telemetry_workers_running();
  FlushFixture f({status(200)});
  auto handle = TelemetryPipeHandle::start(f.pipe);
  ASSERT_TRUE(handle.has_value());
  f.pipe->sink_filter(E::RelayDemoted{.reason = "r"});
  // True means that the worker has finished a flush for this ticket, so the request count and the
  // stats can be read right after it without further waiting.
  EXPECT_TRUE((*handle)->flush_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(telemetry_workers_running(), before + 1);
  EXPECT_EQ(f.requests(), 1U);
  EXPECT_EQ(f.pipe->stats().events_sent, 1U);

  // Nobody asks for a flush of this event; the shutdown alone has to send it.
  f.pipe->sink_filter(E::RelayDemoted{.reason = "last"});
  (*handle)->shutdown(std::chrono::seconds(10));
  EXPECT_EQ(f.requests(), 2U);  // the final flush
  EXPECT_EQ(telemetry_workers_running(), before);
  (*handle)->shutdown(std::chrono::seconds(10));  // again: nothing
  // With the worker gone there is nobody to serve a ticket, so the call reports false.
  EXPECT_FALSE((*handle)->flush_blocking(std::chrono::seconds(10)));
}

// The worker's wait ends on a wake-up or at its deadline on the pipe's
// clock; a wake-up without a reason only makes it look at the clock again.
TEST(Worker, FlushesAtItsDeadlineAndRetriesWhenTheServiceSays) {
  // The first answer asks for a pause of 5 seconds and the second accepts, so the same batch is
  // posted twice.
  FlushFixture f({status(429, "", "5"), status(200)});
  auto handle = TelemetryPipeHandle::start(f.pipe);
  ASSERT_TRUE(handle.has_value());
  f.pipe->sink_filter(E::RelayDemoted{.reason = "r"});
  f.clock->advance_millis(30'000);  // the default flush interval
  f.pipe->wake(0);
  EXPECT_TRUE(f.shared->wait_for_requests(1));
  // Also a barrier: the request is counted when it reaches the uploader, perhaps before the worker
  // has handled the 429. Were the clock advanced earlier, the 5 seconds could start from the later
  // time and the second request would not come.
  EXPECT_TRUE((*handle)->flush_blocking(std::chrono::seconds(10)));  // waiting: nothing posted
  EXPECT_EQ(f.requests(), 1U);
  f.clock->advance_millis(5'000);  // the Retry-After, well before the next interval
  f.pipe->wake(0);
  EXPECT_TRUE(f.shared->wait_for_requests(2));
  (*handle)->shutdown(std::chrono::seconds(10));
  // Still 2 after the shutdown, since its final flush finds nothing left to send. The event counts
  // as sent once although it was posted twice.
  ASSERT_EQ(f.requests(), 2U);
  EXPECT_EQ(f.request(0).headers[3], f.request(1).headers[3]);
  EXPECT_EQ(f.pipe->stats().events_sent, 1U);
}

// Going to the background (1) requests a flush, and coming back (0) begins a new session.
// Repeating the same state does nothing.
TEST(Worker, AppStateAndSessions) {
  FlushFixture f({status(200)});
  auto handle = TelemetryPipeHandle::start(f.pipe);
  ASSERT_TRUE(handle.has_value());
  const std::string first = f.pipe->stats().session_id;
  f.pipe->notify_app_state(1);
  // Lets the worker take the first background wake-up. Otherwise its flag might still be set when
  // the check below looks for one from the repeated call.
  EXPECT_TRUE((*handle)->flush_blocking(std::chrono::seconds(10)));
  f.pipe->notify_app_state(1);  // no second summary, no second flush request
  EXPECT_EQ(f.pipe->wake_flags() & kWakeAppBackground, 0);
  f.pipe->notify_app_state(0);
  EXPECT_NE(f.pipe->stats().session_id, first);

  f.pipe->set_enabled(false);
  // Read after the switch, so the comparison covers only what end_session does while disabled.
  const std::string second = f.pipe->stats().session_id;
  (*handle)->end_session();  // nothing while disabled
  EXPECT_EQ(f.pipe->stats().session_id, second);
  f.pipe->set_enabled(true);
  (*handle)->end_session();
  EXPECT_NE(f.pipe->stats().session_id, second);
  (*handle)->shutdown(std::chrono::seconds(10));
}

}  // namespace
}  // namespace velkor::telemetry
