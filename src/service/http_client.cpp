#include "service/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/utf8.h"
#include "service/token_store.h"

namespace tolvin {
namespace {

constexpr std::string_view kTarget = "tolvin_pellarine_lib::http_client";

// Idle transfer handles kept for the next requests. Each keeps its own open connections: libcurl
// does not support one connection cache shared by transfers on several threads at once (a known
// libcurl fault), so connections are reused through the handles instead.
constexpr std::size_t kMaxIdleHandles = 4;
// Release files are often served behind a redirect or two (a release store, a content network).
constexpr long kMaxRedirects = 5;

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(std::uint16_t status) {
  const auto* found = std::ranges::find(kReasonPhrases, status, &ReasonPhrase::status);
  return found != std::ranges::end(kReasonPhrases) ? found->phrase : "<unknown status code>";
}

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

// ---- Body decoding ----

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The charset parameter of a Content-Type value, unquoted and lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
  auto separator = content_type.find(';');
  while (separator != std::string_view::npos) {
    content_type.remove_prefix(separator + 1);
    separator = content_type.find(';');
    const std::string_view parameter = content_type.substr(0, separator);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || ascii_lower(trim(parameter.substr(0, equals))) != "charset")
      continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return ascii_lower(value);
  }
  return {};
}

std::string convert_to_utf8(iconv_t converter, std::string_view bytes) {
  std::string text;
  std::array<char, 4096> buffer{};
  // iconv takes a non-const input pointer but does not write through it.
  char* input = const_cast<char*>(bytes.data());
  std::size_t input_left = bytes.size();
  const auto drain = [&](bool flush) {
    char* output = buffer.data();
    std::size_t output_left = buffer.size();
    const std::size_t result = flush ? iconv(converter, nullptr, nullptr, &output, &output_left)
                                     : iconv(converter, &input, &input_left, &output, &output_left);
    const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    text.append(buffer.data(), static_cast<std::size_t>(output - buffer.data()));
    return error;
  };
  while (input_left > 0) {
    const int error = drain(false);
    if (error == 0 || error == E2BIG) continue;
    // EILSEQ: a byte that this charset cannot decode; EINVAL: the body ends inside a sequence.
    text.append(kReplacement);
    if (error != EILSEQ) break;
    ++input;
    --input_left;
  }
  drain(true);
  return text;
}

// The body as UTF-8 text by the charset the reply names; UTF-8 when it names none or one that
// is not known here. Undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::lossy(bytes);
  const iconv_t converter = iconv_open("UTF-8", charset.c_str());
  // iconv_open's failure value is (iconv_t)-1.
  const auto no_converter = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));  // NOLINT
  if (converter == no_converter) return utf8::lossy(bytes);
  std::string text = convert_to_utf8(converter, bytes);
  iconv_close(converter);
  return text;
}

// ---- libcurl plumbing ----

bool ensure_curl_initialized() {
  static std::mutex mutex;
  static bool initialized = false;
  std::lock_guard lock(mutex);
  if (!initialized) initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialized;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// The share handle's caches are used by transfers on several threads; libcurl takes one of these
// locks around every access.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<ShareLocks*>(locks)->by_data.at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* locks) {
  static_cast<ShareLocks*>(locks)->by_data.at(data).unlock();
}

HeaderList header_list(std::initializer_list<const char*> lines) {
  HeaderList list;
  for (const char* line : lines) {
    curl_slist* extended = curl_slist_append(list.get(), line);
    if (extended == nullptr) return nullptr;
    (void)list.release();
    list.reset(extended);
  }
  return list;
}

