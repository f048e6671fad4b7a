// The stored and carried records a peer or a restore hands over: file
// chunks (JSON and binary), custody records and receipts, pending
// decryption records, discovery records and invites. The first byte picks
// the reader; what reads must write a form that reads back the same.
#include <variant>

#include "file_transfer/file_chunk.h"
#include "fuzz_support.h"
#include "mls/discovery_record.h"
#include "mls/invite.h"
#include "platform/json/reader.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_record.h"

using namespace velkor;

namespace {

// Both arms of file_chunk_case end here, so a chunk that arrived as JSON must also survive the
// binary form with nothing lost that the equality compares.
void check_binary_chunk(const file_transfer::FileChunk& chunk) {
  const auto again = file_transfer::read_binary_file_chunk(file_transfer::write_binary_file_chunk(chunk));
  fuzz::require(again.has_value() && *again == chunk, "file chunk binary round trip");
}

// The same input goes to both readers in turn, and a refusal by the JSON reader does not stop the
// binary one. Only the binary reader's refusal is checked for a message.
void file_chunk_case(std::string_view text, ByteView bytes) {
  if (auto chunk = file_transfer::FileChunk::deserialize(text)) check_binary_chunk(*chunk);
  if (auto chunk = file_transfer::read_binary_file_chunk(bytes)) {
    check_binary_chunk(*chunk);
  } else {
    fuzz::require(!chunk.error().display().empty(), "a refused chunk says why");
  }
}

void custody_record_case(std::string_view text) {
  const auto record = reliability::custody::CustodyRecord::from_json(text);
  if (!record) return;
  // The records are compared, not their text, so input JSON may be laid out differently from what
  // to_json writes. A failed second read compares unequal to the record and so trips this check
  // too.
  fuzz::require(reliability::custody::CustodyRecord::from_json(record->to_json()) == *record,
                "custody record round trip");
}

// The result of the direct check is dropped: it only has to return. The round trip below runs
// whatever it answered, and goes through a parsed JSON value because from_json_value takes no
// text.
void custody_receipt_case(std::string_view text) {
  (void)reliability::custody::check_custody_receipt(text);
  const auto value = platform::json::parse(text);
  if (!value) return;
  const auto receipt = reliability::custody::CustodyReceipt::from_json_value(*value);
  if (!receipt) return;
  const auto again = platform::json::parse(receipt->to_json());
  fuzz::require(again.has_value() && reliability::custody::CustodyReceipt::from_json_value(*again) == *receipt,
                "custody receipt round trip");
}

void pending_decrypt_case(std::string_view text) {
  const auto record = protocol::PendingDecryptRecord::from_json(text);
  if (!record) return;
  fuzz::require(protocol::PendingDecryptRecord::from_json(record->to_json()) == *record,
                "pending decryption record round trip");
}

void discovery_case(std::string_view text) {
  const auto document = mls::parse_discovery_document(text);
  if (!document) return;
  const auto* record = std::get_if<mls::DiscoveryRecordV1>(&*document);
  // A document holding another alternative of the variant ends here. The pointer refers into
  // document, which must outlive it.
  if (record == nullptr) return;
  (void)mls::verify_discovery_record(*record, record->username, record->nostr_author);
  const auto again = mls::parse_discovery_document(record->serialize());
  // The alternative is tested before std::get, which would otherwise throw on a different one
  // instead of failing the requirement. The round trip is required whether or not the record
  // verified.
  fuzz::require(again.has_value() && std::get_if<mls::DiscoveryRecordV1>(&*again) != nullptr &&
                    std::get<mls::DiscoveryRecordV1>(*again) == *record,
                "discovery record round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The count covers cases 0 to 4 plus the default, so a new case needs it raised as well.
  const auto input = fuzz::pick_reader(data, size, 6);
  if (!input) return 0;
  const std::string_view text = input->text;
  switch (input->reader) {
    case 0: file_chunk_case(text, input->bytes); break;
    case 1: custody_record_case(text); break;
    case 2: custody_receipt_case(text); break;
    case 3: pending_decrypt_case(text); break;
    case 4: discovery_case(text); break;
    // An invite is only parsed, with no round trip.
    default: (void)mls::parse_invite(text); break;
  }
  return 0;
}
