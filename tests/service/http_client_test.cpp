/*
 * Drives the HTTP client against a local HTTPS test server whose certificate comes from a test
 * authority that is trusted through SSL_CERT_FILE. It checks ping, token-issuance and streaming
 * GET requests end to end. The fixture resets the shared HTTP_CLIENT before and after each test,
 * so a client that a test installs with HTTP_CLIENT.set does not outlive that test, and each test
 * gets a fresh server and LogCapture. The assertions cover the returned result, what the server
 * recorded (method, path, headers, body, connection count) and the exact log lines of the client's
 * target. Further tests cover trust-store choice, time-outs, the reply-size bound, connection
 * reuse, descriptor inheritance, threads and charset decoding.
 */
#include "service/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "service/token_store.h"
#include "support/https_test_server.h"
#include "support/log_capture.h"

namespace tolvin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpsTestServer;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::IsSupersetOf;
using testing::LogCapture;
using testing::RecordedRequest;
using ::testing::StartsWith;
using testing::TestCertificateAuthority;
using ::testing::UnorderedElementsAre;

// The client's log target; line() and messages() use it to pick out the client's own lines.
constexpr std::string_view kTarget = "tolvin_pellarine_lib::http_client";

// Builds a captured line in LogCapture's form, e.g. line("WARN", "x") gives "WARN
// tolvin_pellarine_lib::http_client: x".
std::string line(std::string_view level, std::string_view message) {
  return std::string(level) + " " + std::string(kTarget) + ": " + std::string(message);
}

// Every test gets a fresh shared client that trusts the run's test authority, and a server that
// presents a certificate from it.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any fixture exists; server_ is initialised from *authority_,
  // so the authority must be created first.
  static void SetUpTestSuite() {
    authority_ = new TestCertificateAuthority();
    // Clients built later take their trust store from this variable;
    // HashedDirectoryAloneVerifiesTheServer swaps it out around one build and then restores it.
    setenv("SSL_CERT_FILE", authority_->ca_file().c_str(), 1);
    // Requests to the loopback server never go through a proxy of the environment.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }

  // Drops any client an earlier test installed, such as one with short time-outs.
  void SetUp() override { HTTP_CLIENT.reset_for_tests(); }

  // Closes the client's connections before the server stops.
  void TearDown() override { HTTP_CLIENT.reset_for_tests(); }

  // Installs a client with short time-outs as the shared one.
  static void use_client_with_total_timeout(std::chrono::milliseconds total) {
    HttpClientSettings settings;
    settings.total_timeout = total;
    // The settings are otherwise default; only total_timeout is changed.
    HTTP_CLIENT.set(HttpClient::build(settings));
  }

  static inline TestCertificateAuthority* authority_ = nullptr;
  // Initialised after SetUpTestSuite has run, so the dereference sees a live authority.
  HttpsTestServer server_{*authority_};
  LogCapture logs_;
};

TEST_F(HttpClientTest, AppUrlPrefixesTheServiceHost) {
  // A path is appended to the https app host built from build::kAuthority; an empty path gives the
  // bare host with no trailing slash.
  EXPECT_EQ(app_url("/pellarine-app/update"),
            std::string("https://app.") + build::kAuthority + "/pellarine-app/update");
  EXPECT_EQ(app_url(""), std::string("https://app.") + build::kAuthority);
}

