// The bodies of the file and media exports: each hands its lifted
// arguments to the host-API object.
#include "ffi/export/velkor_bodies.h"

namespace velkor::ffi::bodies {

// Carries file and media transfers across to the host-API object, adding no checks and keeping no
// state here. Each body owns its lifted arguments by value, so those not moved on live until the
// host call returns, and the host's result or VelkorError goes back unchanged. Chunks, progress,
// finalize and cancel are tied together by the file_id the caller passes each time; no order among
// them is enforced here.
std::expected<std::string, VelkorError> velkor_send_file(VelkorApi& api, std::string recipient, Bytes file_data,
                                                         std::string file_name) {
  return api.send_file(recipient, file_data, file_name);
}

std::expected<std::string, VelkorError> velkor_send_media(VelkorApi& api, std::string recipient, Bytes file_data,
                                                          std::string file_name, ContentType content_type,
                                                          OptionalMediaMetadata media_metadata) {
  // No check is made here that content_type fits the bytes or the file name.
  return api.send_media(recipient, file_data, file_name, content_type, std::move(media_metadata));
}

std::expected<std::string, VelkorError> velkor_send_media_rich(VelkorApi& api, std::string recipient,
                                                               Bytes file_data, std::string file_name,
                                                               ContentType content_type, RichMediaOptions options) {
  return api.send_media_rich(recipient, file_data, file_name, content_type, std::move(options));
}

std::expected<void, VelkorError> velkor_process_file_chunk(VelkorApi& api, std::string file_id,
                                                           std::uint32_t chunk_index, std::uint32_t total_chunks,
                                                           std::uint64_t file_size, std::string file_name,
                                                           std::string file_checksum, Bytes data) {
  // The strings and the data are moved, so none of them may be read after this call. The numbers
  // go through unchecked: chunk_index 5 with total_chunks 3 reaches the host object as it stands.
  return api.process_file_chunk(std::move(file_id), chunk_index, total_chunks, file_size, std::move(file_name),
                                std::move(file_checksum), std::move(data));
}

OptionalFileProgress velkor_get_file_progress(VelkorApi& api, std::string file_id) {
  return api.get_file_progress(file_id);
}

std::expected<void, VelkorError> velkor_finalize_file(VelkorApi& api, std::string file_id) {
  return api.finalize_file(file_id);
}

std::expected<void, VelkorError> velkor_cancel_file_transfer(VelkorApi& api, std::string file_id) {
  return api.cancel_file_transfer(file_id);
}

}  // namespace velkor::ffi::bodies