// A directory holding at least one "<8 hex digits>.<digit>" entry: certificates found by the hash
// of their subject name.
bool is_hashed_directory(const std::filesystem::path& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const bool hashed = name.size() >= 10 && name[8] == '.' &&
                        name.find_first_not_of("0123456789abcdef") == 8 &&
                        name.find_first_not_of("0123456789", 9) == std::string::npos;
    if (hashed) return true;
  }
  return false;
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What one transfer learned on its way, filled in by libcurl's callbacks.
struct Progress {
  CURL* handle = nullptr;
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::ChunkHandler* on_chunk = nullptr;
  bool connected = false;      // the connection (TLS included) was up and the request about to go
  bool head_received = false;  // the final reply head arrived
  bool follows_redirects = false;
  // A redirect head (3xx) has ended, and whether libcurl follows it is not known yet: it does when
  // another head comes. It does not when the head's body comes (libcurl passes on no body of a
  // redirect that it follows) or the transfer ends without another.
  bool head_pending = false;
  int redirects = 0;  // redirect heads that libcurl followed or tried to follow
  // A reply body longer than this is refused as it arrives, so that no more is ever held.
  std::optional<std::size_t> body_limit;
  std::size_t body_received = 0;
  bool body_too_large = false;
  bool stopped_by_receiver = false;
  std::exception_ptr callback_failure;  // rethrown once libcurl has returned
};

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Progress*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl opens its sockets without close-on-exec, and kept connections would then be inherited
// by every program this one starts (the browser, the program itself after an update).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl 7.88 also makes the wake-up socket pair of a handle's first transfer without
// close-on-exec, and offers no hook for it: once a handle's first transfer has run, every
// descriptor past the standard three that lacks the flag gets it (none of this program's is meant
// for a child).
void mark_descriptors_close_on_exec() {
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    int fd = -1;
    const auto name = entry->path().filename().native();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd <= STDERR_FILENO) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The head that libcurl last read is the final one: the receiver learns its status as libcurl
