// The record categories the data layer stores and the keys under them:
// "space/doc" for snapshots and removal records, "space/doc/<16 hex>" for
// delta records, the space name for indexes. Names cannot hold "/", so a
// document's delta prefix belongs to that document alone. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::datastore {

inline constexpr std::string_view kDocsCategory = "data_docs";
inline constexpr std::string_view kDeltaLogCategory = "data_delta_log";
inline constexpr std::string_view kSpacesCategory = "data_spaces";
inline constexpr std::string_view kSyncCategory = "data_sync";
inline constexpr std::string_view kDocMetaCategory = "data_doc_meta";

// "space/doc"
std::string doc_key(std::string_view space, std::string_view doc);
// "space/doc/"
std::string delta_prefix(std::string_view space, std::string_view doc);
// "space/doc/000000000000001a" for 26.
std::string delta_key(std::string_view space, std::string_view doc, std::uint64_t seq);

// The sequence numbers of the document's delta keys, in list order: the
// rest after the prefix read as hexadecimal (either case, one optional
// leading "+"); keys that do not read so are skipped.
std::vector<std::uint64_t> delta_seqs_of(std::span<const std::string> keys, std::string_view space,
                                         std::string_view doc);

}  // namespace velkor::datastore