TEST_F(HttpClientTest, PingOutcomesFollowStatusKindAndBody) {
  struct Case {
    TokenKind kind;
    int status;
    std::string body;
    Result<PingResponse> expected;
  };
  // Only a Device token with status 410 and an error field of exactly device_revoked or
  // user_inactive is deauthorized. A Legacy token, other letter case, an empty body or another
  // status becomes a server error naming the status and its reason phrase. An unlisted code such
  // as 599 shows as <unknown status code>.
  const std::vector<Case> cases = {
      {TokenKind::Device, 200,
       R"({"mobileBackgroundTaskExecutionTime":"2024-05-01T10:00:00Z","venueStatuses":[{"venueId":7,"venueName":"HQ","isOnSite":true}]})",
       PingResponse{"2024-05-01T10:00:00Z", {{7, "HQ", true}}}},
      {TokenKind::Device, 202, "{}", PingResponse{}},
      {TokenKind::Device, 410, R"({"error":"device_revoked","detail":"gone for good"})",
       tl::unexpected(AppError::deauthorized("device_revoked"))},
      // A serialiser that cut a string inside an emoji: the code still counts.
      {TokenKind::Device, 410, R"({"error":"device_revoked","message":"caf\ud83d"})",
       tl::unexpected(AppError::deauthorized("device_revoked"))},
      {TokenKind::Device, 410, R"({"error":"user_inactive"})",
       tl::unexpected(AppError::deauthorized("user_inactive"))},
      {TokenKind::Legacy, 410, R"({"error":"device_revoked"})",
       tl::unexpected(AppError::server("Ping failed with status: 410 Gone"))},
      {TokenKind::Device, 410, R"({"error":"Device_Revoked"})",
       tl::unexpected(AppError::server("Ping failed with status: 410 Gone"))},
      {TokenKind::Device, 410, "", tl::unexpected(AppError::server("Ping failed with status: 410 Gone"))},
      {TokenKind::Device, 401, R"({"error":"device_revoked"})",
       tl::unexpected(AppError::server("Ping failed with status: 401 Unauthorized"))},
      {TokenKind::Device, 503, "<html>busy</html>",
       tl::unexpected(AppError::server("Ping failed with status: 503 Service Unavailable"))},
      {TokenKind::Device, 599, "",
       tl::unexpected(AppError::server("Ping failed with status: 599 <unknown status code>"))},
  };
  // One client serves every case; each reply_with scripts the reply to the next request.
  RealPingClient client(server_.base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    server_.reply_with({c.status, c.body});
    EXPECT_EQ(client.send_ping(c.kind, "token-value"), c.expected);
  }
  // Other lines may sit beside the two warnings, hence IsSupersetOf rather than an exact match.
  const auto warnings = logs_.lines();
  EXPECT_THAT(warnings, IsSupersetOf({line("WARN", "Ping deauthorized by server: device_revoked"),
                                      line("WARN", "Ping deauthorized by server: user_inactive")}));
}

TEST_F(HttpClientTest, PingSendsTheCredentialInTheBodyAndLogsTheExchange) {
  server_.reply_with({200, "{}"});
  // The extra trailing slashes are dropped, so the request still reaches /useractivitypings, as
  // the path check below shows.
  RealPingClient client(server_.base_url() + "///");

  ASSERT_TRUE(client.send_ping(TokenKind::Device, "device-secret").has_value());
  ASSERT_TRUE(client.send_ping(TokenKind::Legacy, "legacy-secret").has_value());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/useractivitypings");
  // The credential goes only in the JSON body, under deviceToken or dataProtectedUserId depending
  // on the token kind; the log shows only its masked form.
  EXPECT_EQ(requests[0].body, R"({"deviceToken":"device-secret"})");
  EXPECT_EQ(requests[1].body, R"({"dataProtectedUserId":"legacy-secret"})");
  const std::string url = server_.base_url() + "/useractivitypings";
  // ElementsAre fixes the order and count of the target's messages for the two pings; the length
  // of 2 bytes is the body {}.
  EXPECT_THAT(logs_.messages(kTarget),
              ElementsAre("Sending ping to " + url + " (Device token: " + mask_token("device-secret") + ")",
                          "Ping response status: 200 OK", "Ping response body length: 2 bytes",
                          "Sending ping to " + url + " (Legacy token: " + mask_token("legacy-secret") + ")",
                          "Ping response status: 200 OK", "Ping response body length: 2 bytes"));
}

TEST_F(HttpClientTest, PingWithAnEmptyReplyBodyIsAParseError) {
  server_.reply_with({200, ""});
  // An empty 200 body fails as Parse, not Network, and the status and length lines are still
  // logged first.
  const auto result = RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppError::Kind::Parse);
  EXPECT_THAT(result.error().message, StartsWith("Failed to parse ping response: "));
  EXPECT_THAT(logs_.messages(kTarget),
              IsSupersetOf({"Ping response status: 200 OK", "Ping response body length: 0 bytes"}));
}

