/*
 * Makes a throwaway certificate authority and localhost server certificate with OpenSSL, and runs
 * a cpp-httplib HTTPS server on a background thread that records each request and answers as a
 * replaceable handler scripts. The authority's constructor generates P-256 keys, issues a
 * self-signed CA and a server certificate signed by it, and writes them as PEM files into a
 * private temporary directory, plus a hashed directory holding only the CA. Every request goes
 * through one serve lambda: it drops pseudo-headers, records the request and gets the reply
 * through answer(), then picks one of four ways to send the body. The handler, the recorded
 * requests and the stopping flag are all guarded by mutex_, and pause() waits on stopping_changed_
 * so that the destructor can end scripted delays early before stopping the listener.
 */
#include "support/https_test_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <strings.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace tolvin::testing {
namespace {

// Deleters that let unique_ptr free OpenSSL objects with their own free functions, including when
// check() throws partway through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every OpenSSL failure becomes a runtime_error naming the step, so the authority's constructor
// fails as a whole instead of leaving a half-written directory in use.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
  // OpenSSL's one-call key generation for an EC key on the P-256 curve; it returns null on
  // failure.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Unique names and serials keep certificates of different authorities of one run apart.
long next_serial() {
  // Atomic so that authorities built on different threads still get distinct values; each call
  // returns the current value and then increments it. The authority's constructor takes one number
  // for its name and two for its certificates, so the first authority gets id 1 and serials 2 and
  // 3.
  static std::atomic<long> serial{1};
  return serial++;
}

// One X.509v3 extension: its NID and the OpenSSL configuration string that defines its value.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `common_name`, valid from an hour ago for a day, signed by the
// issuer (itself when `issuer` is null).
Cert issue(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
           std::initializer_list<Extension> extensions) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial()) == 1, "serial");
  // notBefore is set one hour (3600 s) before the current time and notAfter 24 hours (86400 s)
  // after it.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
      "subject");
  // For a self-signed certificate the issuer name is the certificate's own subject name.
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer certificate in the context is what "keyid" in an authority key identifier reads
  // from; for a self-signed certificate the certificate itself plays both parts.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const Extension& extension : extensions) {
    X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
    check(made != nullptr, extension.value);
    const int added = X509_add_ext(x, made, -1);
    // Freed before the result is checked, so it does not leak when check() throws.
    X509_EXTENSION_free(made);
    check(added == 1, "extension");
  }
  // Signed with SHA-256 by the issuer's key, or by the certificate's own key when it is
  // self-signed.
  check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::unique_ptr<BIO, BioFree> open_for_writing(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "opening a PEM file");
  return bio;
}

void write_cert(const std::string& path, X509* cert) {
  // The temporary BIO is freed at the end of this full expression, which closes the file before
  // the next one is written.
  check(PEM_write_bio_X509(open_for_writing(path).get(), cert) == 1, "writing a certificate");
}