// reports it. False when the receiver failed.
bool take_final_head(Progress& progress) {
  progress.head_pending = false;
  progress.head_received = true;
  if (progress.on_head == nullptr) return true;
  long status = 0;
  curl_easy_getinfo(progress.handle, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(progress.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  try {
    (*progress.on_head)(
        static_cast<std::uint16_t>(status),
        length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  } catch (...) {
    progress.callback_failure = std::current_exception();
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  std::string_view line(data, size * count);
  if (progress.head_received) return size * count;  // trailers
  if (line.starts_with("HTTP/")) {
    // A status line begins another head, so libcurl followed the redirect before it.
    if (progress.head_pending) ++progress.redirects;
    progress.head_pending = false;
    return size * count;
  }
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (!line.empty()) return size * count;
  // A blank line ends a head; interim (1xx) heads and the heads of followed redirects come before
  // the final one. Which redirects libcurl follows is its own decision (what it takes for a
  // Location value, which statuses): it is seen, not foretold.
  long status = 0;
  curl_easy_getinfo(progress.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return size * count;
  if (progress.follows_redirects && status / 100 == 3) {
    progress.head_pending = true;
    return size * count;
  }
  return take_final_head(progress) ? size * count : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  if (progress.head_pending && !take_final_head(progress)) return 0;
  const std::size_t bytes = size * count;
  if (progress.body_limit && bytes > *progress.body_limit - progress.body_received) {
    progress.body_too_large = true;
    return 0;
  }
  progress.body_received += bytes;
  try {
    if ((*progress.on_chunk)(std::string_view(data, size * count))) return size * count;
    progress.stopped_by_receiver = true;
  } catch (...) {
    progress.callback_failure = std::current_exception();
  }
  return 0;
}

// Failures that happen before any connection is attempted.
bool is_setup_error(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

// Failures of a socket call of this transfer (connect, send, recv). libcurl keeps the last OS
// error of a handle across transfers and resets, so only these may show it as their cause.
bool is_socket_call_error(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

HttpFailure describe_failure(CURL* handle, CURLcode code, const Progress& progress,
                             const char* error_buffer) {
  HttpFailure failure;
  failure.head_received = progress.head_received;
  if (progress.body_too_large) {
    failure.description = fmt::format("the reply body is larger than {} bytes", *progress.body_limit);
  } else {
    failure.description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  failure.is_connect = !progress.connected && !is_setup_error(code);
  failure.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
  failure.is_request = progress.connected && !progress.head_received;
  long os_error = 0;
  if (handle != nullptr && is_socket_call_error(code))
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
  if (os_error != 0) {
    const auto message = std::error_code(static_cast<int>(os_error), std::generic_category()).message();
    failure.source = fmt::format("Os {{ code: {}, message: {:?} }}", os_error, message);
  }
  return failure;
}

// Sets options one after the other, keeping the first failure.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <class Value>
  Options& set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }

  CURLcode result() const { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

// The outcome of one transfer, read from its handle before the handle goes back to the pool.
struct Transfer {
  std::uint16_t status = 0;
  std::string content_type;
  std::optional<HttpFailure> failure;
  CURLcode code = CURLE_OK;
};

// The base URL without its trailing slashes, followed by the path.
std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

AppError report_failure(std::string_view label, const HttpFailure& failure) {
  if (failure.head_received) {
    return AppError::network(fmt::format("Failed to read response body: {}", failure.description));
  }
  log::error(kTarget, "{} send error: {}", label, failure.description);
  log::debug(kTarget, "  is_connect: {}, is_timeout: {}, is_request: {}", failure.is_connect,
             failure.is_timeout, failure.is_request);
  if (failure.source) log::debug(kTarget, "  source: {}", *failure.source);
  return AppError::network(fmt::format("Failed to send {}: {}", ascii_lower(label), failure.description));
}

TokenRequestResult request_token(std::string_view url, std::string_view json) {
  log::info(kTarget, "Requesting device token from {}", url);
  auto reply = post_json(url, "Token request", json);
  if (!reply) return {TokenRequestResult::Failed{std::move(reply.error())}};
  if (!is_success(reply->status)) {
    auto refusal = read_error_code_response(reply->body);
    return {TokenRequestResult::Refused{
        reply->status, refusal ? std::optional<std::string>(std::move(refusal->error)) : std::nullopt}};
  }
  auto response = read_token_issuance_response(reply->body);
  if (!response) {
    return {TokenRequestResult::Failed{
        AppError::parse(fmt::format("Failed to parse token response: {}", response.error()))}};
  }
  if (response->device_token.empty()) {
    return {TokenRequestResult::Failed{AppError::parse("Token response carried an empty deviceToken")}};
  }
  return {TokenRequestResult::Issued{std::move(response->device_token)}};
}

}  // namespace

struct HttpClient::State {
  HttpClientSettings settings;
  std::string user_agent;
  TrustStore trust;
  HeaderList post_headers;
  HeaderList get_headers;
  ShareLocks locks;
  std::unique_ptr<CURLSH, ShareCleanup> share;
  std::mutex idle_mutex;
  std::vector<EasyHandle> idle;  // destroyed before the share they use

  // A pooled handle, or a new one (`is_new`).
  EasyHandle take_handle(bool& is_new) {
    {
      std::lock_guard lock(idle_mutex);
      is_new = idle.empty();
      if (!is_new) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle handle) {
    // Forgets the options, which point at the finished transfer's buffers; keeps the open
    // connections.
    curl_easy_reset(handle.get());
    std::lock_guard lock(idle_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  CURLcode configure(CURL* handle, const std::string& url, curl_slist* headers, Progress& progress,
                     char* error_buffer) {
    Options options(handle);
    options.set(CURLOPT_SHARE, share.get())
        .set(CURLOPT_URL, url.c_str())
        .set(CURLOPT_USERAGENT, user_agent.c_str())
        .set(CURLOPT_HTTPHEADER, headers)
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()))
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()))
        .set(CURLOPT_NOSIGNAL, 1L)  // time-outs without signals: transfers run on many threads
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)  // a proxy's CONNECT reply is not the reply head
        .set(CURLOPT_ERRORBUFFER, error_buffer)
        .set(CURLOPT_PREREQFUNCTION, &on_prereq)
        .set(CURLOPT_PREREQDATA, &progress)
        .set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_HEADERDATA, &progress)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_WRITEDATA, &progress)
        .set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    if (trust != TrustStore{}) {
      // Null turns off libcurl's built-in default for that place.
      options.set(CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str())
          .set(CURLOPT_CAPATH, trust.directory.empty() ? nullptr : trust.directory.c_str());
    }
    return options.result();
  }

  // Redirects followed (to https only, a few in a row) and the time limit of the kind of GET.
  CURLcode configure_get(CURL* handle, HttpClient::GetKind kind) const {
    Options options(handle);
    options.set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, kMaxRedirects)
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (kind == HttpClient::GetKind::Download) {
      options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.download_timeout.count()))
          .set(CURLOPT_LOW_SPEED_LIMIT, 1L)
          .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.download_stall_timeout.count()));
    }
    return options.result();
  }

  // One transfer on a pooled handle; a body makes it a POST, otherwise it is a GET of `get_kind`.
  Transfer run(std::string_view url, curl_slist* headers, std::optional<std::string_view> post_body,
               HttpClient::GetKind get_kind, Progress& progress) {
    bool is_new_handle = false;
    EasyHandle handle = take_handle(is_new_handle);
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    if (!handle)
      return {0, {}, describe_failure(nullptr, CURLE_OUT_OF_MEMORY, progress, error_buffer.data())};
    progress.handle = handle.get();
    // Service replies are bounded; update downloads have limits of their own.
    if (get_kind == HttpClient::GetKind::Request) progress.body_limit = settings.max_reply_bytes;
    const std::string url_text(url);
    CURLcode code = configure(handle.get(), url_text, headers, progress, error_buffer.data());
    if (code == CURLE_OK && post_body) {
      code = Options(handle.get())
                 .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()))
                 .set(CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data())
                 .result();
    } else if (code == CURLE_OK) {
      progress.follows_redirects = true;
      code = configure_get(handle.get(), get_kind);
    }
    if (code == CURLE_OK) code = curl_easy_perform(handle.get());
    if (is_new_handle) mark_descriptors_close_on_exec();
    if (progress.head_pending) {
      // A redirect head without a body: the transfer's last, unless libcurl failed to follow it.
      if (code == CURLE_OK) {
        take_final_head(progress);
      } else {
        progress.head_pending = false;
        ++progress.redirects;
      }
    }

    Transfer transfer;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.status = static_cast<std::uint16_t>(status);
    const char* content_type = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type != nullptr) transfer.content_type = content_type;
    transfer.code = code;
    if (code != CURLE_OK)
      transfer.failure = describe_failure(handle.get(), code, progress, error_buffer.data());
    give_back(std::move(handle));
    if (progress.callback_failure) std::rethrow_exception(progress.callback_failure);
    return transfer;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::build(HttpClientSettings settings) {
  if (!ensure_curl_initialized()) return nullptr;
  auto state = std::make_unique<State>();
  state->settings = settings;
  state->user_agent = fmt::format("Tolvin-Pellarine/{}", build::kVersion);
  state->trust = choose_trust_store(environment_value("SSL_CERT_FILE"), environment_value("SSL_CERT_DIR"));
  // Empty "Expect:" and "Accept:" lines keep libcurl from sending its default headers.
  state->post_headers = header_list({"Content-Type: application/json", "Expect:", "Accept:"});
  state->get_headers = header_list({"Accept:"});
  state->share.reset(curl_share_init());
  if (!state->post_headers || !state->get_headers || !state->share) return nullptr;
  CURLSH* share = state->share.get();
  const bool shared = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_USERDATA, &state->locks) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!shared) return nullptr;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