TEST_F(HttpClientTest, RequestsCarryExactlyTheProgramsHeaders) {
  server_.reply_with({200, "{}"});
  ASSERT_TRUE(RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t").has_value());

  const RecordedRequest request = server_.requests().at(0);
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  // UnorderedElementsAre fails if any header beyond these four is sent.
  EXPECT_THAT(names, UnorderedElementsAre("Host", "User-Agent", "Content-Type", "Content-Length"));
  EXPECT_THAT(request.header_values("Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(request.header_values("User-Agent"), ElementsAre("Tolvin-Pellarine/1.2.1"));
}

TEST_F(HttpClientTest, TokenRequestOutcomesFollowStatusAndBody) {
  using Issued = TokenRequestResult::Issued;
  using Refused = TokenRequestResult::Refused;
  using Failed = TokenRequestResult::Failed;
  struct Case {
    int status;
    std::string body;
    TokenRequestResult expected;
  };
  // Statuses 200 and 201 with a non-empty deviceToken give Issued, and an empty token is a parse
  // failure. A non-2xx status gives Refused with the error field when the body is JSON that
  // carries one, and nullopt otherwise.
  const std::vector<Case> cases = {
      {201, R"({"deviceToken":"dt-1"})", {Issued{"dt-1"}}},
      {200,
       R"({"deviceToken":""})",
       {Failed{AppError::parse("Token response carried an empty deviceToken")}}},
      {429, R"({"error":"rate_limited"})", {Refused{429, "rate_limited"}}},
      {500, R"({"error":"internal"})", {Refused{500, "internal"}}},
      {410, R"({"error":"device_revoked"})", {Refused{410, "device_revoked"}}},
      {502, "<html><body>Bad gateway</body></html>", {Refused{502, std::nullopt}}},
      {400, "", {Refused{400, std::nullopt}}},
  };
  RealTokenIssuanceClient client(server_.base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    server_.reply_with({c.status, c.body});
    EXPECT_EQ(client.enroll({"key", "user@example.com", "did_1"}), c.expected);
  }
}

TEST_F(HttpClientTest, TokenReplyThatIsNoTokenRecordIsAParseFailure) {
  // A success status with a body that has no deviceToken is a parse failure; under a non-2xx
  // status the same body would be Refused.
  server_.reply_with({200, R"({"error":"device_revoked"})"});
  const auto result =
      RealTokenIssuanceClient(server_.base_url()).enroll({"key", "user@example.com", "did_1"});
  const auto* failed = std::get_if<TokenRequestResult::Failed>(&result.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, AppError::Kind::Parse);
  EXPECT_THAT(failed->error.message, StartsWith("Failed to parse token response: "));
}

TEST_F(HttpClientTest, TokenRequestsPostTheirRecordsToTheirPaths) {
  server_.reply_with({200, R"({"deviceToken":"dt"})"});
  // The trailing slash is dropped before each path is appended, as the logged URLs show.
  RealTokenIssuanceClient client(server_.base_url() + "/");

  client.enroll({"enroll-key", "user@example.com", "did_1"});
  client.exchange_legacy_token({"legacy", "did_1"});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/pellarine-app/enroll");
  EXPECT_EQ(requests[0].body,
            R"({"enrollmentKey":"enroll-key","userEmail":"user@example.com","deviceId":"did_1"})");
  EXPECT_EQ(requests[1].path, "/pellarine-app/legacyTokenExchange");
  EXPECT_EQ(requests[1].body, R"({"dataProtectedUserId":"legacy","deviceId":"did_1"})");
  // Token requests log the target URL and the status but no body length, unlike pings.
  EXPECT_THAT(
      logs_.messages(kTarget),
      ElementsAre("Requesting device token from " + server_.base_url() + "/pellarine-app/enroll",
                  "Token request response status: 200 OK",
                  "Requesting device token from " + server_.base_url() + "/pellarine-app/legacyTokenExchange",
                  "Token request response status: 200 OK"));
}

TEST_F(HttpClientTest, UnparsableUrlFailsToSend) {
  // An empty URL fails before any connection is tried, so all three flags in the debug line are
  // false.
  const auto result = RealPingClient("").send_ping(TokenKind::Device, "t");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppError::Kind::Network);
  EXPECT_THAT(result.error().message, StartsWith("Failed to send ping: "));
  EXPECT_THAT(logs_.lines(), Contains(StartsWith(line("ERROR", "Ping send error: "))));
  EXPECT_THAT(logs_.lines(),
              Contains(line("DEBUG", "  is_connect: false, is_timeout: false, is_request: false")));
}

TEST_F(HttpClientTest, RefusedConnectionFailsToSendWithItsCause) {
  // The server is started and destroyed inside the lambda, which leaves a URL where nothing
  // accepts connections.
  const std::string closed_url = [] {
    HttpsTestServer gone(*authority_);
    return gone.base_url();
  }();
  const auto result = RealTokenIssuanceClient(closed_url).exchange_legacy_token({"legacy", "did_1"});

  const auto* failed = std::get_if<TokenRequestResult::Failed>(&result.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, AppError::Kind::Network);
  EXPECT_THAT(failed->error.message, StartsWith("Failed to send token request: "));
  EXPECT_THAT(logs_.lines(), Contains(StartsWith(line("ERROR", "Token request send error: "))));
  EXPECT_THAT(logs_.lines(),
              Contains(line("DEBUG", "  is_connect: true, is_timeout: false, is_request: false")));
  // The source line carries the OS error of the failed connect.
  EXPECT_THAT(logs_.lines(), Contains(StartsWith(line("DEBUG", "  source: Os { code: 111, "))));
}

TEST_F(HttpClientTest, ACauseLineBelongsToTheFailureOfItsOwnRequest) {
  const std::string closed_url = [] {
    HttpsTestServer gone(*authority_);
    return gone.base_url();
  }();
  TestCertificateAuthority stranger;
  HttpsTestServer impostor(stranger);
  // Keeps only the debug lines that name a failure's OS cause.
  const auto cause_lines = [&] {
    std::vector<std::string> causes;
    for (const auto& logged : logs_.lines()) {
      if (logged.starts_with(line("DEBUG", "  source: "))) causes.push_back(logged);
    }
    return causes;
  };

  // One thread, one after the other: both requests run on the same pooled handle.
  (void)RealPingClient(closed_url).send_ping(TokenKind::Device, "t");
  EXPECT_THAT(cause_lines(), ElementsAre(StartsWith(line("DEBUG", "  source: Os { code: 111, "))));
  logs_.clear();
  // The clear() above means cause_lines sees only this request's lines.
  const auto refused = RealPingClient(impostor.base_url()).send_ping(TokenKind::Device, "t");

  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
  EXPECT_THAT(cause_lines(), IsEmpty());  // no socket call failed: the refusal has no OS cause
}

TEST_F(HttpClientTest, ServerWithAnUntrustedCertificateIsRefused) {
  TestCertificateAuthority stranger;
  HttpsTestServer impostor(stranger);
  impostor.reply_with({200, "{}"});

  const auto result = RealPingClient(impostor.base_url()).send_ping(TokenKind::Device, "t");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppError::Kind::Network);
  EXPECT_THAT(result.error().message, StartsWith("Failed to send ping: "));
  EXPECT_THAT(result.error().message, HasSubstr("certificate"));
  EXPECT_THAT(logs_.lines(),
              Contains(line("DEBUG", "  is_connect: true, is_timeout: false, is_request: false")));
  // The handshake fails before any HTTP request is sent, so the impostor records none.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST(TrustStoreTest, EnvironmentFirstThenTheSystemsHashedDirectoryWithoutBundle) {
  TestCertificateAuthority authority;
  // ca_directory holds hash-named links, and the CA file's own directory has none.
  const std::filesystem::path hashed = authority.ca_directory();
  const std::filesystem::path unhashed = std::filesystem::path(authority.ca_file()).parent_path();
  struct Case {
    std::string_view file_variable;
    std::string_view directory_variable;
    std::filesystem::path system_directory;
    TrustStore expected;
  };
  // Each environment variable wins when set, independently of the other. Without them, the system
  // directory is used only when it holds hash links, and then no bundle file is named.
  const Case cases[] = {
      {"", "", hashed, {"", hashed.string()}},
      {"", "", unhashed, {}},  // no hash links: libcurl's default bundle
      {"", "", "/nonexistent", {}},
      {"/my/ca.pem", "", hashed, {"/my/ca.pem", ""}},
      {"", "/my/certs", hashed, {"", "/my/certs"}},
      {"/my/ca.pem", "/my/certs", hashed, {"/my/ca.pem", "/my/certs"}},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_trust_store(c.file_variable, c.directory_variable, c.system_directory);
    EXPECT_EQ(chosen.file, c.expected.file) << c.file_variable << " " << c.system_directory;
    EXPECT_EQ(chosen.directory, c.expected.directory) << c.directory_variable << " " << c.system_directory;
  }
}

TEST_F(HttpClientTest, HashedDirectoryAloneVerifiesTheServer) {
  unsetenv("SSL_CERT_FILE");
  // Only SSL_CERT_DIR names the trust store while this client is built. The variables are restored
  // before the request, so success shows that the built client keeps the store it chose.
  setenv("SSL_CERT_DIR", authority_->ca_directory().c_str(), 1);
  HTTP_CLIENT.set(HttpClient::build());
  setenv("SSL_CERT_FILE", authority_->ca_file().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  server_.reply_with({200, "{}"});

  EXPECT_TRUE(RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t").has_value());
}

TEST_F(HttpClientTest, ReplyHeadPastTheTotalTimeoutFailsToSend) {
  use_client_with_total_timeout(std::chrono::milliseconds(300));
  // The fourth field delays the reply head past the 300 ms total time-out, so the request fails as
  // a send time-out with is_request true.
  server_.reply_with({200, "{}", "application/json", std::chrono::seconds(5)});

  const auto result = RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppError::Kind::Network);
  EXPECT_THAT(result.error().message, StartsWith("Failed to send ping: "));
  EXPECT_THAT(logs_.lines(),
              Contains(line("DEBUG", "  is_connect: false, is_timeout: true, is_request: true")));
}

TEST_F(HttpClientTest, BodyPastTheTotalTimeoutFailsToRead) {
  use_client_with_total_timeout(std::chrono::milliseconds(300));
  // Here the head comes at once and the fifth field delays the body, so the failure is a read
  // error and neither a status nor a send error is logged.
  server_.reply_with({200, R"({"venueStatuses":[]})", "application/json", {}, std::chrono::seconds(5)});

  const auto result = RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppError::Kind::Network);
  EXPECT_THAT(result.error().message, StartsWith("Failed to read response body: "));
  EXPECT_THAT(result.error().message, HasSubstr("timed out"));
  EXPECT_FALSE(logs_.contains("send error"));
  EXPECT_FALSE(logs_.contains("response status"));
}

// A service reply is a few hundred bytes; one over the bound is refused while it arrives, by every
// request that reads a reply whole.
TEST_F(HttpClientTest, AReplyBodyOverTheBoundIsRefused) {
  constexpr std::string_view kRefusal =
      "Failed to read response body: the reply body is larger than 1048576 bytes";
  // 2 << 20 gives 2097152 x characters, twice the bound of 1048576.
  const std::string two_mib_reply = R"({"deviceToken":")" + std::string(2 << 20, 'x') + R"("})";
  server_.reply_with({200, two_mib_reply});

  const auto ping = RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t");
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error(), AppError::network(std::string(kRefusal)));

  const auto token = RealTokenIssuanceClient(server_.base_url()).enroll({"key", "a@b.example", "did_1"});
  const auto* failed = std::get_if<TokenRequestResult::Failed>(&token.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, AppError::network(std::string(kRefusal)));

  // A GET of kind Request, with a receiver that accepts every chunk, is held to the same bound.
  const auto status = get_client()->get(
      server_.base_url(), HttpClient::GetKind::Request, [](std::uint16_t, std::optional<std::uint64_t>) {},
      [](std::string_view) { return true; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), AppError::network(std::string(kRefusal)));

  // Each over-bound reply fails before its status line is logged.
  EXPECT_FALSE(logs_.contains("response status"));
  EXPECT_FALSE(logs_.contains("send error"));
}

