#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvin::testing {

// A certificate authority made for one test run, and one server certificate it issued for
// 127.0.0.1, localhost and app.localhost. The PEM files live in a private temporary directory
// that goes away with the object. Clients trust it through SSL_CERT_FILE=ca_file().
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  // A hashed certificate directory (OpenSSL's c_rehash layout) that holds only the CA, for
  // clients that trust it through SSL_CERT_DIR.
  const std::string& ca_directory() const { return ca_directory_; }
  const std::string& server_cert_file() const { return server_cert_file_; }
  const std::string& server_key_file() const { return server_key_file_; }

 private:
  std::string directory_;
  std::string ca_file_;
  std::string ca_directory_;
  std::string server_cert_file_;
  std::string server_key_file_;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  // Every header line, names as the client spelled them (grouped by name, not in wire order).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // the client's port: equal for requests that came over one connection

  // The values of the header `name` (compared without regard to case).
  std::vector<std::string> header_values(std::string_view name) const;
};

// What the server answers.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: the server's default, text/plain
  std::chrono::milliseconds head_delay{0};        // pause before the head is sent
  // Pause after the head and the first byte of the body (needs a body of two bytes or more).
  std::chrono::milliseconds body_stall{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // further header lines
  // When set, the body goes one byte at a time, each after a pause this long.
  std::chrono::milliseconds byte_interval{0};
  // The body is sent this many times in a row (with the whole length announced), made as it
  // goes: a large reply without the server holding it.
  std::size_t body_repeats = 1;
};

// An HTTPS server on 127.0.0.1 and a free port, serving every method and path with the reply
// its handler gives (404 with an empty body until a handler is set) and recording each request.
// It stops when destroyed; pauses of scripted replies end early then.
class HttpsTestServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit HttpsTestServer(const TestCertificateAuthority& authority);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return port_; }

  void set_handler(Handler handler);
  // Every request gets this reply.
  void reply_with(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // The number of connections that carried at least one request.
  std::size_t connection_count() const;

 private:
  class Backend;

  ScriptedReply answer(const RecordedRequest& request);
  // False when the server began to stop meanwhile.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<Backend> backend_;
  int port_ = 0;
  std::thread listener_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tolvin::testing