void write_key(const std::string& path, EVP_PKEY* key) {
  check(
      PEM_write_bio_PrivateKey(open_for_writing(path).get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "writing a key");
}

std::string make_private_directory() {
  // TMPDIR when it is set and non-empty, otherwise /tmp; mkdtemp replaces the XXXXXX in place and
  // creates the directory with mode 0700.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tolvin-test-ca-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

// Names the server adds to its parsed headers; they never came over the wire.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : directory_(make_private_directory()) {
  ca_file_ = directory_ + "/ca.pem";
  server_cert_file_ = directory_ + "/server.pem";
  server_key_file_ = directory_ + "/server-key.pem";
  // The process id plus a counter value makes the CA's common name differ between processes and
  // between authorities of one process.
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(next_serial());

  const Key ca_key = new_key();
  // Marked as a CA that may sign certificates, with a subject key identifier that the server
  // certificate's authority key identifier then refers to.
  const Cert ca = issue(ca_key.get(), "Tolvin Test CA " + id, nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  const Key server_key = new_key();
  const Cert server = issue(server_key.get(), "localhost", ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:app.localhost"},
                             {NID_authority_key_identifier, "keyid"}});
  write_cert(ca_file_, ca.get());
  // Found by the hash of the CA's subject name, as OpenSSL looks issuers up in such a directory.
  ca_directory_ = directory_ + "/hashed";
  std::filesystem::create_directory(ca_directory_);
  char hash_name[16];
  // The hash is an unsigned long printed as eight hex digits plus ".0", for example "1a2b3c4d.0",
  // ten characters and the terminator, which fits in 16 bytes.
  std::snprintf(hash_name, sizeof hash_name, "%08lx.0", X509_subject_name_hash(ca.get()));
  write_cert(ca_directory_ + "/" + hash_name, ca.get());
  write_cert(server_cert_file_, server.get());
  write_key(server_key_file_, server_key.get());
}

TestCertificateAuthority::~TestCertificateAuthority() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a failed removal leaves the
  // directory behind.
  std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [header, value] : headers) {
    // Comparing lengths first makes strncasecmp compare whole names, so "Accept" does not match
    // "Accept-Encoding"; values come back in stored order.
    if (header.size() == name.size() && strncasecmp(header.data(), name.data(), name.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

// A named subclass lets the header forward-declare Backend and hold it through unique_ptr without
// including httplib.
class HttpsTestServer::Backend : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
};

HttpsTestServer::HttpsTestServer(const TestCertificateAuthority& authority)
    : backend_(std::make_unique<Backend>(authority.server_cert_file().c_str(),
                                         authority.server_key_file().c_str())) {
  // Writing to a connection the client has closed must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // is_valid() is false when the server certificate or key could not be loaded into the TLS
  // context.
  if (!backend_->is_valid()) throw std::runtime_error("test server: TLS setup failed");
  // Idle connections end soon, so that stopping never waits long for them; a busy one is not cut
  // off after a few requests.
  backend_->set_keep_alive_timeout(2);
  // With a 2 s keep-alive timeout an idle connection closes quickly, and up to 1000 requests may
  // share one connection.
  backend_->set_keep_alive_max_count(1000);
  // Sends small writes at once, which matters for replies paced one byte at a time.
  backend_->set_tcp_nodelay(true);
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    // The client's port stands in for the connection: requests over one kept-alive connection
    // share it.
    RecordedRequest recorded{request.method, request.path, {}, request.body, request.remote_port};
    for (const auto& [name, value] : request.headers) {
      if (!is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
    }
    // answer() records the request before the handler runs, so it appears in requests() even while
    // its reply is still being made.
    ScriptedReply reply = answer(recorded);
    // The result is ignored: when stopping begins, the delay only ends early and the reply is
    // still sent.
    pause(reply.head_delay);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    // byte_interval takes precedence over body_repeats and body_stall. httplib calls the provider
    // with the offset advanced by what was written, so each call sends one byte after the pause;
    // body "abc" with 10 ms goes out as three calls at offsets 0, 1 and 2. Returning false once
    // stopping begins ends the response.
    if (reply.byte_interval.count() > 0 && !reply.body.empty()) {
      const std::size_t length = reply.body.size();
      response.set_content_provider(length, reply.content_type.empty() ? "text/plain" : reply.content_type,
                                    [this, body = std::move(reply.body), interval = reply.byte_interval](
                                        std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (!pause(interval)) return false;
                                      sink.write(body.data() + offset, 1);
                                      return true;
                                    });
      return;
    }
    // The whole length is announced up front and each call writes from the offset's position in
    // one copy to that copy's end. With a 4-byte body repeated 3 times the length is 12, and
    // offset 6 gives at = 2 and a 2-byte write.
    if (reply.body_repeats > 1 && !reply.body.empty()) {
      const std::size_t length = reply.body.size() * reply.body_repeats;
      response.set_content_provider(
          length, reply.content_type.empty() ? "text/plain" : reply.content_type,
          [body = std::move(reply.body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t at = offset % body.size();
            return sink.write(body.data() + at, body.size() - at);
          });
      return;
    }
    // A plain response: no stall was asked for, or the body is too short to split; Content-Type is
    // left unset when the scripted type is empty.
    if (reply.body_stall.count() == 0 || reply.body.size() < 2) {
      if (!reply.content_type.empty()) response.set_header("Content-Type", reply.content_type);
      response.body = std::move(reply.body);
      return;
    }
    const std::size_t length = reply.body.size();
    response.set_content_provider(length, reply.content_type.empty() ? "text/plain" : reply.content_type,
                                  [this, body = std::move(reply.body), stall = reply.body_stall](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The first call sends one byte and then stalls, returning
                                    // true even when the stall was cut short; the next call, at
                                    // offset 1, sends the rest in one write.
                                    if (offset == 0) {
                                      sink.write(body.data(), 1);
                                      pause(stall);
                                      return true;
                                    }
                                    sink.write(body.data() + offset, body.size() - offset);
                                    return true;
                                  });
  };
  // The same lambda serves every path (the pattern ".*") for each of these five methods.
  backend_->Get(".*", serve);
  backend_->Post(".*", serve);
  backend_->Put(".*", serve);
  backend_->Patch(".*", serve);
  backend_->Delete(".*", serve);

  // Binding before the thread starts makes the port known as soon as the constructor returns; a
  // value of zero or less means the bind failed.
  port_ = backend_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind to 127.0.0.1");
  // The listener thread serves until stop(); the constructor then waits until it is running.
  listener_ = std::thread([this] { backend_->listen_after_bind(); });
  // stop() has no effect before the listener runs.
  while (!backend_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under mutex_ before the notify, so a pause that checks it cannot miss the
    // wake-up and returns false.
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  // stop() ends the listen loop, and join() waits for the listener thread to return before members
  // are destroyed.
  backend_->stop();
  listener_.join();
}

std::string HttpsTestServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpsTestServer::reply_with(ScriptedReply reply) {
  // The reply is held in the handler and returned as a copy to every request.
  set_handler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsTestServer::connection_count() const {
  std::lock_guard lock(mutex_);
  std::set<int> connections;
  // Distinct client ports are counted: two requests from port 50000 and one from 50001 give 2.
  for (const RecordedRequest& request : requests_) connections.insert(request.connection);
  return connections.size();
}

ScriptedReply HttpsTestServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The handler is copied under the lock and called outside it, so a slow handler neither blocks
    // set_handler nor holds up other requests or pause().
    handler = handler_;
  }
  // Without a handler: status 404, an empty body and an empty content type.
  if (!handler) return ScriptedReply{404, "", "", {}, {}};
  return handler(request);
}

bool HttpsTestServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns true as soon as stopping_ is set, and then pause returns
  // false; after the full duration with stopping_ still false it returns true.
  return !stopping_changed_.wait_for(lock, duration, [this] { return stopping_; });
}

}  // namespace tolvin::testing

// The server library, libcurl and OpenSSL are not built for ThreadSanitizer, so it cannot see the
// atomics with which they publish their function-local statics or hand a shared TLS session from
// one thread to another (a reference count); it would report those as races.
extern "C" const char* __tsan_default_suppressions() {
  // One suppression per line, each matching races reported inside the named shared library.
  return "race:libcpp-httplib.so\nrace:libcrypto.so\nrace:libssl.so\n";
}