// The process's resident memory in bytes: now, or at its peak since reset_resident_peak.
std::size_t resident_bytes(std::string_view field) {
  // The value after the field name is in kB, so it is multiplied by 1024; a missing field gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string entry; std::getline(status, entry);) {
    if (entry.starts_with(field)) return std::stoul(entry.substr(field.size())) * 1024;
  }
  return 0;
}

void reset_resident_peak() {
  // Resets the process's peak resident counter, so that VmHWM measures from this point.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A server that streams a reply of a gigabyte: the client holds no more than the bound of it and
// ends the transfer there.
TEST_F(HttpClientTest, AnEndlessReplyIsNotHeld) {
  // 64 KiB of spaces repeated 16384 times makes a 1 GiB body.
  testing::ScriptedReply endless{200, std::string(64 << 10, ' ')};
  endless.body_repeats = 16384;
  server_.reply_with(endless);
  // Built before the baseline is taken, so the client's own set-up does not count toward the
  // measured growth.
  HTTP_CLIENT.set(HttpClient::build());
  reset_resident_peak();
  const auto before = resident_bytes("VmRSS:");

  const auto ping = RealPingClient(server_.base_url()).send_ping(TokenKind::Device, "t");

  const auto peak = resident_bytes("VmHWM:");
  ASSERT_FALSE(ping.has_value());
  EXPECT_THAT(ping.error().message, HasSubstr("larger than 1048576 bytes"));
  ASSERT_GT(before, 0U);
  // Growth below 64 MiB shows that the client did not buffer the gigabyte.
  EXPECT_LT(peak - before, std::size_t{64} << 20);
}

TEST_F(HttpClientTest, SuccessiveRequestsShareOneConnection) {
  server_.reply_with({200, "{}"});
  RealPingClient client(server_.base_url());

  ASSERT_TRUE(client.send_ping(TokenKind::Device, "t").has_value());
  ASSERT_TRUE(client.send_ping(TokenKind::Device, "t").has_value());

  EXPECT_EQ(server_.requests().size(), 2u);
  // Both pings went over one kept connection.
  EXPECT_EQ(server_.connection_count(), 1u);
}

// Descriptors past the standard three that a started program would inherit.
std::set<int> inheritable_descriptors() {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry's name in /proc/self/fd is a descriptor number.
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // The standard three are excluded, and fcntl returning -1 skips a descriptor that closed after
    // the listing; any other descriptor without FD_CLOEXEC would survive an exec.
    if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0) open.insert(fd);
  }
  return open;
}

