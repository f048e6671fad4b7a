// An HTTPS server on 127.0.0.1 for the uploader's tests: a throwaway CA
// and a leaf for 127.0.0.1 made at start, the CA written to a file the
// client can trust, scripted answers (the last one repeats) and every
// request kept as received. One connection at a time, kept alive between
// requests. Its thread is joined when it is destroyed.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::telemetry::testing {

// A key and certificate pair, self-signed (a CA) or signed by a CA.
class TestCertificate {
 public:
  static TestCertificate authority(const char* name) { return TestCertificate(name, nullptr); }
  static TestCertificate leaf_for_loopback(const TestCertificate& issuer) { return TestCertificate("127.0.0.1", &issuer); }

  TestCertificate(TestCertificate&& other) noexcept
      : key_(std::exchange(other.key_, nullptr)), cert_(std::exchange(other.cert_, nullptr)) {}
  TestCertificate& operator=(TestCertificate&&) = delete;
  ~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }

  // Writes the certificate as PEM to a new temporary file; its path.
  std::string write_pem() const {
    std::string path = (std::filesystem::temp_directory_path() / "velkor-test-ca-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    FILE* file = ::fdopen(fd, "w");
    PEM_write_X509(file, cert_);
    std::fclose(file);
    return path;
  }

 private:
  TestCertificate(const char* common_name, const TestCertificate* issuer)
      : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    static long serial = 1;
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86'400);
    X509_set_pubkey(cert_, key_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->cert_ : cert_;
    X509_set_issuer_name(cert_, X509_get_subject_name(signer));
    if (issuer == nullptr) {
      extend(signer, NID_basic_constraints, "critical,CA:TRUE");
      extend(signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      extend(signer, NID_subject_key_identifier, "hash");
    } else {
      extend(signer, NID_basic_constraints, "critical,CA:FALSE");
      extend(signer, NID_subject_alt_name, "IP:127.0.0.1");
      extend(signer, NID_ext_key_usage, "serverAuth");
      extend(signer, NID_authority_key_identifier, "keyid");
    }
    X509_sign(cert_, issuer != nullptr ? issuer->key_ : key_, EVP_sha256());
  }

  void extend(X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("certificate extension refused");
    X509_add_ext(cert_, extension, -1);
    X509_EXTENSION_free(extension);
  }

  EVP_PKEY* key_;
  X509* cert_;
};

// A request as the server read it.
struct ReceivedRequest {
  std::string request_line;          // "POST /v1/events HTTP/1.1"
  std::vector<std::string> headers;  // "Name: value", in the order sent
  std::string body;
};

// One scripted answer: the raw HTTP response, or a stall that holds the
// request unanswered until the client goes away.
struct ScriptedAnswer {
  std::string raw;
  bool stall = false;

  static ScriptedAnswer status(int code, std::string body = {}, std::string extra_headers = {}) {
    return {"HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                extra_headers + "\r\n" + body,
            false};
  }
  static ScriptedAnswer stalled() { return {{}, true}; }
};

class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(std::vector<ScriptedAnswer> answers)
      : authority_(TestCertificate::authority("Velkor loopback test CA")),
        leaf_(TestCertificate::leaf_for_loopback(authority_)),
        ca_file_(authority_.write_pem()),
        answers_(std::move(answers)) {
    // A client that goes away must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The client must not send 127.0.0.1 through a proxy of the machine.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, leaf_.cert());
    SSL_CTX_use_PrivateKey(context_, leaf_.key());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("loopback server could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpsServer() {
    const char byte = 0;
    (void)::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
    SSL_CTX_free(context_);
    std::filesystem::remove(ca_file_);
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::string url(const std::string& path = "/v1/events") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca_file() const { return ca_file_; }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived; false after 10 s.
  bool wait_for_requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
  }

 private:
  // Waits until `fd` is readable; false when the server is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      SSL* tls = SSL_new(context_);
      SSL_set_fd(tls, client);
      if (SSL_accept(tls) == 1) {
        while (std::optional<ReceivedRequest> request = read_request(tls, client)) {
          if (!answer(tls, client, std::move(*request))) break;
        }
      }
      SSL_free(tls);
      ::close(client);
      ERR_clear_error();
    }
  }

  // Reads one request; none when the client closed or the server stops.
  std::optional<ReceivedRequest> read_request(SSL* tls, int client) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const std::size_t at = data.find("Content-Length: ");
          if (at != std::string::npos && at < head_end) body_length = std::stoul(data.substr(at + 16));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
      if (SSL_pending(tls) == 0 && !wait_readable(client)) return std::nullopt;
      char chunk[4096];
      const int n = SSL_read(tls, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::size_t line_start = 0;
    for (std::size_t end = data.find("\r\n"); line_start < head_end; end = data.find("\r\n", line_start)) {
      std::string line = data.substr(line_start, end - line_start);
      if (request.request_line.empty()) {
        request.request_line = std::move(line);
      } else {
        request.headers.push_back(std::move(line));
      }
      line_start = end + 2;
    }
    request.body = data.substr(head_end + 4, body_length);
    return request;
  }

  // Answers as scripted; false when the connection is to be dropped.
  bool answer(SSL* tls, int client, ReceivedRequest request) {
    ScriptedAnswer next;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      next = answers_.at(std::min(requests_.size(), answers_.size()) - 1);
    }
    arrived_.notify_all();
    if (next.stall) {
      wait_readable(client);  // the client gives up, or the server stops
      return false;
    }
    return SSL_write(tls, next.raw.data(), static_cast<int>(next.raw.size())) > 0;
  }

  TestCertificate authority_;
  TestCertificate leaf_;
  std::string ca_file_;
  std::vector<ScriptedAnswer> answers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velkor::telemetry::testing
