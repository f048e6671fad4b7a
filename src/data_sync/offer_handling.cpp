// A received version offer: the peer's removals are judged first, then the
// documents it holds and this device wants are created, each document the
// peer lacks is caught up, and the offer is answered with one of this
// device's own.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/version_encoding.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

namespace {

// The longest floor text an offer may carry (65536 bytes in base64, and a little).
constexpr std::size_t kMaxFloorText = 87385;

}  // namespace

// The order of steps matters. Removals are applied before the local versions are read, so that
// `local` shows the space as it stands after them. Missing documents are created before the loop,
// which compares them like the rest. Example: the peer offers `notes`, unknown here; it is
// created, and the answer lists it at its fresh version, from which the peer works out what to
// send.
DataSync::Result DataSync::handle_version_offer(std::string_view space, const SyncRoute& route, VersionsBody body) {
  if (body.want && body.want->size() > kMaxOfferedPatterns) {
    log::warn(kDataSyncLogTarget, "A version offer declares more interest patterns than are read",
              {field("space", space), field("patterns", static_cast<std::uint64_t>(body.want->size()))});
    // The first kMaxOfferedPatterns patterns are kept. A document that only a later pattern names
    // counts as unwanted and is not caught up.
    body.want->resize(kMaxOfferedPatterns);
  }
  apply_offered_removals(space, body.gone);

  TextMap local;
  if (auto versions = version_offer_entries(space)) local = std::move(*versions);
  TextMap created;
  create_offered_documents(space, body.docs, local, created);

  for (const auto& [doc, version] : local) {
    // No list means the peer wants everything. An empty list matches nothing, so every document is
    // skipped.
    if (body.want && std::ranges::none_of(*body.want, [&](const std::string& p) { return pattern_matches(p, doc); })) {
      continue;
    }
    const auto theirs = body.docs.find(doc);
    if (theirs == body.docs.end()) {
      // In a full offer a missing name means the peer lacks the document, so it gets a snapshot.
      // In a partial offer a missing name says nothing.
      if (!body.partial) send_catch_up(space, route, doc, std::nullopt);
      continue;
    }
    // Equal texts settle the matter without opening the document. Unequal texts do not prove the
    // peer is behind: send_catch_up may still find it up to date and send nothing.
    if (theirs->second == version) continue;
    auto decoded = platform::codec::base64_decode(theirs->second);
    if (!decoded) {
      log::warn(kDataSyncLogTarget, "Undecodable version token in a sync frame",
                {field("space", space), field("doc", doc), field("error", decoded.error().message)});
      continue;
    }
    send_catch_up(space, route, doc, std::move(*decoded));
  }

  // A first offer is answered with everything: the interest, all versions and the removals. A
  // reply is answered with just the documents created from it, whose content is still to come, so
  // two devices do not keep trading full offers.
  if (!body.reply) {
    send_version_offers(space, route,
                        OfferContent{.want = declared_interest_for(space, route),
                                     .docs = std::move(local),
                                     .gone = removal_floors_for_offer(space, route)},
                        true, false);
  } else {
    send_version_offers(space, route, OfferContent{.want = std::nullopt, .docs = std::move(created), .gone = {}},
                        true, true);
  }
  return {};
}

// Each entry is judged alone, and a bad one is skipped without stopping the rest.
void DataSync::apply_offered_removals(std::string_view space, const TextMap& gone) {
  for (const auto& [doc, floor_text] : gone) {
    if (!datastore::validate_data_name(doc)) {
      log::warn(kDataSyncLogTarget, "A removal names an invalid document", {field("space", space), field("doc", doc)});
      continue;
    }
    // Measured on the text, before a buffer is made for the decoded floor. 65536 bytes need 21846
    // groups of 4 characters, 87384 in all, which just passes.
    if (floor_text.size() > kMaxFloorText) {
      log::warn(kDataSyncLogTarget, "Oversized removal floor in a sync frame",
                {field("space", space), field("doc", doc)});
      continue;
    }
    // Removals face the ceiling too, because may_admit_document counts removed names along with
    // documents.
    if (!may_admit_document(space, doc)) {
      log::warn(kDataSyncLogTarget, "Space is at its document ceiling; ignoring a removal for a new name",
                {field("space", space), field("doc", doc),
                 field("cap", static_cast<std::uint64_t>(kSpaceDocumentCeiling))});
      continue;
    }
    auto floor = platform::codec::base64_decode(floor_text);
    if (!floor) {
      log::warn(kDataSyncLogTarget, "Undecodable removal floor in a sync frame",
                {field("space", space), field("doc", doc), field("error", floor.error().message)});
      continue;
    }
    auto outcome = store_.apply_peer_removal(space, doc, *floor);
    if (!outcome) {
      log::warn(kDataSyncLogTarget, "Could not apply a removal from a peer",
                {field("space", space), field("doc", doc), field("error", outcome.error().display())});
      continue;
    }
    log::debug(kDataSyncLogTarget, "Applied a removal from a peer",
               {field("space", space), field("doc", doc), field("outcome", datastore::removal_outcome_name(*outcome))});
  }
}

// Creates the documents without content; the versions put in the two maps are what later draws the
// content from the peer.
void DataSync::create_offered_documents(std::string_view space, const TextMap& docs, TextMap& local,
                                        TextMap& created) {
  for (const auto& [doc, version_text] : docs) {
    if (local.contains(doc) || !datastore::validate_data_name(doc)) continue;
    if (auto version = platform::codec::base64_decode(version_text)) {
      auto floor = store_.doc_removal_floor(space, doc);
      if (!floor) {
        log::warn(kDataSyncLogTarget, "Could not read the document's removal floor; not creating it from the offer",
                  {field("space", space), field("doc", doc), field("error", floor.error().display())});
        continue;
      }
      if (*floor) {
        // Asks whether the floor already includes everything in the offered version. If so, the
        // peer merely has not learned of the removal, and creating the document would bring it
        // back.
        auto covered = datastore::encoded_versions_compare(**floor, *version);
        if (covered && *covered) {
          log::debug(kDataSyncLogTarget, "Ignoring an offer of content a removal covers",
                     {field("space", space), field("doc", doc)});
          continue;
        }
      }
    }
    if (!doc_in_interest(space, doc)) {
      log::debug(kDataSyncLogTarget, "Not creating a document outside this space's interest",
                 {field("space", space), field("doc", doc)});
      continue;
    }
    if (!may_admit_document(space, doc)) {
      log::warn(kDataSyncLogTarget, "Space is at its document ceiling; ignoring the rest of the offer",
                {field("space", space), field("cap", static_cast<std::uint64_t>(kSpaceDocumentCeiling))});
      // Leaves the whole walk, not just this name. Documents created so far stay in both maps and
      // are still answered.
      return;
    }
    if (!store_.create_doc(space, doc)) continue;
    auto version = encoded_doc_version(space, doc);
    if (!version) {
      log::warn(kDataSyncLogTarget, "Created a document from an offer but cannot read its version",
                {field("space", space), field("doc", doc), field("error", version.error().display())});
      continue;
    }
    // `local` feeds the caller's comparison and its full answer, `created` its answer to a reply.
    local.emplace(doc, *version);
    created.emplace(doc, std::move(*version));
  }
}

}  // namespace velkor::data_sync