TEST_F(HttpClientTest, KeptConnectionsAreNotInheritedByStartedPrograms) {
  server_.reply_with({200, "{}"});
  RealPingClient client(server_.base_url());
  // The baseline is taken before the first request opens any connection.
  const auto before = inheritable_descriptors();

  ASSERT_TRUE(client.send_ping(TokenKind::Device, "t").has_value());

  // The connection stays open in the pool beside the wake-up socket pair libcurl made for it;
  // neither may reach a program started later.
  EXPECT_THAT(inheritable_descriptors(), IsSubsetOf(before));
}

TEST_F(HttpClientTest, RequestsFromSeveralThreadsRunAtOnce) {
  // The 50 ms delay keeps requests from different threads in flight at the same time.
  server_.reply_with({200, "{}", "application/json", std::chrono::milliseconds(50)});
  const auto client = std::make_shared<RealPingClient>(server_.base_url());
  constexpr int kThreads = 4;
  constexpr int kPingsPerThread = 3;
  std::vector<int> successes(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of successes, so the vector needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPingsPerThread; ++i)
        successes[t] += client->send_ping(TokenKind::Device, "t") ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_THAT(successes, ::testing::Each(kPingsPerThread));
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kThreads * kPingsPerThread));
}

TEST_F(HttpClientTest, BodyIsDecodedByTheReplysCharset) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // Bytes are decoded by the charset parameter, quoted or not. UTF-8 or no charset keeps valid
  // UTF-8 and replaces ill-formed bytes with the replacement character, and an unknown charset is
  // treated as UTF-8.
  const std::vector<Case> cases = {
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"text/plain; charset=UTF-8", "ok \xFF!", "ok \xEF\xBF\xBD!"},
      {"application/json", "ok \xC3", "ok \xEF\xBF\xBD"},
      {"text/plain; charset=shift_jis", "\x82\xA0\xFF", "\xE3\x81\x82\xEF\xBF\xBD"},
      {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  const auto client = HttpClient::build();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    server_.reply_with({200, c.bytes, c.content_type});
    // post reads the whole reply and returns its body decoded to UTF-8.
    const auto reply = client->post(server_.base_url() + "/text", "{}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, c.text);
  }
}

