// Inbound side of the manager: the fixed order of checks a received chunk
// goes through before it is stored in its assembly.
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/log_target.h"
#include "platform/base/arith.h"

namespace velkor::file_transfer {

namespace log = platform::log;

namespace {

// Only logs. The caller gives up the transfer and remembers it as failed.
void warn_budget(std::string_view file_id, std::uint64_t buffered, std::uint64_t chunk_len, std::uint64_t budget) {
  log::warn(kLogTarget, "Rejecting file chunk: buffered-bytes budget exhausted, dropping transfer",
            {field("file_id", file_id), field("buffered", buffered), field("chunk_len", chunk_len),
             field("budget", budget)});
}

}  // namespace

// The claims of the chunk itself are judged first, then the failed-transfer memory, then either
// the match with an existing assembly or the admission of a new one. Nothing is stored until the
// checks have passed. InvalidChunk and MetadataMismatch leave an existing assembly as it was, so
// its sender can go on with a correct chunk; an exhausted budget drops the assembly.
ChunkOutcome FileTransferManager::process_chunk(std::string_view sender, FileChunk chunk) {
  // A view into chunk.file_id. It stays valid to the end because that string is copied, not moved,
  // into the map key below.
  const std::string_view file_id = chunk.file_id;
  // Taken now because chunk_data is moved into its slot at the end, after which its size says
  // nothing.
  const std::uint64_t chunk_len = chunk.chunk_data.size();

  // Indices count from zero: with total_chunks 3, the indices 0 to 2 pass and 3 is refused.
  if (chunk.total_chunks == 0 || chunk.chunk_index >= chunk.total_chunks) {
    return std::unexpected(ChunkRejection::InvalidChunk);
  }
  if (chunk.file_size == 0 || chunk.file_size > limits_.max_file_size) {
    log::warn(kLogTarget, "Rejecting file chunk: claimed file_size out of bounds",
              {field("file_id", file_id), field("file_size", chunk.file_size),
               field("max_file_size", limits_.max_file_size)});
    return std::unexpected(ChunkRejection::InvalidChunk);
  }
  // A chunk carries at least one byte, so a file cannot have more chunks than bytes: 11 chunks
  // claimed for a 10-byte file are refused. The second bound depends on the configured size limit
  // alone, not on what the sender claims.
  const std::uint64_t chunk_cap = max_total_chunks(limits_.max_file_size);
  if (chunk.total_chunks > chunk.file_size || chunk.total_chunks > chunk_cap) {
    log::warn(kLogTarget, "Rejecting file chunk: claimed total_chunks out of bounds",
              {field("file_id", file_id), field("total_chunks", chunk.total_chunks),
               field("file_size", chunk.file_size), field("max_total_chunks", chunk_cap)});
    return std::unexpected(ChunkRejection::InvalidChunk);
  }
  // Refusing empty data also means that a stored chunk has a non-zero length, so an empty slot
  // below is one that was just created.
  if (chunk_len == 0 || chunk_len > chunk.file_size) {
    log::warn(kLogTarget, "Rejecting file chunk: chunk data length inconsistent with claimed file_size",
              {field("file_id", file_id), field("chunk_len", chunk_len),
               field("file_size", chunk.file_size)});
    return std::unexpected(ChunkRejection::InvalidChunk);
  }
  // Asked before the assembly lookup, so that late chunks of a dropped transfer do not start a new
  // assembly for it.
  if (was_failed(sender, file_id)) {
    log::debug(kLogTarget, "Dropping chunk of a previously failed transfer", {field("file_id", file_id)});
    return std::unexpected(ChunkRejection::PreviouslyFailed);
  }

  // The sender is part of the key: the same file_id from two senders gives two separate
  // assemblies.
  auto it = inbound_.find(TransferKeyView{sender, file_id});
  if (it != inbound_.end()) {
    const InboundTransfer& transfer = it->second;
    // The first chunk fixes count, size and checksum for the whole assembly. The file name is not
    // compared; the one from the first chunk is kept.
    if (transfer.total_chunks != chunk.total_chunks || transfer.file_size != chunk.file_size ||
        transfer.file_checksum != chunk.file_checksum) {
      log::warn(kLogTarget, "Rejecting file chunk: metadata does not match the existing assembly",
                {field("file_id", file_id)});
      return std::unexpected(ChunkRejection::MetadataMismatch);
    }
    // A chunk sent again under the same index replaces the held one, so the old length is taken
    // out before the new one is added. With file_size 100, 90 bytes received and 40 of them at
    // this index, a replacement of 50 gives 100 and passes, while 51 gives 101 and is refused. The
    // subtraction cannot wrap, since received_bytes includes the held chunk.
    const auto held = transfer.chunks.find(chunk.chunk_index);
    const std::uint64_t old_len = held == transfer.chunks.end() ? 0 : held->second.size();
    if (saturating_add(transfer.received_bytes - old_len, chunk_len) > transfer.file_size) {
      log::warn(kLogTarget, "Rejecting file chunk: received bytes exceed claimed file_size",
                {field("file_id", file_id), field("received_bytes", transfer.received_bytes),
                 field("chunk_len", chunk_len), field("file_size", transfer.file_size)});
      return std::unexpected(ChunkRejection::InvalidChunk);
    }
    // A shorter replacement lowers the charge; it never counts as growth.
    const std::uint64_t increase = held == transfer.chunks.end() ? saturating_add(chunk_len, kChunkCharge)
                                                                 : saturating_sub(chunk_len, old_len);
    // A new index is charged its length plus kChunkCharge, a replacement only its growth: going
    // from 40 to 50 bytes adds 10, going from 50 to 40 adds 0.
    const std::uint64_t buffered = buffered_bytes();
    if (saturating_add(buffered, increase) > limits_.max_total_buffered_bytes) {
      warn_budget(file_id, buffered, chunk_len, limits_.max_total_buffered_bytes);
      // The whole assembly goes, not just this chunk, which frees its buffers. Both `it` and
      // `transfer` are dangling from here on.
      inbound_.erase(it);
      remember_failed(sender, file_id);
      return std::unexpected(ChunkRejection::BufferBudgetExhausted);
    }
  } else {
    // No assembly exists yet, so the caps on concurrent transfers apply only here; chunks of a
    // transfer already admitted are not held back by them.
    if (inbound_.size() >= limits_.max_inbound_transfers) {
      log::warn(kLogTarget, "Rejecting file chunk: too many concurrent inbound transfers",
                {field("file_id", file_id), field("active", inbound_.size()),
                 field("max", limits_.max_inbound_transfers)});
      // Remembering the refusal keeps a later chunk from opening an assembly that would lack this
      // one.
      remember_failed(sender, file_id);
      return std::unexpected(ChunkRejection::TooManyTransfers);
    }
    // Counted after the overall cap, so when both caps are reached the outcome is
    // TooManyTransfers.
    const std::size_t sender_active = count_from(sender);
    if (sender_active >= limits_.max_inbound_per_sender) {
      log::warn(kLogTarget, "Rejecting file chunk: sender's concurrent-transfer quota reached",
                {field("file_id", file_id), field("sender", sender), field("sender_active", sender_active),
                 field("max", limits_.max_inbound_per_sender)});
      remember_failed(sender, file_id);
      return std::unexpected(ChunkRejection::SenderQuotaExceeded);
    }
    // Checked before the assembly is created, so a refusal here leaves no empty entry behind.
    const std::uint64_t buffered = buffered_bytes();
    if (saturating_add(buffered, saturating_add(kChunkCharge, chunk_len)) > limits_.max_total_buffered_bytes) {
      warn_budget(file_id, buffered, chunk_len, limits_.max_total_buffered_bytes);
      remember_failed(sender, file_id);
      return std::unexpected(ChunkRejection::BufferBudgetExhausted);
    }
    // received_bytes starts at 0 and chunks empty because the shared code below stores and counts
    // the first chunk like any other.
    it = inbound_
             .emplace(TransferKey{std::string(sender), chunk.file_id},
                      InboundTransfer{.file_name = std::move(chunk.file_name),
                                      .file_checksum = std::move(chunk.file_checksum),
                                      .last_activity = now(),
                                      .chunks = {},
                                      .file_size = chunk.file_size,
                                      .received_bytes = 0,
                                      .total_chunks = chunk.total_chunks})
             .first;
  }

  InboundTransfer& transfer = it->second;
  // Indexing creates an empty slot for a new index and finds the held chunk for a repeated one.
  Bytes& slot = transfer.chunks[chunk.chunk_index];
  // Must run before the slot is overwritten, as it needs the old size. A new slot has size 0, so
  // one formula serves both cases: 90 - 0 + 10 is 100 for a new chunk, 90 - 40 + 50 is 100 for a
  // replacement.
  transfer.received_bytes = transfer.received_bytes - slot.size() + chunk_len;
  slot = std::move(chunk.chunk_data);
  transfer.last_activity = now();
  return transfer.progress(it->first.file_id);
}

// An unknown transfer counts as not complete.
bool FileTransferManager::is_complete(std::string_view sender, std::string_view file_id) const {
  const auto it = inbound_.find(TransferKeyView{sender, file_id});
  return it != inbound_.end() && it->second.holds_every_chunk();
}

// Takes one stored chunk back out; an unknown transfer or index is ignored. When the last chunk
// goes, the assembly goes too, without being remembered as failed, so a later chunk can start it
// afresh with its own metadata.
void FileTransferManager::release_chunk(std::string_view sender, std::string_view file_id, std::uint32_t chunk_index) {
  const auto it = inbound_.find(TransferKeyView{sender, file_id});
  if (it == inbound_.end()) return;
  InboundTransfer& transfer = it->second;
  const auto held = transfer.chunks.find(chunk_index);
  if (held == transfer.chunks.end()) return;
  // The size is read before the erase, which invalidates `held`.
  transfer.received_bytes -= held->second.size();
  transfer.chunks.erase(held);
  if (transfer.chunks.empty()) inbound_.erase(it);
}

}  // namespace velkor::file_transfer