tl::expected<HttpReply, HttpFailure> HttpClient::post(std::string_view url, std::string_view json) {
  std::string raw_body;
  const ChunkHandler collect = [&raw_body](std::string_view bytes) {
    raw_body.append(bytes);
    return true;
  };
  Progress progress;
  progress.on_chunk = &collect;
  Transfer transfer = state_->run(url, state_->post_headers.get(), json, GetKind::Request, progress);
  if (transfer.failure) return tl::unexpected(std::move(*transfer.failure));
  return HttpReply{transfer.status, decode_body(raw_body, transfer.content_type)};
}

Result<std::uint16_t> HttpClient::get(std::string_view url, GetKind kind, const HeadHandler& on_head,
                                      const ChunkHandler& on_chunk) {
  Progress progress;
  progress.on_head = &on_head;
  progress.on_chunk = &on_chunk;
  Transfer transfer = state_->run(url, state_->get_headers.get(), std::nullopt, kind, progress);
  if (!transfer.failure || progress.stopped_by_receiver) return transfer.status;
  const HttpFailure& failure = *transfer.failure;
  if (failure.head_received) {
    return tl::unexpected(
        AppError::network(fmt::format("Failed to read response body: {}", failure.description)));
  }
  // libcurl names only the scheme it refused; say that it was a redirect's.
  const bool refused_redirect = progress.redirects > 0 && transfer.code == CURLE_UNSUPPORTED_PROTOCOL;
  const std::string_view description =
      refused_redirect ? "redirected to a URL that is not https" : std::string_view(failure.description);
  return tl::unexpected(AppError::network(fmt::format("Failed to send request: {}", description)));
}