TEST_F(HttpClientTest, GetStreamsTheBodyWithOnlyTheUserAgentSet) {
  const std::string payload(100000, 'x');
  server_.reply_with({200, payload, "application/octet-stream"});
  const auto client = HttpClient::build();
  ASSERT_NE(client, nullptr);

  std::vector<std::pair<std::uint16_t, std::optional<std::uint64_t>>> heads;
  std::string received;
  // The head callback gets the status and Content-Length before any body bytes reach the receiver.
  const auto status = client->get(
      server_.base_url() + "/download", HttpClient::GetKind::Download,
      [&](std::uint16_t code, std::optional<std::uint64_t> length) { heads.emplace_back(code, length); },
      [&](std::string_view bytes) {
        received.append(bytes);
        return true;
      });

  EXPECT_EQ(status, Result<std::uint16_t>(200));
  EXPECT_THAT(heads,
              ElementsAre(std::pair<std::uint16_t, std::optional<std::uint64_t>>(200, payload.size())));
  EXPECT_EQ(received, payload);
  const RecordedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAre("Host", "User-Agent"));
}

TEST_F(HttpClientTest, GetStoppedByTheReceiverKeepsItsStatus) {
  server_.reply_with({404, std::string(100000, 'x'), "text/html"});
  const auto client = HttpClient::build();
  ASSERT_NE(client, nullptr);
  int chunks = 0;
  const auto status = client->get(
      server_.base_url(), HttpClient::GetKind::Download, [](std::uint16_t, std::optional<std::uint64_t>) {},
      [&](std::string_view) { return ++chunks < 1; });
  EXPECT_EQ(status, Result<std::uint16_t>(404));
  EXPECT_EQ(chunks, 1);
}

