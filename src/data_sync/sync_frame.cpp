/*
 * Turns a SyncBody into frame text and back, without keeping any state. Writing serializes the
 * body with its kind first and then splices the version in front. Reading parses the JSON, checks
 * the version, and only then picks a body reader by the "k" member; the first member that is
 * missing or of the wrong type ends the read with its error. The kind names appear in both
 * directions, so the writer, the reader and the name table have to change together.
 */
#include "data_sync/sync_frame.h"

#include <array>

#include "platform/base/overloaded.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "protocol/reserved_prefixes.h"

namespace velkor::data_sync {

namespace json = platform::json;

namespace {

void write_text_map(json::Writer& out, std::string_view name, const TextMap& map) {
  out.key(name).begin_object();
  for (const auto& [key, value] : map) out.key(key).string(value);
  out.end_object();
}

// Writes the object without "v"; encode_sync_frame adds it afterwards and relies on this object
// being non-empty, which the leading "k" ensures.
void write_body(json::Writer& out, const SyncBody& body) {
  out.begin_object().key("k").string(sync_kind(body));
  std::visit(Overloaded{
                 [&](const VersionsBody& b) {
                   out.key("reply").boolean(b.reply).key("partial").boolean(b.partial);
                   write_text_map(out, "docs", b.docs);
                   if (!b.gone.empty()) write_text_map(out, "gone", b.gone);
                   // An empty list is still written, as [], and reads back as a present but empty
                   // list, which is not the same as no "want" at all.
                   if (b.want) {
                     out.key("want").begin_array();
                     for (const std::string& pattern : *b.want) out.string(pattern);
                     out.end_array();
                   }
                 },
                 [&](const DeltaBody& b) { out.key("doc").string(b.doc).key("blob").string(b.blob); },
                 [&](const SnapshotBody& b) { out.key("doc").string(b.doc).key("blob").string(b.blob); },
                 [&](const NeedSnapshotBody& b) { out.key("doc").string(b.doc); },
                 [&](const NeedBlobBody& b) {
                   out.key("hash").string(b.hash);
                   if (b.to) out.key("to").string(*b.to);
                 },
                 [&](const BlobGoneBody& b) { out.key("hash").string(b.hash); },
                 [&](const ChunkBody& b) {
                   out.key("hash").string(b.hash).key("i").u64(b.i).key("n").u64(b.n).key("blob").string(b.blob);
                 },
             },
             body);
  out.end_object();
}

// Frame bodies let the last of a repeated member win.
const json::Value* last_member(const json::Object& object, std::string_view name) {
  // Searching from the back makes the first match the last one in the object:
  // {"k":"vv","k":"snap"} gives "snap". The pointer returned points into the object and lives no
  // longer than it.
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Fails only when the member is absent. A member holding null is found, and is left to the typed
// reader or the caller to judge.
std::expected<const json::Value*, json::JsonError> required(const json::Object& object, std::string_view name) {
  const json::Value* value = last_member(object, name);
  if (value == nullptr) return std::unexpected(json::missing_field(name));
  return value;
}

std::expected<std::string, json::JsonError> required_string(const json::Object& object, std::string_view name) {
  auto value = required(object, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::read_string(**value);
}

std::expected<std::uint32_t, json::JsonError> required_u32(const json::Object& object, std::string_view name) {
  auto value = required(object, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::read_u32(**value);
}

// Absence means false, but a member that is present goes to read_bool even when it is null, unlike
// in the optional readers below, where null counts as absent.
std::expected<bool, json::JsonError> bool_or_false(const json::Object& object, std::string_view name) {
  const json::Value* value = last_member(object, name);
  if (value == nullptr) return false;
  return json::read_bool(*value);
}

// A single value that is not a string fails the whole map. insert_or_assign lets the later of two
// equal names win, in line with last_member: {"a":"1","a":"2"} gives "2" for "a". The texts are
// not checked for being base64 here.
std::expected<TextMap, json::JsonError> read_text_map(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  TextMap map;
  for (const auto& [key, entry] : value.as_object()) {
    auto text = json::read_string(entry);
    if (!text) return std::unexpected(std::move(text.error()));
    map.insert_or_assign(key, std::move(*text));
  }
  return map;
}

// The outer expected carries a read error and the inner optional carries absence. A missing or
// null member gives nullopt, [] gives an empty list, and one item that is not a string fails the
// whole list.
std::expected<std::optional<std::vector<std::string>>, json::JsonError> read_optional_list(const json::Object& object,
                                                                                          std::string_view name) {
  const json::Value* value = last_member(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array()) return std::unexpected(json::invalid_type(*value, "a sequence"));
  std::vector<std::string> list;
  list.reserve(value->as_array().size());
  for (const json::Value& item : value->as_array()) {
    auto text = json::read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

std::expected<std::optional<std::string>, json::JsonError> read_optional_string(const json::Object& object,
                                                                               std::string_view name) {
  const json::Value* value = last_member(object, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto text = json::read_string(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional(std::move(*text));
}

// Unwraps a read or returns its error from the enclosing reader.
#define VELKOR_READ(target, expr)                           \
  auto target##_read = (expr);                              \
  if (!target##_read) return std::unexpected(std::move(target##_read.error())); \
  auto target = std::move(*target##_read)

// "docs" must be present, though it may be {}. "reply", "partial", "gone" and "want" may be
// missing, and then take false, false, an empty map and nullopt.
std::expected<SyncBody, json::JsonError> read_versions(const json::Object& o) {
  VELKOR_READ(reply, bool_or_false(o, "reply"));
  VELKOR_READ(partial, bool_or_false(o, "partial"));
  // A pointer into the parsed object, so the map is read from it while the object is still alive.
  VELKOR_READ(docs_value, required(o, "docs"));
  VELKOR_READ(docs, read_text_map(*docs_value));
  TextMap gone;
  if (const json::Value* value = last_member(o, "gone")) {
    // The macro declares its target, so it needs another name here: reading into "gone" would
    // create a new variable inside this block and leave the outer map empty. A "gone" that is null
    // is an error, since a map is expected.
    VELKOR_READ(read_gone, read_text_map(*value));
    gone = std::move(read_gone);
  }
  VELKOR_READ(want, read_optional_list(o, "want"));
  return VersionsBody{.reply = reply, .partial = partial, .docs = std::move(docs), .gone = std::move(gone),
                      .want = std::move(want)};
}

// Dispatches on "k", which is read first because it decides which other members are required. Each
// VELKOR_READ returns from this function on failure, so a body is built only from members that
// were all read.
std::expected<SyncBody, json::JsonError> read_body(const json::Object& o) {
  VELKOR_READ(kind, required_string(o, "k"));
  if (kind == "vv") return read_versions(o);
  // Both kinds have the same members, so they are read once and differ only in the type that is
  // built.
  if (kind == "delta" || kind == "snap") {
    VELKOR_READ(doc, required_string(o, "doc"));
    VELKOR_READ(blob, required_string(o, "blob"));
    if (kind == "delta") return DeltaBody{.doc = std::move(doc), .blob = std::move(blob)};
    return SnapshotBody{.doc = std::move(doc), .blob = std::move(blob)};
  }
  if (kind == "need_snap") {
    VELKOR_READ(doc, required_string(o, "doc"));
    return NeedSnapshotBody{.doc = std::move(doc)};
  }
  if (kind == "need_blob") {
    VELKOR_READ(hash, required_string(o, "hash"));
    VELKOR_READ(to, read_optional_string(o, "to"));
    return NeedBlobBody{.hash = std::move(hash), .to = std::move(to)};
  }
  if (kind == "blob_gone") {
    VELKOR_READ(hash, required_string(o, "hash"));
    return BlobGoneBody{.hash = std::move(hash)};
  }
  if (kind == "chunk") {
    VELKOR_READ(hash, required_string(o, "hash"));
    VELKOR_READ(index, required_u32(o, "i"));
    VELKOR_READ(count, required_u32(o, "n"));
    VELKOR_READ(blob, required_string(o, "blob"));
    return ChunkBody{.hash = std::move(hash), .i = index, .n = count, .blob = std::move(blob)};
  }
  return std::unexpected(
      json::unknown_variant(kind, {"vv", "delta", "snap", "need_snap", "need_blob", "blob_gone", "chunk"}));
}

#undef VELKOR_READ

}  // namespace

// The variant's index selects the name, so the table must follow the order of the alternatives in
// SyncBody: NeedSnapshotBody has index 3 and gives "need_snap". A new alternative needs its name
// at the same position and a branch in read_body.
std::string_view sync_kind(const SyncBody& body) {
  static constexpr std::array<std::string_view, 7> kKinds = {"vv",        "delta",     "snap",  "need_snap",
                                                             "need_blob", "blob_gone", "chunk"};
  return kKinds[body.index()];
}

std::string encode_sync_frame(const SyncBody& body) {
  json::Writer out;
  out.reserve(128);
  write_body(out, body);
  const std::string& text = out.text();
  std::string frame(protocol::kDataSyncPrefix);
  // The version part {"v":1, has 7 characters and replaces the opening brace of text, so the frame
  // grows by 6 beyond the two sizes and the 8 spare ones cover it.
  frame.reserve(frame.size() + text.size() + 8);
  frame += "{\"v\":";
  frame += std::to_string(kDataSyncVersion);
  frame += ',';
  // Copies from index 1 to skip the brace already written. For a NeedSnapshotBody with doc "a",
  // text is {"k":"need_snap","doc":"a"} and the frame ends up as the prefix followed by
  // {"v":1,"k":"need_snap","doc":"a"}.
  frame.append(text, 1);
  return frame;
}

std::expected<SyncBody, FrameReadError> read_sync_frame(std::string_view body_text) {
  auto parsed = json::parse(body_text);
  if (!parsed) return std::unexpected(FrameReadError{.kind = FrameReadError::Kind::Malformed,
                                                     .error = parsed.error().display(), .version = std::nullopt});
  // Stays empty when the text is not an object, has no "v", or has one that read_u64 refuses; such
  // input is reported as UnsupportedVersion without a number, not as Malformed.
  std::optional<std::uint64_t> version;
  if (parsed->is_object()) {
    if (const json::Value* v = last_member(parsed->as_object(), "v")) {
      if (auto number = json::read_u64(*v)) version = *number;
    }
  }
  // An empty optional also differs from the constant, so passing this test proves that the value
  // is an object. The as_object call below depends on that.
  if (version != kDataSyncVersion) {
    return std::unexpected(
        FrameReadError{.kind = FrameReadError::Kind::UnsupportedVersion, .error = {}, .version = version});
  }
  auto body = read_body(parsed->as_object());
  if (!body) return std::unexpected(FrameReadError{.kind = FrameReadError::Kind::UnreadableBody,
                                                   .error = body.error().display(), .version = std::nullopt});
  return std::move(*body);
}

}  // namespace velkor::data_sync
