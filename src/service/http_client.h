#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/once_slot.h"
#include "runtime/result.h"
#include "service/error.h"
#include "service/models.h"
#include "service/services.h"

// The program's only HTTPS client: one shared libcurl-based client for every request, the
// service's URLs, and the ping and token requests built on them.
namespace tolvin {

// "https://app." + the build-time service authority + path, nothing added or removed.
std::string app_url(std::string_view path);

// A reply whose whole body was read, decoded to UTF-8 by the reply's charset.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Why a transfer failed, as libcurl tells it.
struct HttpFailure {
  bool head_received = false;  // false: not sent, or no reply head before the failure
  std::string description;
  bool is_connect = false;            // failed while connecting (name lookup, TCP, TLS handshake)
  bool is_timeout = false;            // the connect or total time-out expired
  bool is_request = false;            // failed after connecting, while sending or awaiting the reply
  std::optional<std::string> source;  // the underlying cause in its debug form, when there is one
};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // From the start of the connection until the whole body has been read.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  // A download ends when no byte has come for this long, and in any case at the ceiling.
  std::chrono::seconds download_stall_timeout{30};
  std::chrono::milliseconds download_timeout = std::chrono::minutes(30);
  // The most that a reply to a POST or a request GET may carry in its body: service replies are a
  // few hundred bytes, an update description a few kilobytes. A longer body is refused as it
  // arrives; nothing beyond this is held.
  std::size_t max_reply_bytes = std::size_t{1} << 20;
};

// Where TLS peers' certificates are checked: a bundle file, parsed whole when a connection is set
// up, and a hashed directory (OpenSSL's c_rehash layout), from which a handshake reads only the
// issuers it needs. Both empty: libcurl's built-in defaults.
struct TrustStore {
  std::string file;
  std::string directory;
  bool operator==(const TrustStore&) const = default;
};

// SSL_CERT_FILE and SSL_CERT_DIR (`file_variable`, `directory_variable`; empty when unset) name the
// trust store when either is set. Otherwise it is the system's hashed directory, when it has one,
// with no bundle: the whole bundle would be parsed and held in memory for the few certificates a
// handshake uses.
TrustStore choose_trust_store(std::string_view file_variable, std::string_view directory_variable,
                              const std::filesystem::path& system_directory = "/etc/ssl/certs");

// One client shared by every request of the process. TLS is verified against the trust store of
// choose_trust_store and libcurl applies the proxy environment variables. Requests from several
// threads run at once; connections, DNS results and TLS sessions are reused between them.
class HttpClient {
 public:
  // Null when libcurl cannot set up what the client needs.
  static std::shared_ptr<HttpClient> build(HttpClientSettings settings = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST `json` with the Content-Type application/json and the program's User-Agent, no other
  // header, and read the whole reply (at most `max_reply_bytes` of body).
  tl::expected<HttpReply, HttpFailure> post(std::string_view url, std::string_view json);

  using HeadHandler = std::function<void(std::uint16_t status, std::optional<std::uint64_t> content_length)>;
  using ChunkHandler = std::function<bool(std::string_view bytes)>;

  // How long a GET may take. A request has the total time-out; a download (a large file, perhaps
  // on a slow link) ends when it stalls or at the download ceiling instead.
  enum class GetKind { Request, Download };

  // Streaming GET with the User-Agent as the only header the program sets. Redirects are
  // followed, to https URLs only and at most five in a row. `on_head` is called once with the
  // final reply's status as libcurl reports it (a redirect that is not followed is final too) and
  // the length when the server announced one, then `on_chunk` for every piece of the raw body;
  // returning false from it ends the transfer early, which is not an error. A request's body is
  // bounded by `max_reply_bytes`, a download's is not. Resolves to the status, or to `Network`
  // with "Failed to send request: {}" (no final reply head) or "Failed to read response body: {}".
  Result<std::uint16_t> get(std::string_view url, GetKind kind, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The process-wide client; empty until the first request needs it.
extern OnceSlot<HttpClient> HTTP_CLIENT;

// The client in HTTP_CLIENT, built on first use; concurrent first users wait for the one build.
// When it cannot be built the calling task stops with "Failed to build HTTP client" and the slot
// stays empty, so the next caller tries again.
std::shared_ptr<HttpClient> get_client();

// POST of a record's JSON text on the shared client. Logs the send failure and the reply status
// under `label` ("Ping", "Token request"); every failure is `Network`.
Result<HttpReply> post_json(std::string_view url, std::string_view label, std::string_view json);

TokenRequestResult post_for_token(std::string_view url, const EnrollRequest& request);
TokenRequestResult post_for_token(std::string_view url, const LegacyTokenExchangeRequest& request);

// The body's error code when it is exactly "device_revoked" or "user_inactive".
std::optional<std::string> deauthorization_code(std::string_view body);

Result<PingResponse> send_ping_to_url(std::string_view base_url, TokenKind kind, std::string_view token);

class RealPingClient final : public PingClient {
 public:
  explicit RealPingClient(std::string base_url);

  Result<PingResponse> send_ping(TokenKind kind, std::string_view token) override;

  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
};

class RealTokenIssuanceClient final : public TokenIssuanceClient {
 public:
  explicit RealTokenIssuanceClient(std::string base_url);

  TokenRequestResult enroll(const EnrollRequest& request) override;
  TokenRequestResult exchange_legacy_token(const LegacyTokenExchangeRequest& request) override;

  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
};

}  // namespace tolvin
