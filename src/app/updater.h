#pragma once

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_config.h"
#include "service/error.h"
#include "service/http_client.h"

// The updater extension (check, signed download, installation) and the daily update loop.
namespace tolvin {

inline constexpr std::string_view kUpdaterLogTarget = "tolvin_pellarine_lib::updater";
inline constexpr std::chrono::seconds kFirstUpdateDelay{30};
inline constexpr std::chrono::seconds kUpdatePeriod{86'400};

// A failure of the updater; `message` is its display text.
struct UpdaterError {
  std::string message;
};

template <class T>
using UpdaterResult = tl::expected<T, UpdaterError>;

// An offered update, as the check reports it.
struct UpdateDescription {
  std::string version;
  std::string current_version;
  std::string target;  // this platform's key in the description's "platforms", e.g. "linux-x86_64"
  std::string download_url;
  std::string signature;            // base64 of the signing tool's detached signature file
  nlohmann::ordered_json raw_json;  // the description as received
};

// Reads the endpoint's JSON description. No value when its version is not newer than
// `current_version`; an error when it is malformed, or offers an update without an entry for
// `target` or with a signature that is not base64.
UpdaterResult<std::optional<UpdateDescription>> read_update_description(std::string_view body,
                                                                        std::string_view current_version,
                                                                        std::string_view target);

// The signing tool's (minisign) Ed25519 public key.
struct UpdatePublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the base64 of the tool's public-key file (untrusted comment line and key line) and,
// as well, the key line alone (the form the tool prints and takes with -P).
UpdaterResult<UpdatePublicKey> read_update_public_key(std::string_view text);

// Checks `signature` (base64 of the tool's signature file) over `data`: the key ids match, the
// signature of the data and the global signature of the trusted comment verify.
UpdaterResult<void> verify_update_signature(std::string_view data, std::string_view signature,
                                            const UpdatePublicKey& key);

// Replaces the file `executable` by `contents` in one step: a new file beside it with its mode,
// flushed to disk and renamed over it. Such new files that an earlier run left behind (it ended
// before the rename) are removed first.
UpdaterResult<void> replace_executable(const std::filesystem::path& executable, std::string_view contents);

// Whether an update could replace `executable`: it exists and a new file can be made beside it, as
// replace_executable makes one (and removes again). Otherwise the reason.
UpdaterResult<void> check_replaceable(const std::filesystem::path& executable);

// The HTTP GET that the updater makes, so that the updater works without a network in tests.
class UpdateTransport {
 public:
  using HeadHandler = std::function<void(std::uint16_t status, std::optional<std::uint64_t> content_length)>;
  using ChunkHandler = std::function<bool(std::string_view bytes)>;

  virtual ~UpdateTransport() = default;
  using GetKind = HttpClient::GetKind;

  // `on_head` once the final reply head has arrived (with the announced length, if any), then
  // `on_chunk` for every piece of the body; a chunk handler that returns false ends the transfer
  // early, which is no error. `kind` sets how long it may take. Resolves to the reply's status.
  virtual Result<std::uint16_t> get(std::string_view url, GetKind kind, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk) = 0;
};

// The updater's requests on the program's shared HTTPS client.
std::shared_ptr<UpdateTransport> https_update_transport();

// The updater extension's configured settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // see read_update_public_key; empty refuses every update
  std::string current_version;
  std::string target;
  std::filesystem::path executable;  // the file an update replaces
  // The download is kept until it is verified; these bound what a server can make us hold.
  std::uint64_t max_download_bytes = 256ULL << 20;
  std::uint64_t max_description_bytes = 1ULL << 20;
};

class Updater {
 public:
  using ChunkCallback = std::function<void(std::size_t chunk_size, std::optional<std::uint64_t> total)>;

  Updater(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport);

  // Asks the endpoints in order until one gives an answer: 204 means no update, 200 carries a
  // description. Otherwise the last endpoint's error.
  UpdaterResult<std::optional<UpdateDescription>> check() const;

  // Whether an update could be installed over the configured executable (check_replaceable).
  UpdaterResult<void> installable() const;

  // Downloads the update, verifies its signature and replaces the executable.
  // `on_complete` runs once the whole file is in, before the verification.
  UpdaterResult<void> download_and_install(const UpdateDescription& update, const ChunkCallback& on_chunk,
                                           const std::function<void()>& on_complete) const;

 private:
  UpdaterResult<std::optional<UpdateDescription>> check_endpoint(const std::string& endpoint) const;

  UpdaterSettings settings_;
  std::shared_ptr<UpdateTransport> transport_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport);

  // The settings of this program (its version, platform and running executable) on the shared
  // HTTPS client.
  static UpdaterBuilder for_this_program(std::vector<std::string> endpoints, std::string public_key);

  // Replaces the endpoint list; every entry must be an https URL.
  UpdaterResult<void> endpoints(std::vector<std::string> urls);
  UpdaterResult<Updater> build() const;

 private:
  UpdaterSettings settings_;
  std::shared_ptr<UpdateTransport> transport_;
};

// What the update loop reaches through the application.
struct UpdateContext {
  UpdaterBuilder builder;                               // the updater extension's configured builder
  std::function<void()> restart;                        // the shell's restart; it does not return
  std::string endpoint = app_url(kUpdateEndpointPath);  // the update endpoint's URL text
};

// What the update loop keeps from one cycle to the next.
struct UpdateLoopMemory {
  std::set<std::string> versions_not_installable;  // offered versions already reported as such
};

// One cycle: check, and download, verify, install and restart when an update is offered that
// could be installed. Every failure is logged; an update that could not be installed is reported
// at Warn once per version (per `memory`) and not downloaded. An endpoint that is no URL stops
// the calling task (runtime/task.h).
void check_and_apply(const UpdateContext& context, UpdateLoopMemory& memory);
// A cycle that remembers nothing of earlier ones.
void check_and_apply(const UpdateContext& context);

// The first check after 30 s, then one a day after the end of the previous cycle, until `stop`.
void start_update_loop(const UpdateContext& context, const std::stop_token& stop);

}  // namespace tolvin
