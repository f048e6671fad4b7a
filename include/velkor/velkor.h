/* The flat C interface of libvelkor: byte buffers, call statuses, object
 * handles, callback tables and every exported function. Every export may be
 * called from any thread; see the notes on each group for ownership.
 *
 * Using the library
 * - Identity. An engine first goes by the user_id of its configuration.
 *   initialize_mls (or initialize_mls_with_file_stores) derives this
 *   device's address from its identity key, "vel1" and 40 more characters
 *   (local_address returns it, the "identity_ready" event carries it), and
 *   the engine goes by that address from then on. Other engines do the
 *   same, so name every peer by its address: recipients, and the peer ids
 *   handed to the link calls (ble_peer_discovered, ble_fragment_received...).
 *   A BLE peer named otherwise (by its radio address, say) has a resend of
 *   a text this device already holds answered only once a whole copy of it
 *   arrives, so at its first fragment only where it is of one fragment; over
 *   a lossy air more of the texts it sent here end message_failed at it
 *   although they arrived.
 * - Handles. Every method consumes one reference of the handle it is called
 *   on: pass a clone (bind_velkor_bind_fn_clone_velkor, which consumes
 *   nothing) to each call, or the call gives up the host's last reference
 *   and the engine is destroyed when it returns.
 * - initialize_mls takes ownership of both storage handles, also when it
 *   fails or has nothing to do: the library calls the table's free for each
 *   once it lets go. Never free or reuse them.
 * - process. The engine has no thread of its own. A peer coming into reach
 *   gets the first 20 messages waiting for it at once and the rest 20 at
 *   each process call after, in the order they were sent; every
 *   retry (the first one a second after a failed send, then backing off),
 *   acknowledgement timeouts (10 s by default), session timeouts and
 *   housekeeping run only inside process. Call it about once a second while
 *   running; a call with nothing due does almost nothing.
 * - File stores: initialize_mls_with_file_stores fails with InvalidConfig
 *   for a key that does not open the stores written before, InvalidArgument
 *   for a malformed key (not 32 bytes, or all zero), InvalidState for
 *   stores another engine object or process holds locked, and Mls "MLS
 *   error: store directory … is unusable: No space left on device (os error
 *   28)" for a store directory on a full disk or over its quota.
 * - Events are JSON objects with a "type" member, handed to the
 *   EventCallback when one is set and queued for poll_event (1000 at most;
 *   the oldest is dropped first); an event whose on_event fails is still
 *   queued. A received file arrives whole, once complete, as standard
 *   base64 in the "file_data" member of its "file_received" event.
 * - A message is acknowledged to its sender only after its
 *   "message_received" event was raised, so an acknowledged message always
 *   reaches the host, also when a host callback fails. A failing transport
 *   notifier fails nothing: the frames stay queued for the next pull, and
 *   the send that queued them succeeds.
 * - A BLE fragment the link cannot use (malformed, inconsistent with the
 *   message being reassembled, or over the size limit) is dropped with a
 *   log line and ble_fragment_received still succeeds.
 *
 * Conventions shared by all exports:
 * - Compound values (strings, byte strings, records, enums, optionals,
 *   sequences, maps) travel in a ByteBuffer. Numbers are big-endian; a
 *   string is an i32 length and UTF-8 bytes, except a whole argument or
 *   result string, which is its raw UTF-8 bytes alone; enums are an i32
 *   holding the variant's index + 1; records are their fields in order.
 * - Strings are standard UTF-8: no encoded surrogates, no overlong forms.
 *   An argument holding anything else is refused before the call does
 *   anything: with status 1 and InvalidArgument naming it ("Invalid
 *   argument: recipient is not valid UTF-8: invalid utf-8 sequence of 1
 *   bytes from index 0"), or status 2 ("Failed to convert arg
 *   'message_id': ...") from the calls that declare no error. An Android
 *   host converts a Java string with the standard encoder
 *   (String.getBytes(StandardCharsets.UTF_8)), not JNI's GetStringUTFChars,
 *   whose modified UTF-8 writes a character above U+FFFF as two surrogates.
 * - Every buffer handed to the library was allocated by it
 *   (ffi_velkor_bind_buffer_alloc, _from_bytes, _reserve, or a result). The
 *   library takes ownership of every argument buffer, lifted or not; result
 *   buffers and error buffers belong to the caller, who frees them with
 *   ffi_velkor_bind_buffer_free.
 * - The CallStatus is written only when a call fails: code 1 with a lowered
 *   VelkorError (i32 kind index + 1, then the message as an i32-length
 *   string), code 2 with a raw UTF-8 failure message. A failed call returns
 *   an empty buffer, 0, false or a null handle.
 */
#ifndef VELKOR_VELKOR_H
#define VELKOR_VELKOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELKOR_EXPORT __attribute__((visibility("default")))
#else
#define VELKOR_EXPORT
#endif

/* ---- Buffers and call status ---------------------------------------- */

typedef struct ByteBuffer {
  uint64_t capacity; /* size of the allocation behind data */
  uint64_t len;      /* meaningful bytes at the start of data; read data only when len > 0 */
  uint8_t* data;
} ByteBuffer;

/* Host bytes lent for the duration of one ffi_velkor_bind_buffer_from_bytes call. */
typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

#define VELKOR_CALL_SUCCESS 0
#define VELKOR_CALL_ERROR 1     /* error_buf holds a lowered VelkorError (or StorageError from a storage callback) */
#define VELKOR_CALL_PANIC 2     /* error_buf holds the failure message, raw UTF-8 */
#define VELKOR_CALL_CANCELLED 3 /* future completion only */

/* Set code to 0 and error_buf to an empty buffer before each call. */
typedef struct CallStatus {
  int8_t code;
  ByteBuffer error_buf;
} CallStatus;

VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_alloc(uint64_t size, CallStatus* status);
VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_from_bytes(ForeignBytes bytes, CallStatus* status);
VELKOR_EXPORT void ffi_velkor_bind_buffer_free(ByteBuffer buffer, CallStatus* status);
/* The same contents with room for at least `additional` more bytes; the
 * buffer passed in must no longer be used. */
VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status);

/* ---- Object handles --------------------------------------------------- */

/* Opaque, reference-counted; a constructor returns one reference. Clone and
 * free of a null handle fail with status 2 ("null object handle"). */
typedef void* VelkorHandle;

