// End of an inbound transfer: joining and verifying, progress queries,
// cancellation and expiry of idle assemblies and old failure records.
#include <algorithm>

#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/log_target.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::file_transfer {

namespace log = platform::log;

// Takes the assembly out of the map, sums and hashes its chunks in one pass, and gives them back
// unjoined only if both size and SHA-256 match what the transfer claimed. An unknown or still
// incomplete transfer gives nullopt and is left untouched, so the caller can ask again later.
std::optional<std::vector<Bytes>> FileTransferManager::finalize_chunks(std::string_view sender,
                                                                       std::string_view file_id) {
  const auto it = inbound_.find(TransferKeyView{sender, file_id});
  if (it == inbound_.end() || !it->second.holds_every_chunk()) return std::nullopt;

  // Every outcome from here on ends the transfer.
  InboundTransfer transfer = std::move(inbound_.extract(it).mapped());
  std::vector<Bytes> parts;
  parts.reserve(transfer.chunks.size());
  std::uint64_t size = 0;
  platform::crypto::Sha256 digest;
  for (auto& [index, data] : transfer.chunks) {
    // Size and digest are taken before the move below empties the entry.
    size += data.size();
    digest.update(data);
    parts.push_back(std::move(data));
  }

  // Tested before the digest is finished: a claimed size of 10 with chunks of 4 and 5 bytes adds
  // up to 9 and fails here.
  if (size != transfer.file_size) {
    log::warn(kLogTarget, "File size mismatch \u2014 corrupted or tampered transfer",
              {field("file_id", file_id), field("claimed", transfer.file_size), field("actual", size)});
    remember_failed(sender, file_id);
    return std::nullopt;
  }
  const std::string actual = platform::codec::hex_encode(digest.finish());
  // Compared as text, so the claimed checksum has to be spelt just as hex_encode writes it.
  if (actual != transfer.file_checksum) {
    log::warn(kLogTarget, "File checksum mismatch \u2014 corrupted or tampered transfer",
              {field("file_id", file_id), field("expected", transfer.file_checksum),
               field("actual", actual)});
    remember_failed(sender, file_id);
    return std::nullopt;
  }
  return parts;
}

std::optional<Bytes> FileTransferManager::finalize(std::string_view sender, std::string_view file_id) {
  auto parts = finalize_chunks(sender, file_id);
  if (!parts) return std::nullopt;
  return join_chunks(std::move(*parts));
}

Bytes join_chunks(std::vector<Bytes> parts) {
  std::size_t size = 0;
  // Summed first so that one reservation is enough; a buffer growing during the copy would hold
  // its old and new storage at once.
  for (const Bytes& part : parts) size += part.size();
  Bytes joined;
  joined.reserve(size);
  // Each part is released once copied, so the file is held about once.
  for (Bytes& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
    // Swapping with a temporary gives the storage back, where clear() could keep the capacity.
    Bytes().swap(part);
  }
  return joined;
}

std::optional<FileTransferProgress> FileTransferManager::progress(std::string_view sender,
                                                                  std::string_view file_id) const {
  const auto it = inbound_.find(TransferKeyView{sender, file_id});
  if (it == inbound_.end()) return std::nullopt;
  return it->second.progress(file_id);
}

// Drops the assembly with the chunks it holds. Unlike a failed check or an expiry, this leaves no
// failure record.
bool FileTransferManager::cancel(std::string_view sender, std::string_view file_id) {
  const auto it = inbound_.find(TransferKeyView{sender, file_id});
  if (it == inbound_.end()) return false;
  inbound_.erase(it);
  return true;
}

std::optional<Bytes> FileTransferManager::finalize(std::string_view file_id) {
  const auto it = sole_assembly(file_id);
  if (it == inbound_.end()) return std::nullopt;
  // Copied because finalize_chunks destroys the entry whose key owns this string, and still reads
  // the sender afterwards to record a failure.
  const std::string sender = it->first.sender;
  return finalize(sender, file_id);
}

std::optional<FileTransferProgress> FileTransferManager::progress(std::string_view file_id) const {
  const auto it = sole_assembly(file_id);
  if (it == inbound_.end()) return std::nullopt;
  return it->second.progress(file_id);
}

bool FileTransferManager::cancel(std::string_view file_id) {
  const auto it = sole_assembly(file_id);
  if (it == inbound_.end()) return false;
  inbound_.erase(it);
  return true;
}

// Purges old failure records, then ends the idle assemblies, records them as failed and returns
// them. Both sweeps spare an age equal to the timeout: at 30 s, an entry exactly 30 s old stays
// and one a nanosecond older goes.
std::vector<ExpiredTransfer> FileTransferManager::expire_stale(std::chrono::nanoseconds timeout) {
  const platform::time::Instant at = now();
  // The count is signed; a negative one cast directly would become a huge limit that keeps
  // everything, so it is taken as 0.
  const std::uint64_t limit = timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0;

  std::erase_if(failed_, [&](const auto& entry) { return at.nanos_since(entry.second) > limit; });
  // Keeps the order list in step with the map, so that no key in it refers to a record just
  // erased.
  std::erase_if(failed_order_, [&](std::uint64_t d) { return !failed_.contains(d); });

  std::vector<ExpiredTransfer> expired;
  for (auto it = inbound_.begin(); it != inbound_.end();) {
    if (at.nanos_since(it->second.last_activity) <= limit) {
      ++it;
      continue;
    }
    // The iterator steps on before extract invalidates the old position. Extracting also makes the
    // key's strings movable, which they are not while in the map.
    auto node = inbound_.extract(it++);
    // Has to come before the moves below, which empty the key's strings.
    remember_failed(node.key().sender, node.key().file_id);
    expired.push_back(ExpiredTransfer{.file_id = std::move(node.key().file_id),
                                      .file_name = std::move(node.mapped().file_name),
                                      .sender = std::move(node.key().sender)});
  }
  return expired;
}

}  // namespace velkor::file_transfer