// Whether a redirect is followed is libcurl's to say; one that it does not follow is the final
// reply, whose status the receiver learns before any of its body.
TEST_F(HttpClientTest, ARedirectThatIsNotFollowedIsTheFinalReply) {
  const std::string body = "<a href=x>moved</a>";
  const auto client = HttpClient::build();
  ASSERT_NE(client, nullptr);
  // Each Location here is blank or absent; for both get kinds the test expects the 302 to come
  // back as the final reply.
  for (const std::string location : {"\v", "\f", "\v\f", " ", ""}) {
    for (const auto kind : {HttpClient::GetKind::Request, HttpClient::GetKind::Download}) {
      SCOPED_TRACE(::testing::PrintToString(location));
      std::vector<std::string> events;
      testing::ScriptedReply redirect{302, body, "text/html"};
      if (!location.empty()) redirect.headers = {{"Location", location}};
      server_.reply_with(redirect);
      const auto status = client->get(
          server_.base_url() + "/download", kind,
          [&](std::uint16_t code, std::optional<std::uint64_t>) {
            events.push_back(fmt::format("head {}", code));
          },
          [&](std::string_view bytes) {
            events.push_back(fmt::format("body {}", bytes));
            return true;
          });
      EXPECT_EQ(status, Result<std::uint16_t>(302));
      EXPECT_THAT(events, ElementsAre("head 302", "body " + body));
    }
  }
  // Without a body, the end of the transfer shows that it was final.
  server_.reply_with({302, "", "", {}, {}, {{"Location", "\v"}}});
  std::vector<std::uint16_t> heads;
  const auto status = client->get(
      server_.base_url(), HttpClient::GetKind::Request,
      [&](std::uint16_t code, std::optional<std::uint64_t>) { heads.push_back(code); },
      [](std::string_view) { return true; });
  // With no body, the head callback still runs once and get returns 302.
  EXPECT_EQ(status, Result<std::uint16_t>(302));
  EXPECT_THAT(heads, ElementsAre(302));
}

TEST_F(HttpClientTest, GetFailuresAreNetworkErrors) {
  TestCertificateAuthority stranger;
  HttpsTestServer impostor(stranger);
  const auto client = HttpClient::build();
  ASSERT_NE(client, nullptr);
  const auto status = client->get(
      impostor.base_url(), HttpClient::GetKind::Request, [](std::uint16_t, std::optional<std::uint64_t>) {},
      [](std::string_view) { return true; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, AppError::Kind::Network);
  // get reports failures under its own prefix, unlike the ping and token requests.
  EXPECT_THAT(status.error().message, StartsWith("Failed to send request: "));
}

}  // namespace
}  // namespace tolvin