TrustStore choose_trust_store(std::string_view file_variable, std::string_view directory_variable,
                              const std::filesystem::path& system_directory) {
  if (!file_variable.empty() || !directory_variable.empty())
    return {std::string(file_variable), std::string(directory_variable)};
  if (is_hashed_directory(system_directory)) return {{}, system_directory.string()};
  return {};
}

OnceSlot<HttpClient> HTTP_CLIENT;

std::string app_url(std::string_view path) {
  return fmt::format("https://app.{}{}", build::kAuthority, path);
}

std::shared_ptr<HttpClient> get_client() {
  if (auto client = HTTP_CLIENT.get()) return client;
  static std::mutex build_mutex;
  std::lock_guard lock(build_mutex);
  if (auto client = HTTP_CLIENT.get()) return client;
  auto client = HttpClient::build();
  if (!client) stop("Failed to build HTTP client");
  HTTP_CLIENT.set(client);
  return client;
}

Result<HttpReply> post_json(std::string_view url, std::string_view label, std::string_view json) {
  auto reply = get_client()->post(url, json);
  if (!reply) return tl::unexpected(report_failure(label, reply.error()));
  log::info(kTarget, "{} response status: {}", label, status_text(reply->status));
  return std::move(*reply);
}

TokenRequestResult post_for_token(std::string_view url, const EnrollRequest& request) {
  return request_token(url, to_json(request));
}

TokenRequestResult post_for_token(std::string_view url, const LegacyTokenExchangeRequest& request) {
  return request_token(url, to_json(request));
}

std::optional<std::string> deauthorization_code(std::string_view body) {
  auto response = read_error_code_response(body);
  if (!response || (response->error != "device_revoked" && response->error != "user_inactive"))
    return std::nullopt;
  return std::move(response->error);
}

Result<PingResponse> send_ping_to_url(std::string_view base_url, TokenKind kind, std::string_view token) {
  const std::string url = join_url(base_url, "/useractivitypings");
  const std::string body = to_json(UserActivityPingPayload::for_credential(kind, token));
  log::info(kTarget, "Sending ping to {} ({} token: {})", url, kind, mask_token(token));
  auto reply = post_json(url, "Ping", body);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  log::debug(kTarget, "Ping response body length: {} bytes", reply->body.size());
  if (is_success(reply->status)) {
    auto response = read_ping_response(reply->body);
    if (!response) {
      return tl::unexpected(
          AppError::parse(fmt::format("Failed to parse ping response: {}", response.error())));
    }
    return std::move(*response);
  }
  if (reply->status == 410 && kind == TokenKind::Device) {
    if (auto code = deauthorization_code(reply->body)) {
      log::warn(kTarget, "Ping deauthorized by server: {}", *code);
      return tl::unexpected(AppError::deauthorized(std::move(*code)));
    }
  }
  return tl::unexpected(
      AppError::server(fmt::format("Ping failed with status: {}", status_text(reply->status))));
}

RealPingClient::RealPingClient(std::string base_url) : base_url_(std::move(base_url)) {}

Result<PingResponse> RealPingClient::send_ping(TokenKind kind, std::string_view token) {
  return send_ping_to_url(base_url_, kind, token);
}

RealTokenIssuanceClient::RealTokenIssuanceClient(std::string base_url) : base_url_(std::move(base_url)) {}

TokenRequestResult RealTokenIssuanceClient::enroll(const EnrollRequest& request) {
  return post_for_token(join_url(base_url_, "/pellarine-app/enroll"), request);
}

TokenRequestResult RealTokenIssuanceClient::exchange_legacy_token(const LegacyTokenExchangeRequest& request) {
  return post_for_token(join_url(base_url_, "/pellarine-app/legacyTokenExchange"), request);
}

}  // namespace tolvin