VELKOR_EXPORT VelkorHandle bind_velkor_bind_fn_clone_velkor(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_free_velkor(VelkorHandle handle, CallStatus* status);
/* A DataStore holds one reference to its engine; a handle of its own. */
typedef void* DataStoreHandle;
VELKOR_EXPORT DataStoreHandle bind_velkor_bind_fn_clone_datastore(DataStoreHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_free_datastore(DataStoreHandle handle, CallStatus* status);
/* A MeshServices holds one reference to its engine, like a DataStore. */
typedef void* MeshServicesHandle;
VELKOR_EXPORT MeshServicesHandle bind_velkor_bind_fn_clone_meshservices(MeshServicesHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_free_meshservices(MeshServicesHandle handle, CallStatus* status);

/* ---- The engine (Velkor) ------------------------------------------------
 * Record arguments and results in ByteBuffers, as named in the comments:
 * VelkorConfig (34 fields, then two optional override records), AckConfig
 * (2 x u64), DedupConfig (2 x u64), RetryConfig (u32, u64, u64, f32, u64,
 * u64, bool), RelayConfig (u8 min battery, bool enabled, RelayPriority),
 * DorsConfig (87 bytes), TransportMetrics, and the statistics records.
 * Enums: ProtocolState 1 Stopped, 2 Running, 3 Paused; RelayPriority
 * 1 Disabled, 2 Normal, 3 High; TransportType 1 Internet, 2 BLE,
 * 3 WiFiDirect, 4 Reticulum, 5 Nostr. */

/* config: VelkorConfig. Returns one reference, or null on failure.
 * Its withhold_ack_on_decrypt_failure decides what becomes of a sealed
 * message or file chunk that does not decrypt here. Set, it is left
 * unacknowledged and its id unrecorded, so that a later copy of the same
 * message (its sender's resend, or the real one after a copy that anyone in
 * range made or the air broke) is still delivered. Clear, it is consumed:
 * acknowledged to its sender, but without a proof of receipt (see
 * "Messaging"), so a sender with keys is not told it was delivered, and its
 * id is not recorded, so a later copy that opens is still delivered. */
VELKOR_EXPORT VelkorHandle bind_velkor_bind_fn_constructor_velkor_new(ByteBuffer config, CallStatus* status);

VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_start(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_stop(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_pause(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_resume(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_process(VelkorHandle handle, CallStatus* status);
/* Returns a ProtocolState. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_state(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_battery_level(VelkorHandle handle, uint8_t level,
                                                                       CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_battery_state(VelkorHandle handle, uint8_t level,
                                                                       int8_t is_charging, CallStatus* status);
/* Returns an optional u8. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_battery_level(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_get_is_charging(VelkorHandle handle, CallStatus* status);
/* state: AppState (1 Foreground, 2 Background, 3 Inactive), for the telemetry pipeline. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_notify_app_state(VelkorHandle handle, ByteBuffer state,
                                                                      CallStatus* status);
/* priority: RelayPriority. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_relay_priority(VelkorHandle handle, ByteBuffer priority,
                                                                        CallStatus* status);
/* Returns a RelayPriority (Normal when the protocol lock is poisoned). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_relay_priority(VelkorHandle handle,
                                                                              CallStatus* status);
/* config: RelayConfig. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_relay_config(VelkorHandle handle, ByteBuffer config,
                                                                         CallStatus* status);
/* Returns a RelayConfig (30, true, Normal when the protocol lock is poisoned). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_relay_config(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_is_relay(VelkorHandle handle, CallStatus* status);
/* Returns MeshRelayStats. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_mesh_relay_stats(VelkorHandle handle,
                                                                                CallStatus* status);
/* Returns MeshRelayTunables. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_mesh_relay_tunables(VelkorHandle handle,
                                                                                   CallStatus* status);
/* config: AckConfig, DedupConfig, RetryConfig. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_ack_config(VelkorHandle handle, ByteBuffer config,
                                                                       CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_dedup_config(VelkorHandle handle, ByteBuffer config,
                                                                         CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_retry_config(VelkorHandle handle, ByteBuffer config,
                                                                         CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_get_pending_ack_count(VelkorHandle handle,
                                                                               CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_get_retry_queue_size(VelkorHandle handle,
                                                                              CallStatus* status);
/* Returns DedupStats (u64 entries, u64 recent, u8 fill percent, string mode). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_dedup_stats(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_erase_custody(VelkorHandle handle, CallStatus* status);
/* Returns CustodyStats. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_custody_stats(VelkorHandle handle, CallStatus* status);
/* Returns Topology. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_topology(VelkorHandle handle, CallStatus* status);
/* Returns a sequence of MessageStatsEntry. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_message_stats(VelkorHandle handle, CallStatus* status);
/* Returns LockDiagnostics (bool held, string location, string holder, u64 held ms). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_protocol_lock_diagnostics(VelkorHandle handle,
                                                                                     CallStatus* status);

/* Link selection and metrics. DorsConfig in and out; transport_type: TransportType. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_dors_config(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_dors_config(VelkorHandle handle, ByteBuffer config,
                                                                        CallStatus* status);
/* Returns an optional TransportMetrics. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_transport_metrics(VelkorHandle handle,
                                                                                 ByteBuffer transport_type,
                                                                                 CallStatus* status);
/* Lifts both arguments and discards them. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_update_transport_metrics(VelkorHandle handle,
                                                                              ByteBuffer transport_type,
                                                                              ByteBuffer metrics, CallStatus* status);
/* Returns a sequence of strings: "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr". */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_active_transports(VelkorHandle handle,
                                                                                 CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_remove_transport(VelkorHandle handle, ByteBuffer transport_type,
                                                                      CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_force_transport(VelkorHandle handle, ByteBuffer transport_type,
                                                                     CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_should_escalate_to_wifi(VelkorHandle handle,
                                                                               CallStatus* status);
VELKOR_EXPORT float bind_velkor_bind_fn_method_velkor_get_delivery_success_rate(VelkorHandle handle,
                                                                                CallStatus* status);
VELKOR_EXPORT uint8_t bind_velkor_bind_fn_method_velkor_get_median_hops(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_get_median_latency(VelkorHandle handle, CallStatus* status);

/* Messaging. recipient, content, user ids and other top-level strings are raw
 * UTF-8; priority: MessagePriority (1 Low, 2 Medium, 3 High, 4 Critical);
 * reply_to_msg, initial_message: optional string; key_package: optional byte
 * string; message_ids: sequence of strings; status: PresenceStatus (1 Online,
 * 2 Away, 3 Offline); options: RichMessageOptions (optional MessagePriority,
 * optional reply_to_msg, optional ContentType, optional ReplyContext, optional
 * MediaMetadata, optional ForwardInfo, optional app_id). Each send returns the
 * new message's id as raw UTF-8 (36-character lower-case UUID); a refused send
 * fails with status 1 and the send error. A send that waits for its delivery
 * acknowledgement stores its record before anything leaves the device: when
 * that write fails, the send fails with the storage's error and nothing is
 * sent. At most 500 messages wait for their delivery acknowledgement, for
 * all recipients together, whether a link took them or they wait for one
 * (file chunks have 100 places of their own): a send beyond that is kept
 * and gives up the message sent or queued least recently, which fails with
 * message_failed "Outbox capacity exceeded". A lower AckConfig
 * max_pending_acks (1,000 by default) bounds the messages a link took
 * further: a send past it is refused before anything goes out, with
 * Internal "Reliability error: Maximum pending ACKs limit reached (no lower
 * priority ACKs to evict)"; send it again once earlier messages were
 * delivered or failed.
 * Only transmissions a link took count toward the retry limit: a message
 * whose acknowledgement does not come is sent again up to RetryConfig
 * max_retries times (10 by default), each after its acknowledgement timeout
 * and a growing backoff, and fails with message_failed "Max retries
 * exceeded" once the last one's answer did not come within the timeout and
 * the backoff a further retry would have had (over five minutes by
 * default). A sealed text goes out with the same bytes for max_retries / 2
 * + 1 transmissions (six by default) and is then sealed anew once for the
 * rest, or earlier when its peer can no longer open it; the recipient
 * answers each resend with the very acknowledgement frame it sent before
 * (for the last 1,024 messages it acknowledged). Over a lossy link what
 * the copies of either deliver thus adds up. While no link takes it (no
 * peer in range, the relay link down) it only backs off, up to one try
 * every RetryConfig max_delay_ms, and
 * fails with message_failed "Outbox lifetime exceeded" after RetryConfig
 * outbox_max_lifetime_ms (7 days by default).
 * A change of the device clock, back or forward, moves no resend of a
 * message or file chunk waiting for its acknowledgement or its next try:
 * their acknowledgement timeouts and backoffs run on a clock that does not
 * jump. The outbox lifetime and the next_retry_at of message_retrying and
 * message_deferred stay on the device clock, the latter its Unix
 * milliseconds when the resend was scheduled plus the wait; so does a
 * Welcome's next resend, whose time is stored, so a clock set back delays
 * it and the session it brings.
 * A delivery acknowledgement from a keyed engine (MLS initialised; its user
 * id is the address its key derives to) proves that the message's recipient
 * made it. It carries in its metadata "ack_proof": a 16-byte tag under a key
 * the two identities agree on (X25519 of their identity keys), or else a
 * 64-byte Ed25519 signature by the acknowledger's identity key; and
 * "ack_key", the acknowledger's public key, beside every signature and
 * beside a tag unless the message was sealed in the one-to-one session (its
 * sender finds the key there). Both cover the acknowledged id, both parties
 * and the hop count and link the acknowledgement reports, none of which a
 * carrier changes, so a relayed, held or custody-carried acknowledgement
 * settles as a direct one does. An acknowledgement from an address without
 * a valid proof settles nothing: no message_delivered, file progress or
 * media_sent, no retry, outbox, key-package or link credit. It is logged and
 * the message goes on to its true verdict. A sealed message or chunk that
 * did not open at its recipient is acknowledged there without a proof. A
 * peer built before acknowledgements carried proofs answers without one:
 * what is sent to it is never told delivered and ends message_failed (a
 * file media_send_failed) when its retries run out, though it arrived; that
 * peer still settles what it sends on the proved acknowledgements it gets.
 * An acknowledger whose user id is no address (an engine without MLS) binds
 * no key and can prove nothing: its acknowledgements count as they come.
 * Content may take up to 262,144 bytes, but not every link carries that much:
 * Wi-Fi Direct, Internet and Reticulum take the whole message; BLE cuts its
 * encoded form (the text plus a few hundred bytes of envelope, over a
 * thousand when sealed) into at most 512 fragments, each the frame size less
 * a 46-byte header. BLE takes a message's first transmission on any link (a
 * text, or a group message's copy for a member) only where those fragments
 * leave 13 bytes of each for a resend of it sealed anew: 9 for the longer id
 * a resend of other bytes carries, 4 for a new seal longer than the first (a
 * sealed envelope in the JSON form writes each ciphertext byte as a number,
 * so its length varies from seal to seal). So BLE carries at most 64,512
 * encoded bytes to a peer at the default 185-byte frame and 231,936 at
 * 512-byte frames (512 x (frame size - 59)), and whatever it took goes again,
 * sealed anew where its first seal no longer opens at the peer, in the forms
 * the peer takes (also after a restart), until it arrives or its retries end.
 * Whether a transmission is a message's first depends on that message alone,
 * whatever else went since and whatever the device clock says: it is not
 * when a link took the message before (for its peer, or for a neighbour to
 * carry), which the message's outbox record keeps across restarts. A record
 * stored by a version of this library that did not keep it counts as taken,
 * as a link may have taken the message.
 * Later transmissions may take up to 71,168 and 238,592 bytes (512 x (frame
 * size - 46)): a resend whose bytes changed or whose peer's frame size
 * changed, one of a message made before the engine started and a relayed copy
 * carry a 9-byte longer id where it still fits in 512 fragments (66,560 and
 * 233,984 bytes, 512 x (frame size - 55)); where it does not, a resend with
 * other bytes than the plain id carried is refused as too large, naming that
 * limit, the others go under the plain id. A new seal the links refuse
 * for its size (the peer's frames shrank, or this device no longer knows that
 * the peer takes the compact forms) goes out at once with the bytes a link
 * took before while the peer can still open them; bytes it can no longer open
 * never go again, and the message fails for its size. A Nostr relay message
 * is at most 65,536 bytes, which holds 40,960 encoded bytes when frames are
 * sealed (padded, then base64) and about 48,800 plain (base64). A message too
 * large for every link that could take it is refused with Transport "Message
 * too large: N bytes exceeds limit of L bytes" (a link that cannot reach a
 * peer in BLE range, such as Wi-Fi Direct connected to other devices only, is
 * not one that could), L being for BLE 64,512 or 231,936, or 71,168 or
 * 238,592 where N exceeds even those; to a BLE peer out of range that is more
 * than 512-byte frames carry. send_group_message is refused so when its copy
 * for every other member is; a copy only some members' links refuse is not
 * sent to them, and group_message_partial_failure names them. One found too
 * large only later (sent while its peer was away and too large for the peer's
 * frames when it comes back with BLE the only link that reaches it, sealed
 * once the session it waited for formed, queued for BLE before its peer's
 * frame size shrank below what it needs, or a plain Nostr frame a few bytes
 * over once it is dated when the host pulls it) fails at once with
 * message_failed and the link's reason, and the messages behind it still go
 * out.
 * With encryption, a text to a peer this device has no session with yet
 * waits on this device until the session is established, which needs the
 * peer in reach; no third device takes it in custody meanwhile. A frame
 * from the peer sends this device's Welcome of an unconfirmed session again
 * at once (unless a retry is due within 15 s), also one it had given up
 * (the texts waiting for it then failed with message_failed "Welcome
 * delivery failed: RETRY_EXHAUSTED"); a text sent after that waits like any
 * other. One still waiting after RetryConfig
 * pending_message_max_lifetime_ms fails with message_failed "Pending
 * session lifetime exceeded". A device learns the forms its peer takes (the
 * binary wire form, the binary sealed envelope) from the peer's key
 * package; a peer that seals for it in the JSON envelope although both
 * take the binary one (it joined their session from this device's Welcome
 * without this device's key package) gets that key package again, the same
 * frame, at most every 10 s. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_message(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer content, ByteBuffer priority, ByteBuffer reply_to_msg,
    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_message_rich(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer content, ByteBuffer options, CallStatus* status);
/* original_message_json: the received message's JSON; priority: optional MessagePriority (absent: Medium). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_forward_message(
    VelkorHandle handle, ByteBuffer original_message_json, ByteBuffer recipient, ByteBuffer priority,
    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_presence_update(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer status, CallStatus* call_status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_read_receipt(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer message_ids, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_typing_indicator(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer conversation_id, int8_t is_typing, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_connection_request(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer sender_name, ByteBuffer key_package,
    ByteBuffer initial_message, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_accept_connection_request(
    VelkorHandle handle, ByteBuffer requester, ByteBuffer accepted_by_name, ByteBuffer key_package,
    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_cancel_connection_request(
    VelkorHandle handle, ByteBuffer recipient, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_reject_connection_request(
    VelkorHandle handle, ByteBuffer requester, CallStatus* status);

/* Blocked users. get_blocked_users returns a sequence of strings in
 * ascending byte order; is_user_blocked fails only on a poisoned lock.
 * When the storage fails to keep a block_user or unblock_user, the call
 * reports that error (Internal) and the change holds until a restart; the
 * same call again stores it. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_block_user(
    VelkorHandle handle, ByteBuffer user_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_unblock_user(
    VelkorHandle handle, ByteBuffer user_id, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_is_user_blocked(
    VelkorHandle handle, ByteBuffer user_id, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_blocked_users(VelkorHandle handle, CallStatus* status);

/* Runs one receive step; returns an optional string: the received user
 * message as a JSON object, or none. Never fails with status 1. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_receive_message(VelkorHandle handle, CallStatus* status);

/* Files and media. The sends return the transfer's file id as raw UTF-8
 * ("file_" and a UUID unless options name one); content_type: ContentType
 * index; media_metadata: optional MediaMetadata; options: RichMediaOptions
 * (optional MediaMetadata, caption, reply_to_msg, ReplyContext, ForwardInfo,
 * file_id, app_id). send_file sends content type File without metadata.
 * process_file_chunk feeds one chunk of an inbound assembly (sender
 * "manual:ffi"); a refused chunk fails with "File chunk rejected: " and the
 * reason. get_file_progress returns an optional FileProgress (file_id,
 * chunks_received, total_chunks, percentage); finalize_file fails with
 * "File not found or incomplete". cancel_file_transfer drops an inbound
 * assembly, or a send a restart interrupted (below), and fails with "File
 * transfer not found" when there is neither.
 * A send still under way when the engine stopped cannot go on: a new engine
 * over the same stores raises "media_resend_required" (file_id, recipient,
 * file_name, file_size, app_id) at every start until the host answers it
 * once, either by sending the same bytes to the same recipient again with
 * send_media_rich naming that file_id in its options (the transfer starts
 * over under that id; other bytes or another recipient are refused), or by
 * calling cancel_file_transfer(file_id) to drop it: when it sends the file
 * another way (send_file gives it a new id, which answers nothing) or not
 * at all.
 * A file goes out while its recipient acknowledges its chunks; a chunk that
 * missed its recipient goes out again as soon as the recipient is in reach of
 * the transfer's link, so a file crosses in short meetings too; an unanswered
 * chunk a link took goes out again within 70 s (its acknowledgement wait,
 * 10 s by default, and at most 60 s of back-off). How a file ends, on each
 * side: the recipient acknowledges a chunk only while it holds it (stored,
 * below), and the chunk that completes the file only once the file passed its
 * size and checksum checks and was delivered; it never acknowledges a chunk
 * it refuses. The sender raises "media_sent" (file_id, content_type,
 * recipient) once every chunk was acknowledged, and "media_send_failed"
 * (file_id, recipient, reason) when the recipient acknowledged none for more
 * than 300 s (reason "stale_timeout": away, out of range, or refusing the
 * file), when one chunk went unacknowledged through all its resends ("max
 * retries exceeded"), when a chunk cannot be sealed ("chunk encryption
 * failed"), or when a chunk's message leaves the outbox otherwise (its
 * reason, for example "outbox eviction"); after it nothing of that file goes
 * out: send it again once the peer is back. The recipient raises
 * "file_received" once it holds every chunk and the file passed its checks,
 * and "file_receive_failed" (file_id, file_name, sender, reason) when no new
 * chunk came for more than 300 s ("stale_timeout"), when the file failed its
 * checks ("integrity_check_failed"), or when its limits refused it
 * ("too_many_transfers", "sender_quota_exceeded", "buffer_budget_exhausted");
 * it raises either only for a file whose first chunk (index 0) it received. A
 * recipient that gave a file up (failed it for any of these reasons) refuses
 * the file's later chunks without acknowledging them as long as they keep
 * coming, and until 300 s after the last (for the last 1,024 files it gave
 * up); its sender, hearing nothing more, ends "media_send_failed" too. Of
 * 3,000 sealed 100 KB files sent over BLE alone (185-byte frames) to a
 * recipient away for a minute, then over an air losing a fifth of the frames,
 * 3 ended "media_send_failed" although their recipient received them, 6
 * failed on both sides and none was told sent without being received. With
 * encryption, at most two files go to one recipient at a time: a third send
 * is refused with TooManyMediaTransfers "Too many concurrent media transfers
 * to <recipient>; retry after an active transfer completes". A refused send
 * raises no event for the file.
 * A receiving engine stores each chunk of a file under way in the
 * protocol-state storage before it acknowledges it (category
 * "inbound_chunks", one sealed record a little larger than the chunk: 4 KiB
 * over BLE, 32 KiB over Wi-Fi Direct, 256 KiB over the Internet), except
 * the chunk that completes the file, acknowledged once the file is
 * delivered; it drops the records once the file is delivered or has
 * failed. A restart loses none of them, and the file completes when its
 * sender goes on; a start (initialize_mls) that fails takes none of them up
 * and delivers nothing. A file is delivered once, whatever the storage
 * refuses. A record the storage fails to drop is dropped later (a later
 * process call, or the next start) and never taken up again: the end of its
 * transfer is marked beside it, or, when the protocol-state storage refuses
 * that too, in the MlsStorageProvider (namespace "ended_inbound_transfers",
 * an empty value per transfer, removed with the records; at most 256). Only
 * when both refuse does a start take the leftovers up, as a transfer that
 * cannot complete and may end with "file_receive_failed" (reason
 * "stale_timeout") for a file already received. While that storage
 * refuses writes (a full disk), chunks are left unacknowledged and their
 * sender sends them again. Without a protocol-state storage or its record
 * key, chunks are held in memory only and a restart loses the files under
 * way. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_file(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer file_data, ByteBuffer file_name, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_media(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer file_data, ByteBuffer file_name, ByteBuffer content_type,
    ByteBuffer media_metadata, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_media_rich(
    VelkorHandle handle, ByteBuffer recipient, ByteBuffer file_data, ByteBuffer file_name, ByteBuffer content_type,
    ByteBuffer options, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_process_file_chunk(
    VelkorHandle handle, ByteBuffer file_id, uint32_t chunk_index, uint32_t total_chunks, uint64_t file_size,
    ByteBuffer file_name, ByteBuffer file_checksum, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_file_progress(
    VelkorHandle handle, ByteBuffer file_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_finalize_file(
    VelkorHandle handle, ByteBuffer file_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_cancel_file_transfer(
    VelkorHandle handle, ByteBuffer file_id, CallStatus* status);

/* BLE link. The host owns the radio: it reports the adapter, its peers and
 * their usable frame size, hands in every received fragment (peer_id is the
 * sender; the call runs the receive path before it returns), and after
 * on_fragments_available pulls ble_get_next_fragment until it returns none:
 * an optional OutboundPacket (string peer, byte string data). A fragment the
 * link cannot use is dropped and the call still succeeds. Fragments may be
 * handed in in any order, more than once and from several peers: those
 * that carry the same id text are put together, a repeated one replacing
 * the copy held, and the message goes to the engine the moment its last
 * missing fragment is in. Up to 64 messages are put together at once (a
 * 65th evicts the least complete), each in up to 1 MiB of memory plus 12
 * bytes a fragment: at most 65 MiB, which only a peer sending oversized
 * fragments on purpose comes near (a message this library cuts takes at
 * most 233 KiB). A message whose fragments stop coming is dropped 30 s
 * after its last one, but what it held waits up to 911 s (the span of one
 * message's resends at the default retry settings; up to 64 messages and
 * 1 MiB of memory, bookkeeping included, the longest silent going first)
 * for a resend of the same bytes to complete it. A message completed here is
 * kept once the engine took it (received it, or knew it as a duplicate; up to
 * 1,024 messages and 1 MiB of memory together with those the engine is still
 * judging, bookkeeping included, each up to 256 KiB), with its sender as the
 * peer it came from (the address it names; a copy a device relayed came from
 * no one), whoever handed in the fragment that completed it, up to 911 s
 * after it last went to the engine, the one that went longest ago going
 * first, so that its sender's resends (it missed the acknowledgement) are
 * acknowledged again. What is kept under an id text stays until it goes:
 * whatever completes under that text later (anyone's, its bytes cut into
 * another count or a message of their own) goes to the engine but is not
 * kept, nor is a send naming another sender than the sends of its message
 * kept, and a message whose id is not the id text's is never kept as that
 * message. A fragment under its id text and count that carries the kept bytes
 * at its index is a copy fragment, and the message goes to the engine again
 * (which sends its acknowledgement again):
 *   (1) at any fragment under its id (its id text, or another send's of the
 *   same message, see below) from the peer it came from, once no send of it
 *   went to the engine for more than 5 s: each transmission of a resend
 *   from its sender draws one at its first fragment that arrives, however
 *   many the air lost, sealed anew or not;
 *   (2) at the copy fragment that makes a whole copy: copy fragments from
 *   the peer it came from count towards one (with those that repeated an
 *   index while the message was put together, also across an expiry),
 *   those from all other peers towards another; for a copy a device relayed
 *   (its hop count above 0) all count together, as several relays' do.
 * Each time it goes, one uncounted copy fragment at each index is spent, of
 * the peer's (of the others', for a whole copy of theirs). Nothing
 * else touches those counts: a fragment of other bytes or of another count
 * under its id, from anyone, neither spends, resets nor delays them, and
 * costs the same whatever the message's size. Fragments of other bytes
 * under its id text and count from the peer it came from (a resend sealed
 * anew by a sender that does not mark it) are put together on their own,
 * with the kept bytes at the indices where copy fragments came since the
 * last whole copy or such put-together, and go to the engine once whole;
 * one that does not decode costs the copy fragments nothing. Fragments of
 * other bytes from anyone else are put together only with one another. So
 * someone in range who never sent the message draws an acknowledgement
 * only with a whole copy of its own, or, using its sender's peer id, one
 * each 5 s and one with what each resend of the sender's left at most; the
 * air repeating fragments draws one only with a whole copy or from the
 * sender after 5 s. A copy the engine did not take (it does not decode or
 * does not open: broken on the air, or sent by anyone in range ahead of the
 * real one) is forgotten at once, and the fragments that follow complete the
 * message afresh (with withhold_ack_on_decrypt_failure clear, the engine
 * consumes a sealed copy that does not open: see the constructor). A resend
 * whose bytes differ from the send before it (a text sealed anew, another
 * wire form) or that is cut for another frame size, and a copy a device
 * relays carry the message id followed by "~" and 8 hex digits where the 512
 * fragments still hold it, so that they are never joined with the fragments
 * of another send: each is another send, completed, kept and acknowledged
 * again on its own (eight sends of one message are kept, and what was kept
 * of unfinished ones, at most: a further one is not, and goes to the engine
 * each time it completes). The counters never fail. Report each peer's usable frame
 * size with ble_set_peer_mtu once the connection has negotiated it
 * (max_payload: the largest frame the host can write to that peer, kept up
 * to 512 bytes; 184 or less drops the stored size): frames to a peer without
 * one stay at 185 bytes, where a short plain text message takes three
 * fragments (one or two once the peer takes the binary wire form), a short
 * sealed one eleven (ten with the binary wire form alone, four once the peer
 * takes the binary sealed envelope too) and an acknowledgement four (two in
 * the binary wire form; a signed one, between engines with keys for a
 * message not sealed, five and three); at 512 bytes a short sealed text
 * takes four (two with both binary forms). Resends add up at the receiver:
 * a sealed text goes out with the same bytes for its first six
 * transmissions (some 81 s at the default retry settings), then with those
 * of one new seal, and every resend of a received message is answered
 * with the same acknowledgement frame, so that what the fragments kept from
 * each copy complete it. Over an air that loses a fifth of the frames for
 * a text's whole retry schedule, about one text in 100,000 ends
 * message_failed although its recipient has it, every copy of every
 * acknowledgement having lost a fragment. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_status_changed(
    VelkorHandle handle, int8_t is_available, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_peer_discovered(
    VelkorHandle handle, ByteBuffer peer_id, int16_t rssi, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_peer_lost(
    VelkorHandle handle, ByteBuffer peer_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_fragment_received(
    VelkorHandle handle, ByteBuffer peer_id, ByteBuffer fragment, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_ble_get_next_fragment(
    VelkorHandle handle, CallStatus* status);
/* Does nothing: BLE frames have no confirmation. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_return_fragment(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_set_peer_mtu(
    VelkorHandle handle, ByteBuffer peer_id, uint32_t max_payload, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_ble_clear_peer_mtu(
    VelkorHandle handle, ByteBuffer peer_id, CallStatus* status);
VELKOR_EXPORT uint32_t bind_velkor_bind_fn_method_velkor_ble_get_peer_count(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_ble_undersized_mtu_reports(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_ble_fragment_fallback_count(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_velkor_ble_recipient_not_among_peers_count(
    VelkorHandle handle, CallStatus* status);

/* Wi-Fi Direct link: whole messages. Pulls return none until the host has
 * reported the group connected with wifi_direct_status_changed(1); the pull
 * returns an optional OutboundPacket. Ingress fails with a Transport error
 * ("Failed to process WiFi Direct message: ...") when the link refuses it. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_wifi_direct_status_changed(
    VelkorHandle handle, int8_t is_connected, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_wifi_direct_peer_connected(
    VelkorHandle handle, ByteBuffer peer_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_wifi_direct_peer_disconnected(
    VelkorHandle handle, ByteBuffer peer_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_wifi_direct_message_received(
    VelkorHandle handle, ByteBuffer peer_id, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_wifi_direct_get_next_message(
    VelkorHandle handle, CallStatus* status);

/* Transport callbacks: callback is a handle of the interface named (register
 * its table first). The library calls it, with its protocol lock held, when
 * the link queues outbound data: schedule the pulls, do not call back into the
 * engine from inside it (such a call fails with InvalidState, see Host events).
 * release_transport_lock undoes force_transport. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_ble_transport_callback(
    VelkorHandle handle, uint64_t callback, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_wifi_direct_transport_callback(
    VelkorHandle handle, uint64_t callback, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_reticulum_transport_callback(
    VelkorHandle handle, uint64_t callback, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_nostr_transport_callback(
    VelkorHandle handle, uint64_t callback, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_release_transport_lock(VelkorHandle handle, CallStatus* status);

/* Internet relay link. Pulls return none until the host has reported the
 * connection with internet_status_changed(1); each pulled
 * InternetOutboundMessage (string message_id, string recipient, byte string
 * data, optional reply_to_msg, optional relay_operation, optional
 * relay_payload) is later confirmed or failed by its message_id. reason: an
 * optional string ("relay_pushed" and "relay_pushed_stored" keep the link's
 * pending confirmation); last_seen_ms: an optional u64; capabilities: a
 * sequence of strings. An empty peer_id on ingress means the relay named no
 * sender. Only status, ingress and capabilities can fail with status 1. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_status_changed(
    VelkorHandle handle, int8_t is_connected, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_message_received(
    VelkorHandle handle, ByteBuffer peer_id, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_internet_get_next_message(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_confirm_sent(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
/* As _with_reason with "Internet transport send failed". */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_send_failed(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_send_failed_with_reason(
    VelkorHandle handle, ByteBuffer message_id, ByteBuffer reason, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_peer_presence(
    VelkorHandle handle, ByteBuffer peer_id, int8_t online, ByteBuffer last_seen_ms, CallStatus* status);
/* Returns a sequence of strings: the peers to watch on the relay. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_internet_presence_watchlist(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_relay_capabilities(
    VelkorHandle handle, ByteBuffer capabilities, CallStatus* status);
/* report_json: the relay's delivery report for a group broadcast. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_group_report_received(
    VelkorHandle handle, ByteBuffer report_json, CallStatus* status);
/* 1 when the group is synced or its registration was sent. */
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_request_group_relay_registration(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);
/* Returns a GroupRelaySyncState (Synced, Pending, NotRegistered). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_group_relay_sync_state(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);

/* Reticulum gateway link: as the Internet relay link; the pull returns an
 * optional ReticulumOutboundMessage (string message_id, string recipient,
 * byte string data, optional reply_to_msg). */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_status_changed(
    VelkorHandle handle, int8_t is_connected, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_message_received(
    VelkorHandle handle, ByteBuffer peer_id, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_reticulum_get_next_message(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_confirm_sent(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
/* As _with_reason with "Reticulum transport send failed". */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_send_failed(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_send_failed_with_reason(
    VelkorHandle handle, ByteBuffer message_id, ByteBuffer reason, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_peer_presence(
    VelkorHandle handle, ByteBuffer peer_id, int8_t online, ByteBuffer last_seen_ms, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_reticulum_presence_watchlist(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_gateway_capabilities(
    VelkorHandle handle, ByteBuffer capabilities, CallStatus* status);

/* Address declarations. The relay's or gateway's binding of this connection
 * to an address, or its refusal (reason text), never fail; a binding that is
 * not this device's address raises a security warning. gateway_address_
 * declaration signs the gateway's 32-byte challenge and returns an
 * AddressDeclaration (string address, byte string public_key, byte string
 * signature); it fails (status 1) for another challenge length or before MLS
 * is initialised. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_address_declared(
    VelkorHandle handle, ByteBuffer address, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_internet_address_declaration_refused(
    VelkorHandle handle, ByteBuffer reason, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_address_declared(
    VelkorHandle handle, ByteBuffer address, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_reticulum_address_declaration_refused(
    VelkorHandle handle, ByteBuffer reason, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_gateway_address_declaration(
    VelkorHandle handle, ByteBuffer challenge, CallStatus* status);

/* Nostr relay link: exists once MLS is initialised (before that the pulls
 * and getters return none and the reports only reach the engine). The host
 * subscribes with the "REQ" text of nostr_get_subscription_filter (again
 * after every reconnect), publishes each NostrOutboundEvent (string
 * message_id, string event_id, string relay_message: the ["EVENT", ...] text
 * to send unchanged) and reports its fate by message_id; pulls return none
 * until nostr_status_changed(1). Received events go in with the author's
 * public key (hex) and the content bytes (base64-decoded for kind 1059, the
 * decoded frame for kind 4); created_at moves the receive watermark.
 * Directory queries: pull a NostrQuery (string query_id, string
 * filter_json: the whole "REQ" text), hand every returned event (its JSON
 * text) to nostr_query_event_received and end with nostr_query_completed.
 * nostr_get_public_key: the link's public key as 64 lower-case hex. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_status_changed(
    VelkorHandle handle, int8_t is_connected, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_nostr_get_public_key(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_nostr_get_subscription_filter(
    VelkorHandle handle, ByteBuffer subscription_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_message_received(
    VelkorHandle handle, ByteBuffer nostr_pubkey, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_message_received_at(
    VelkorHandle handle, ByteBuffer nostr_pubkey, ByteBuffer data, uint64_t created_at, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_nostr_get_next_message(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_confirm_sent(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
/* As _with_reason with "Nostr transport send failed". */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_send_failed(
    VelkorHandle handle, ByteBuffer message_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_send_failed_with_reason(
    VelkorHandle handle, ByteBuffer message_id, ByteBuffer reason, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_nostr_get_next_query(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_query_event_received(
    VelkorHandle handle, ByteBuffer query_id, ByteBuffer event_json, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_nostr_query_completed(
    VelkorHandle handle, ByteBuffer query_id, CallStatus* status);
/* Looks a username up in the Nostr directory: returns 1 when a new lookup
 * was queued, 0 when one for the same normalised name is in flight; either
 * way one "protocol.username.resolved" event answers (within 30 s of the
 * query). Fails (status 1) for a name that does not normalise, with
 * discovery off, before start or with 64 lookups waiting. */
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_resolve_username(
    VelkorHandle handle, ByteBuffer username, CallStatus* status);
/* MLS, secure sessions and identity. initialize_mls takes an
 * MlsStorageProvider and a ProtocolStateStorageProvider handle (register
 * both tables first); it must be called while stopped, and once it has
 * succeeded later calls succeed without touching either provider. Before it,
 * the identity and MLS calls fail with "MLS not initialized" (or "MLS error:
 * MLS encryption not initialized" for the session operations), while the
 * getters (is_mls_initialized, local_address, has_pending_key_package,
 * mls_has_session, mls_list_sessions, mls_get_pending_welcome,
 * mls_get_pending_key_packages) answer false, none or an empty sequence.
 * Records: WelcomeMessage (string group_id, byte string welcome_data, string
 * inviter_id, optional string group_name, u64 timestamp_ms); EncryptedMessage
 * (string group_id, string message_type "Application" / "Welcome" /
 * "Commit" / "Proposal", u64 epoch, byte string ciphertext, string sender_id,
 * u64 timestamp_ms); GroupDetails (string group_id, optional string name,
 * sequence of string members, u64 epoch, bool is_session, u64 created_at_ms,
 * u64 last_activity_ms); MlsKeyPackage (string package_id, string user_id,
 * byte string key_package_data, u64 created_at_ms, u64 expires_at_ms, bool
 * synced); EstablishmentState 1 NoKeyPackage, 2 HaveKeyPackage,
 * 3 SessionPending, 4 SessionConfirmed. Byte-string results carry their i32
 * count. sign_data and identity_assertion refuse data that begins like one
 * of this identity's own signed records. verify_signature needs no MLS and
 * fails only for an unusable key; derive_user_id_from_public_key hashes any
 * bytes without touching the engine. establish_secure_session sends the
 * Welcome itself and returns a copy (none when a session existed);
 * mls_create_session sends nothing: the host delivers the returned Welcome.
 * mls_encrypt_for_user creates a session when none exists and leaves its
 * Welcome pending (mls_get_pending_welcome / mls_clear_pending_welcome).
 * rekey_session answers false within 30 s of any re-key of the peer's
 * session.
 * initialize_mls fails with the storage's error when the protocol-state
 * record key can be neither loaded from nor stored in the
 * MlsStorageProvider; a later call tries again. Until a call has
 * succeeded the engine keeps nothing in storage (it has no record key to
 * seal with, and never writes message content in the clear): what it
 * queues meanwhile, such as texts sent without encryption to a peer out of
 * reach, is held in memory only, and a restart loses it without an event.
 * The call that succeeds stores the texts still waiting to go out.
 * A device restored from an older copy of its stores goes back to the state
 * in that copy: edits and messages it made after the copy and had not yet
 * delivered are lost (those that reached a peer stay there, and documents
 * come back to it through sync), and its group states go back to their
 * older epochs. Its one-to-one sessions fall behind its peers': a side
 * re-keys on the first sealed message under a key it already opened another
 * message with, and on the second in a row (none opened between) that lies
 * behind its out-of-order window of 32 or was sealed under a session it has
 * since replaced; what either device sent meanwhile is left unacknowledged
 * and goes out again sealed under the new session. Until then the restored
 * device seals under ratchet keys it used before the copy was put back; the
 * fresh reuse guard of each message keeps their nonces apart. Key packages
 * handed out after the copy are unknown to the restored device, so a
 * session another device makes from one fails until that device gets a
 * fresh one.
 * Besides the host's request, what re-keys a one-to-one session is a sealed
 * message of the peer as above, one whose clear epoch is not the session's,
 * or one sealed more than 1000 messages ahead of the last it opened. Sealed
 * messages are not signed: anyone in range can make such a frame in a
 * peer's name from one it overheard (the epoch raised, a byte of the sealed
 * sender data changed) or copy an old one. So these re-keys wait 30 s after
 * the one before, doubling with each up to 4 minutes, back to 30 s once an
 * hour has passed after the wait ended with none: frames that never open
 * cost a session at most 4 re-keys in their first 6 minutes and 15 an hour
 * (18 in the first). The wait is the same for a genuine desynchronisation
 * (a peer put back to an older copy of its stores) that follows such
 * frames: its re-key can come up to 4 minutes late, and what the two sent
 * meanwhile goes out again under the new session.
 * A copy of one of the last 32 messages a side opened from its peer under
 * the present session is a replay and never re-keys; an older copy, or one
 * opened under a session since replaced, cannot be told from what a peer
 * that went back sends, and counts as such. A message whose sealed content
 * was changed never re-keys: it fails to decrypt. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_initialize_mls(
    VelkorHandle handle, uint64_t mls_storage, uint64_t state_storage, CallStatus* status);
/* initialize_mls_with_file_stores takes two directories (mls_root,
 * state_root: different, neither inside the other) and a 32-byte store key
 * (not all zero) in place of the providers: it opens the built-in sealed
 * file stores there, under a directory derived from the configured user and
 * app ids, locks them against a second opener, and initialises MLS over them
 * like initialize_mls. A key that does not open stores written before fails
 * with "Invalid configuration: the store key does not open the store at …";
 * stores locked by another engine object or process fail with "Invalid
 * state: ". The key bytes are wiped once read. close_file_stores gives the
 * stores up for good after stop (refused while running; nothing to do when
 * none are open): start, initialize_mls, initialize_mls_with_file_stores and
 * enable_telemetry then fail on this object, and a new one may open the
 * same directories. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_initialize_mls_with_file_stores(
    VelkorHandle handle, ByteBuffer mls_root, ByteBuffer state_root, ByteBuffer store_key, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_close_file_stores(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_is_mls_initialized(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_local_address(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_identity_public_key(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_sign_data(
    VelkorHandle handle, ByteBuffer data, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_verify_signature(
    VelkorHandle handle, ByteBuffer public_key, ByteBuffer data, ByteBuffer signature, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_identity_assertion(
    VelkorHandle handle, ByteBuffer signed_data, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_create_invite(
    VelkorHandle handle, ByteBuffer petname, int8_t sign, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_derive_user_id_from_public_key(
    VelkorHandle handle, ByteBuffer public_key, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_establish_secure_session(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_establishment_state(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_has_pending_key_package(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_rekey_session(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_create_session(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_mls_delete_session(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_mls_has_session(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_list_sessions(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_encrypt_for_user(
    VelkorHandle handle, ByteBuffer user_id, ByteBuffer plaintext, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_decrypt(
    VelkorHandle handle, ByteBuffer encrypted, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_decrypt_from_user(
    VelkorHandle handle, ByteBuffer encrypted, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_join_session(
    VelkorHandle handle, ByteBuffer welcome, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_process_welcome(
    VelkorHandle handle, ByteBuffer welcome, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_get_pending_welcome(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_mls_clear_pending_welcome(
    VelkorHandle handle, ByteBuffer peer, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_generate_key_package(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_get_or_create_key_package(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_mls_get_pending_key_packages(
    VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_mls_mark_key_package_synced(
    VelkorHandle handle, ByteBuffer package_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_mls_import_key_package(
    VelkorHandle handle, ByteBuffer user_id, ByteBuffer key_package_data, CallStatus* status);
/* Groups. Roles travel as "admin" or "member"; get_group_roles returns a
 * map<string, string>, get_group_info an optional GroupDetails (none for a
 * group this device does not hold), the two sends a sequence of message ids.
 * priority: optional MessagePriority (absent: Medium); reply_to_msg: optional
 * string.
 * A group message goes to each member as a copy of its own. A copy that
 * could no longer open at its member when it is sent again (sealed in an
 * epoch the group has left since, or more than 32 messages behind the newest
 * the member opened of this device's) is sealed anew for that member: at
 * most 256 such copies per group and epoch between two messages to the
 * whole group (none after a restart before the next one), and never in a
 * later epoch when someone joined the group after the message was sent (the
 * newcomer could read it). After this device restarted it no longer knows
 * who could open the copies it sent before: one that would need a new seal
 * goes out as it was, cannot open, and ends in message_failed once its
 * retries run out. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_create_group(
    VelkorHandle handle, ByteBuffer name, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_invite_to_group(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer invitee, CallStatus* status);
/* One member per call; admins only. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_remove_from_group(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer member, CallStatus* status);
/* Transport failures come back as SendFailed. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_leave_group(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_rename_group(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer new_name, CallStatus* status);
/* role: "admin" or "member", any letter case. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_member_role(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer member, ByteBuffer role, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_member_role(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer member, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_group_roles(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_get_group_info(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_list_groups(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_send_group_message(
    VelkorHandle handle, ByteBuffer group_id, ByteBuffer content, ByteBuffer priority, ByteBuffer reply_to_msg,
    CallStatus* status);
/* original_message_json: the received message's JSON. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_forward_message_to_group(
    VelkorHandle handle, ByteBuffer original_message_json, ByteBuffer group_id, ByteBuffer priority,
    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_group_rich_readiness(
    VelkorHandle handle, ByteBuffer group_id, CallStatus* status);
/* Host events. callback: an EventCallback handle (register its table first).
 * poll_event returns an optional string: the oldest queued event's JSON.
 * The library calls on_event on the thread of the call that raised the
 * event, mostly with its protocol lock held. A call into any engine (the
 * one whose callback runs, any other engine of the process, or a DataStore
 * or MeshServices sharing either) from inside on_event, a transport
 * notifier or a storage provider fails at once with InvalidState "Invalid
 * state: the engine was called from inside one of its own callbacks (...);
 * schedule the call to run after the callback has returned" (status 2 with
 * that text for an export without a declared error): queue the reply,
 * receipt or read and make it after the callback returned. get_state,
 * poll_event and protocol_lock_diagnostics answer there, on every engine,
 * as anywhere. Freeing the last handle of an engine may call its storage
 * providers (its state is written on release); there every call on that
 * handle fails the same way, get_state included, clone fails (status 2,
 * that text, a null handle) and free does nothing: a handle whose last
 * reference is gone never comes back. */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_event_callback(VelkorHandle handle, uint64_t callback,
                                                                        CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_poll_event(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_emit_test_event(VelkorHandle handle, CallStatus* status);

/* Telemetry (opt-in; nothing is recorded or uploaded before enable_telemetry).
 * config: TelemetryConfig (api_key, app_id: strings; os: TelemetryOs 1 ios,
 * 2 android, 3 linux, 4 macos, 5 windows, 6 other; os_major: u16; then
 * optional app_version string, debug_logging bool, flush_interval_ms u64,
 * max_batch_bytes u64, max_buffered_records u32, include_device_id bool,
 * pseudonymize_ids bool, mls_verbosity (MlsVerbosity 1 to 3),
 * sample_interval_ms u64, capture_routing_candidates bool,
 * disable_mls_dedup bool). app_state: AppState. The pipeline calls need no
 * engine lock and do nothing without telemetry; flush_telemetry_blocking
 * then returns 0. telemetry_install_id returns an optional string,
 * telemetry_stats an optional TelemetryStats (u64 buffered, sent, accepted,
 * dropped; session id string; optional last error string; optional u64
 * last success time in Unix ms). */
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_enable_telemetry(VelkorHandle handle, ByteBuffer config,
                                                                       ByteBuffer app_state, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_disable_telemetry(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_set_telemetry_enabled(VelkorHandle handle, int8_t enabled,
                                                                            CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_end_telemetry_session(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_velkor_flush_telemetry(VelkorHandle handle, CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_velkor_flush_telemetry_blocking(VelkorHandle handle,
                                                                                 uint64_t timeout_ms,
                                                                                 CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_telemetry_install_id(VelkorHandle handle,
                                                                                 CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_velkor_telemetry_stats(VelkorHandle handle, CallStatus* status);

/* ---- Documents (DataStore) ---------------------------------------------
 * Both constructors take over the Velkor handle's reference (do not free it
 * afterwards; clone it first to keep using it). with_storage makes the
 * host's ProtocolStateStorageProvider (a callback handle) the data layer's
 * storage and returns null on failure, releasing both. Values travel as
 * DataValue JSON texts ({"kind":"int","value":5}, ...); map_get_json
 * returns an optional string. Positions count Unicode scalar values. */
VELKOR_EXPORT DataStoreHandle bind_velkor_bind_fn_constructor_datastore_new(VelkorHandle protocol, CallStatus* status);
VELKOR_EXPORT DataStoreHandle bind_velkor_bind_fn_constructor_datastore_with_storage(VelkorHandle protocol,
                                                                                    uint64_t storage,
                                                                                    CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_map_set(DataStoreHandle handle, ByteBuffer space,
                                                                ByteBuffer doc, ByteBuffer map, ByteBuffer key,
                                                                ByteBuffer value_json, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_map_get_json(DataStoreHandle handle, ByteBuffer space,
                                                                           ByteBuffer doc, ByteBuffer map,
                                                                           ByteBuffer key, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_map_delete(DataStoreHandle handle, ByteBuffer space,
                                                                   ByteBuffer doc, ByteBuffer map, ByteBuffer key,
                                                                   CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_list_push(DataStoreHandle handle, ByteBuffer space,
                                                                  ByteBuffer doc, ByteBuffer list,
                                                                  ByteBuffer value_json, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_list_delete(DataStoreHandle handle, ByteBuffer space,
                                                                    ByteBuffer doc, ByteBuffer list, uint32_t index,
                                                                    uint32_t count, CallStatus* status);
VELKOR_EXPORT uint32_t bind_velkor_bind_fn_method_datastore_list_len(DataStoreHandle handle, ByteBuffer space,
                                                                     ByteBuffer doc, ByteBuffer list,
                                                                     CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_text_insert(DataStoreHandle handle, ByteBuffer space,
                                                                    ByteBuffer doc, ByteBuffer text,
                                                                    uint32_t position, ByteBuffer value,
                                                                    CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_text_delete(DataStoreHandle handle, ByteBuffer space,
                                                                    ByteBuffer doc, ByteBuffer text,
                                                                    uint32_t position, uint32_t count,
                                                                    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_text_value(DataStoreHandle handle, ByteBuffer space,
                                                                         ByteBuffer doc, ByteBuffer text,
                                                                         CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_counter_increment(DataStoreHandle handle, ByteBuffer space,
                                                                          ByteBuffer doc, ByteBuffer counter,
                                                                          double delta, CallStatus* status);
VELKOR_EXPORT double bind_velkor_bind_fn_method_datastore_counter_value(DataStoreHandle handle, ByteBuffer space,
                                                                        ByteBuffer doc, ByteBuffer counter,
                                                                        CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_doc_json(DataStoreHandle handle, ByteBuffer space,
                                                                       ByteBuffer doc, CallStatus* status);
VELKOR_EXPORT uint64_t bind_velkor_bind_fn_method_datastore_doc_size(DataStoreHandle handle, ByteBuffer space,
                                                                     ByteBuffer doc, CallStatus* status);
/* data: bytes (i32 count, then the bytes). The 64-digit lower-case hex
 * SHA-256; no lock, usable before MLS initialisation. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_attachment_hash(DataStoreHandle handle, ByteBuffer data,
                                                                              CallStatus* status);

/* Lifecycle and persistence. Edits reach the storage (sealed, so MLS must be
 * initialised) through flush or flush_all, and when the built-in stores are
 * closed or the engine is released; an edit leaves the device only then, so
 * a host that edits and waits sees nothing sync: flush after a burst of
 * edits. flush_all tries every open document and fails with the first
 * failure; success means every edit is stored. list_spaces and list_docs return a sequence of strings; export_raw
 * returns bytes (the whole history). */
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_create_doc(DataStoreHandle handle, ByteBuffer space,
                                                                   ByteBuffer doc, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_delete_doc(DataStoreHandle handle, ByteBuffer space,
                                                                   ByteBuffer doc, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_remove_doc(DataStoreHandle handle, ByteBuffer space,
                                                                   ByteBuffer doc, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_remove_space(DataStoreHandle handle, ByteBuffer space,
                                                                     CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_list_spaces(DataStoreHandle handle, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_list_docs(DataStoreHandle handle, ByteBuffer space,
                                                                        CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_flush(DataStoreHandle handle, ByteBuffer space, ByteBuffer doc,
                                                              CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_flush_all(DataStoreHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_wipe_all(DataStoreHandle handle, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_set_interest(DataStoreHandle handle, ByteBuffer space,
                                                                      ByteBuffer patterns, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_fetch_attachment(DataStoreHandle handle, ByteBuffer space,
                                                                          ByteBuffer hash, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_fetch_attachment_from(DataStoreHandle handle, ByteBuffer space,
                                                                               ByteBuffer member, ByteBuffer hash,
                                                                               CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_provide_attachment(DataStoreHandle handle, ByteBuffer space,
                                                                            ByteBuffer peer, ByteBuffer hash,
                                                                            ByteBuffer data, CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_datastore_decline_attachment(DataStoreHandle handle, ByteBuffer space,
                                                                            ByteBuffer peer, ByteBuffer hash,
                                                                            CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_datastore_export_raw(DataStoreHandle handle, ByteBuffer space,
                                                                         ByteBuffer doc, CallStatus* status);

/* ---- Mesh services (MeshServices) -------------------------------------
 * The constructor is the DataStore's: it takes over the Velkor handle's
 * reference. capabilities: map<string, string> (i32 count, then key and
 * value strings; a repeated key keeps its last value); service_id of
 * discover_services: an optional string. unregister_service returns a
 * boolean byte; the others return the query, request or message id. */
VELKOR_EXPORT MeshServicesHandle bind_velkor_bind_fn_constructor_meshservices_new(VelkorHandle protocol,
                                                                                  CallStatus* status);
VELKOR_EXPORT void bind_velkor_bind_fn_method_meshservices_register_service(MeshServicesHandle handle,
                                                                            ByteBuffer service_id, ByteBuffer version,
                                                                            ByteBuffer capabilities,
                                                                            CallStatus* status);
VELKOR_EXPORT int8_t bind_velkor_bind_fn_method_meshservices_unregister_service(MeshServicesHandle handle,
                                                                                ByteBuffer service_id,
                                                                                CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_meshservices_discover_services(MeshServicesHandle handle,
                                                                                   ByteBuffer service_id,
                                                                                   CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_meshservices_send_service_request(
    MeshServicesHandle handle, ByteBuffer provider, ByteBuffer service_id, ByteBuffer method, ByteBuffer body,
    CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_method_meshservices_respond_to_service_request(
    MeshServicesHandle handle, ByteBuffer request_id, ByteBuffer requester, ByteBuffer service_id, ByteBuffer status,
    ByteBuffer body, CallStatus* call_status);

/* ---- Callback interfaces ---------------------------------------------- */

/* A callback implementation is named by a u64 of the host's choosing. Every
 * table starts with free (called once when the engine lets go of a handle)
 * and clone (never called). Methods get their arguments as fresh buffers the
 * host must free, write a result into *out_return with a buffer from the
 * library's allocator, and report failure through *status: code 1 with a
 * lowered StorageError (4 bytes, i32 index + 1) for the storage methods,
 * code 2 with a UTF-8 message for any method. Tables must outlive every
 * handle of their interface. */
typedef void (*VelkorCallbackFree)(uint64_t handle);
typedef uint64_t (*VelkorCallbackClone)(uint64_t handle);

typedef struct EventCallbackVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  /* event: the event's JSON text (raw UTF-8). */
  void (*on_event)(uint64_t handle, ByteBuffer event, uint8_t* out_return, CallStatus* status);
} EventCallbackVTable;

typedef struct BleTransportCallbackVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  void (*on_fragments_available)(uint64_t handle, uint8_t* out_return, CallStatus* status);
} BleTransportCallbackVTable;

typedef struct WifiDirectTransportCallbackVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  void (*on_messages_available)(uint64_t handle, uint8_t* out_return, CallStatus* status);
} WifiDirectTransportCallbackVTable;

typedef struct ReticulumTransportCallbackVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  void (*on_messages_available)(uint64_t handle, uint8_t* out_return, CallStatus* status);
} ReticulumTransportCallbackVTable;

typedef struct NostrTransportCallbackVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  void (*on_messages_available)(uint64_t handle, uint8_t* out_return, CallStatus* status);
} NostrTransportCallbackVTable;

/* StorageError values: 1 StoreFailed, 2 LoadFailed, 3 DeleteFailed,
 * 4 KeyNotFound, 5 CorruptedData. namespace_ and key are raw UTF-8, data an
 * i32 count then the bytes; load answers an optional byte string (tag 0, or
 * tag 1, count, bytes), list_keys a sequence of strings. */
typedef struct StorageProviderVTable {
  VelkorCallbackFree free;
  VelkorCallbackClone clone;
  void (*store)(uint64_t handle, ByteBuffer namespace_, ByteBuffer key, ByteBuffer data, uint8_t* out_return,
                CallStatus* status);
  void (*load)(uint64_t handle, ByteBuffer namespace_, ByteBuffer key, ByteBuffer* out_return, CallStatus* status);
  void (*delete_)(uint64_t handle, ByteBuffer namespace_, ByteBuffer key, uint8_t* out_return, CallStatus* status);
  void (*list_keys)(uint64_t handle, ByteBuffer namespace_, ByteBuffer* out_return, CallStatus* status);
} StorageProviderVTable;

typedef StorageProviderVTable MlsStorageProviderVTable;
typedef StorageProviderVTable ProtocolStateStorageProviderVTable;

/* Registration replaces the table for every later call, also on handles
 * received before. */
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_eventcallback(const EventCallbackVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(
    const BleTransportCallbackVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_wifidirecttransportcallback(
    const WifiDirectTransportCallbackVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_reticulumtransportcallback(
    const ReticulumTransportCallbackVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_nostrtransportcallback(
    const NostrTransportCallbackVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(const MlsStorageProviderVTable* vtable);
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(
    const ProtocolStateStorageProviderVTable* vtable);

/* ---- Free functions ---------------------------------------------------- */

/* Runs the storage conformance checks against a ProtocolStateStorageProvider
 * handle (register its table first) and returns the JSON report as a string.
 * The provider's declared StorageErrors end up in the report; any other
 * failure of a callback fails the call with status 2. */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_func_run_storage_conformance(uint64_t storage, CallStatus* status);

/* Identity functions that need no engine. derive_address returns the
 * address text of a 32-byte Ed25519 public key; parse_invite returns a
 * ParsedInvite (string address, byte string public_key, optional string
 * petname) of a verified invite; verify_identity_assertion returns the
 * address of the identity a valid assertion (key, signature, signed data)
 * speaks for. Their failures are VelkorError Mls (status 1). */
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_func_derive_address(ByteBuffer public_key, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_func_parse_invite(ByteBuffer invite, CallStatus* status);
VELKOR_EXPORT ByteBuffer bind_velkor_bind_fn_func_verify_identity_assertion(ByteBuffer assertion, CallStatus* status);

/* ---- Contract version and checksums ----------------------------------- */

/* The version of these calling conventions: 30. */
VELKOR_EXPORT uint32_t ffi_velkor_bind_bind_contract_version(void);

VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_constructor_velkor_new(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_start(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_stop(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_pause(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_resume(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_process(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_state(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_battery_level(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_battery_state(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_battery_level(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_is_charging(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_notify_app_state(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_relay_priority(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_relay_priority(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_relay_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_relay_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_is_relay(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_mesh_relay_stats(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_mesh_relay_tunables(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_ack_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_dedup_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_retry_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_pending_ack_count(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_retry_queue_size(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_dedup_stats(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_erase_custody(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_custody_stats(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_topology(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_message_stats(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_protocol_lock_diagnostics(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_dors_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_dors_config(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_transport_metrics(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_update_transport_metrics(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_active_transports(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_remove_transport(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_force_transport(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_should_escalate_to_wifi(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_delivery_success_rate(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_median_hops(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_median_latency(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_message_rich(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_forward_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_presence_update(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_read_receipt(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_typing_indicator(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_connection_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_accept_connection_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_cancel_connection_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reject_connection_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_block_user(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_unblock_user(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_is_user_blocked(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_blocked_users(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_receive_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_file(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_media(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_media_rich(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_process_file_chunk(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_file_progress(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_finalize_file(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_cancel_file_transfer(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_status_changed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_peer_discovered(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_peer_lost(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_fragment_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_get_next_fragment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_return_fragment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_set_peer_mtu(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_clear_peer_mtu(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_get_peer_count(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_undersized_mtu_reports(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_fragment_fallback_count(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_ble_recipient_not_among_peers_count(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_wifi_direct_status_changed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_wifi_direct_peer_connected(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_wifi_direct_peer_disconnected(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_wifi_direct_message_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_wifi_direct_get_next_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_ble_transport_callback(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_wifi_direct_transport_callback(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_reticulum_transport_callback(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_nostr_transport_callback(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_release_transport_lock(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_status_changed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_message_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_get_next_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_confirm_sent(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_send_failed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_send_failed_with_reason(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_peer_presence(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_presence_watchlist(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_relay_capabilities(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_group_report_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_request_group_relay_registration(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_group_relay_sync_state(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_status_changed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_message_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_get_next_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_confirm_sent(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_send_failed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_send_failed_with_reason(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_peer_presence(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_presence_watchlist(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_gateway_capabilities(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_address_declared(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_internet_address_declaration_refused(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_address_declared(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_reticulum_address_declaration_refused(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_gateway_address_declaration(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_status_changed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_get_public_key(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_get_subscription_filter(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_message_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_message_received_at(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_get_next_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_confirm_sent(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_send_failed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_send_failed_with_reason(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_get_next_query(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_query_event_received(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_nostr_query_completed(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_resolve_username(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_event_callback(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_poll_event(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_emit_test_event(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_enable_telemetry(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_disable_telemetry(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_telemetry_enabled(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_end_telemetry_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_flush_telemetry(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_flush_telemetry_blocking(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_telemetry_install_id(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_telemetry_stats(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_initialize_mls(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_initialize_mls_with_file_stores(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_close_file_stores(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_is_mls_initialized(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_local_address(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_identity_public_key(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_sign_data(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_verify_signature(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_identity_assertion(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_create_invite(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_derive_user_id_from_public_key(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_establish_secure_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_establishment_state(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_has_pending_key_package(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_rekey_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_create_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_delete_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_has_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_list_sessions(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_encrypt_for_user(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_decrypt(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_decrypt_from_user(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_join_session(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_process_welcome(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_get_pending_welcome(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_clear_pending_welcome(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_generate_key_package(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_get_or_create_key_package(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_get_pending_key_packages(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_mark_key_package_synced(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_mls_import_key_package(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_create_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_invite_to_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_remove_from_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_leave_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_rename_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_set_member_role(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_member_role(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_group_roles(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_get_group_info(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_list_groups(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_send_group_message(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_forward_message_to_group(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_velkor_group_rich_readiness(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_func_run_storage_conformance(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_func_derive_address(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_func_parse_invite(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_func_verify_identity_assertion(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_eventcallback_on_event(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_bletransportcallback_on_fragments_available(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_wifidirecttransportcallback_on_messages_available(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_reticulumtransportcallback_on_messages_available(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_nostrtransportcallback_on_messages_available(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_constructor_datastore_new(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_constructor_datastore_with_storage(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_map_set(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_map_get_json(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_map_delete(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_list_push(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_list_delete(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_list_len(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_text_insert(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_text_delete(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_text_value(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_counter_increment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_counter_value(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_doc_json(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_doc_size(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_attachment_hash(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_create_doc(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_delete_doc(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_remove_doc(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_remove_space(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_list_spaces(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_list_docs(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_flush(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_flush_all(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_wipe_all(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_set_interest(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_fetch_attachment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_fetch_attachment_from(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_provide_attachment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_decline_attachment(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_datastore_export_raw(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_constructor_meshservices_new(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_meshservices_register_service(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_meshservices_unregister_service(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_meshservices_discover_services(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_meshservices_send_service_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_meshservices_respond_to_service_request(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_mlsstorageprovider_store(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_mlsstorageprovider_load(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_mlsstorageprovider_delete(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_mlsstorageprovider_list_keys(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_protocolstatestorageprovider_store(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_protocolstatestorageprovider_load(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_protocolstatestorageprovider_delete(void);
VELKOR_EXPORT uint16_t bind_velkor_bind_checksum_method_protocolstatestorageprovider_list_keys(void);

/* ---- Futures ---------------------------------------------------------- */

/* No export of this library returns a future; the entry points exist for
 * generated bindings. A continuation gets 0 (ready: call complete) or 1
 * (poll again). */
typedef void* VelkorFutureHandle;
typedef void (*VelkorFutureContinuation)(void* data, int8_t poll_code);

#define VELKOR_DECLARE_FUTURE(suffix, result_type)                                                            \
  VELKOR_EXPORT void ffi_velkor_bind_future_poll_##suffix(VelkorFutureHandle handle,                          \
                                                          VelkorFutureContinuation continuation, void* data); \
  VELKOR_EXPORT result_type ffi_velkor_bind_future_complete_##suffix(VelkorFutureHandle handle,               \
                                                                     CallStatus* status);                     \
  VELKOR_EXPORT void ffi_velkor_bind_future_cancel_##suffix(VelkorFutureHandle handle);                       \
  VELKOR_EXPORT void ffi_velkor_bind_future_free_##suffix(VelkorFutureHandle handle);

VELKOR_DECLARE_FUTURE(u8, uint8_t)
VELKOR_DECLARE_FUTURE(i8, int8_t)
VELKOR_DECLARE_FUTURE(u16, uint16_t)
VELKOR_DECLARE_FUTURE(i16, int16_t)
VELKOR_DECLARE_FUTURE(u32, uint32_t)
VELKOR_DECLARE_FUTURE(i32, int32_t)
VELKOR_DECLARE_FUTURE(u64, uint64_t)
VELKOR_DECLARE_FUTURE(i64, int64_t)
VELKOR_DECLARE_FUTURE(f32, float)
VELKOR_DECLARE_FUTURE(f64, double)
VELKOR_DECLARE_FUTURE(buffer, ByteBuffer)
VELKOR_DECLARE_FUTURE(void, void)

#undef VELKOR_DECLARE_FUTURE

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_VELKOR_H */
