/*
 * Posts requests one at a time through a reused libcurl handle and returns either a response or an
 * error text. upload() resets the handle, sets the options again and blocks in curl_easy_perform,
 * while the callbacks fill an Exchange on its stack and poll the abort function. The handle has no
 * lock here, so calls on one uploader must not overlap.
 */
#include "telemetry/http_uploader.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace velkor::telemetry {

namespace {

constexpr std::size_t kMaxResponseBytes = 65'536;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kIdleConnectionSecs = 60;

// State of a single upload, reached by the callbacks through their user pointer; it must outlive
// curl_easy_perform.
struct Exchange {
  std::string body;
  bool body_too_large = false;
  std::optional<std::string> retry_after;
  const UploadAbort* abort = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  // A body of exactly 65,536 bytes is kept; one byte more discards all of it, and the flag keeps
  // later chunks from starting a new, partial body.
  if (exchange->body_too_large || exchange->body.size() + bytes > kMaxResponseBytes) {
    exchange->body_too_large = true;
    exchange->body.clear();
    // Reporting fewer bytes than were given would make libcurl fail the transfer with a write
    // error.
    return bytes;  // read on, keep nothing
  }
  exchange->body.append(data, bytes);
  return bytes;
}

bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  const size_t colon = line.find(':');
  // The status line and the blank line that ends the headers come through here too.
  if (colon == std::string_view::npos) return bytes;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name != "retry-after") return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  // A value with control or non-ASCII characters is ignored; of several acceptable ones the last
  // wins.
  if (visible_or_tab(value)) exchange->retry_after = std::string(value);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<const Exchange*>(user);
  // A nonzero result makes libcurl abort the transfer. An empty abort function means the upload
  // cannot be cut short.
  return exchange->abort != nullptr && *exchange->abort && (*exchange->abort)() ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class HttpUploader final : public TelemetryUploader {
 public:
  explicit HttpUploader(HttpUploaderOptions options) : options_(std::move(options)) {
    init_curl_once();
    handle_ = curl_easy_init();
  }
  ~HttpUploader() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  HttpUploader(const HttpUploader&) = delete;
  HttpUploader& operator=(const HttpUploader&) = delete;

  UploadResult upload(const UploadRequest& request, const UploadAbort& abort) override {
    if (handle_ == nullptr) return std::unexpected(std::string("the HTTP client could not be created"));
    CURL* curl = handle_;
    // Also clears the pointers to the previous call's Exchange and its freed header list.
    curl_easy_reset(curl);  // keeps the connection cache
    Exchange exchange;
    exchange.abort = &abort;
    curl_slist* headers = nullptr;
    // curl_slist_append copies the text, so the temporary string may go at once.
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // The client adds nothing the request does not say beyond what HTTP needs.
    headers = curl_slist_append(headers, "Expect:");
    // A header name with nothing after the colon makes libcurl leave out its own header of that
    // name; otherwise a large body might first wait for a 100 Continue.
    headers = curl_slist_append(headers, "Accept:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the request must stay alive until the transfer ends.
    // The explicit size below spares it a search for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
    // Keeps libcurl from using signals for timeouts, which would affect the whole multithreaded
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    // Without this the progress callback is not called, and an abort would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    // The handle refers to this list during the transfer, so it is freed afterwards.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Once a status has arrived it counts even if the transfer then fails: a 503 cut off in its
    // body is returned as a 503 with an empty body.
    if (code != CURLE_OK && status == 0) return std::unexpected(std::string(curl_easy_strerror(code)));
    UploadResponse response;
    response.status = static_cast<std::uint16_t>(status);
    if (code == CURLE_OK && !exchange.body_too_large) response.body = std::move(exchange.body);
    response.retry_after = std::move(exchange.retry_after);
    return response;
  }

 private:
  HttpUploaderOptions options_;
  CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<TelemetryUploader> make_http_uploader(HttpUploaderOptions options) {
  return std::make_unique<HttpUploader>(std::move(options));
}

UploadEndpoint hosted_upload_endpoint() { return {make_http_uploader(), std::string(kIngestUrl)}; }

}  // namespace velkor::telemetry
