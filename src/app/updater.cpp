/*
 * Checks HTTPS endpoints for a JSON update description and, when one offers a newer version for
 * this platform, downloads it into a nameless in-memory file, verifies its Ed25519 signature and
 * trusted-comment signature with a configured public key, and renames a new copy over the running
 * executable. UpdaterBuilder gathers the settings and refuses non-https endpoints; Updater::check
 * asks the endpoints in order until one answers usably. download_and_install reads the key first,
 * then downloads, verifies and installs, in that order. check_and_apply runs one such round, and
 * start_update_loop repeats it with an UpdateLoopMemory that remembers versions which could not be
 * installed.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "build_settings.h"
#include "config/semver.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/rfc3339.h"
#include "runtime/task.h"
#include "runtime/utf8.h"
#include "service/http_client.h"

namespace tolvin {
namespace {

// The returned unexpected converts into any tl::expected whose error is UpdaterError, so this one
// helper serves every result type in the file.
template <class... Args>
tl::unexpected<UpdaterError> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::make_unexpected(UpdaterError{fmt::format(format, std::forward<Args>(args)...)});
}

// Always returns at least one part: an empty text gives one empty part, "a,,b" gives "a", "" and
// "b", and a trailing separator gives a final empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // When end is npos, end - start is still huge, and substr clamps it to the rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The lines of a text file; its final line break ends the last line rather than starting another.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Only one final break is dropped: "a\n\n" yields "a" and an empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return split(text, '\n');
}

// Text that a server chose, fit for a log line: control characters are shown as escapes (and
// bytes that are not UTF-8 as U+FFFD), so that a reply can neither begin a line of its own nor
// drive a terminal.
std::string shown(std::string_view text) {
  // Made valid first, so every byte below belongs to well-formed UTF-8, and a 0xC2 is always a
  // lead byte followed by a continuation byte.
  const std::string valid = utf8::lossy(text);
  std::string result;
  result.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0U;
    if (byte == '\n') {
      result += "\\n";
    } else if (byte == '\r') {
      result += "\\r";
    } else if (byte == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      result += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      result += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      result += valid[i];
    }
  }
  return result;
}

// ---- update descriptions

// Deeper values are refused before the JSON tree is built: building, copying and printing a
// tree recurse once per level, and a description needs only a few.
constexpr std::size_t kMaxDescriptionDepth = 32;

// Whether arrays and objects nest deeper than `limit` anywhere in the text (strings skipped).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // A plain character scan rather than a parse. It counts brackets outside strings and returns at
  // the first one past the limit, so with a limit of 32 the 33rd opening bracket refuses the text.
  // Text that is not valid JSON may still pass here and is left to the parser.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The authority check refuses texts such as "https:path", which name the scheme but have no "//"
// host part.
bool is_https_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority();
}

tl::unexpected<UpdaterError> invalid_description(std::string_view why) {
  return fail("invalid update description: {}", why);
}

using Json = nlohmann::ordered_json;

// The string at `key`, or none when absent (or null, for an optional field).
tl::expected<std::optional<std::string>, UpdaterError> string_field(const Json& object, const char* key,
                                                                    bool required) {
  const auto found = object.find(key);
  // A null counts as absent only for an optional field; a required field holding null falls
  // through to the not-a-string error below.
  if (found == object.end() || (!required && found->is_null())) {
    if (required) return invalid_description(fmt::format("missing field \"{}\"", key));
    return std::nullopt;
  }
  if (!found->is_string()) return invalid_description(fmt::format("field \"{}\" is not a string", key));
  return found->get<std::string>();
}

// ---- signatures

constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::string_view kEd25519 = "Ed";           // signature of the data itself
constexpr std::string_view kEd25519Prehashed = "ED";  // signature of the data's BLAKE2b-512 hash
// The decoded signature line is two algorithm bytes, these 8 key-id bytes and one Ed25519
// signature of crypto_sign_BYTES (64) bytes: 74 bytes in all.
constexpr std::size_t kKeyIdSize = 8;

// Empty text is refused, so an empty field never counts as valid base64. The buffer of size/4*3+3
// bytes bounds any decoded length, for instance 6 bytes for 4 characters. A null ignore set skips
// no characters, and the end check refuses text after the point where the decoder stopped.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// The tool shows key ids as the hexadecimal of a little-endian 64-bit number.
std::string key_id_text(std::string_view key_id) {
  // Bytes are printed last first, so id bytes 01 02 03 04 05 06 07 08 are shown as
  // "0807060504030201".
  std::string text;
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    text += fmt::format("{:02X}", static_cast<unsigned char>(*byte));
  }
  return text;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Returns true only when libsodium reports 0. The signatures passed in have a length that
// read_signature_file has already checked against crypto_sign_BYTES.
bool ed25519_verifies(std::string_view signature, std::string_view message, const UpdatePublicKey& key) {
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(),
                                     key.key.data()) == 0;
}

std::string blake2b_512(std::string_view data) {
  // crypto_generichash_BYTES_MAX is 64, so this is unkeyed BLAKE2b with a 512-bit output, as the
  // "ED" form requires.
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), bytes_of(data), data.size(),
                     nullptr, 0);
  return hash;
}

// The parts of the tool's signature file.
struct SignatureFile {
  // Two bytes as read from the signature line; verify_update_signature accepts only "Ed" and "ED".
  std::string algorithm;
  // Eight raw bytes, compared with the public key's id before any signature is checked.
  std::string key_id;
  std::string signature;
  // The third line's text after its prefix, with no line break.
  std::string trusted_comment;
  // Signs the file signature followed by the trusted comment.
  std::string global_signature;
};

tl::unexpected<UpdaterError> malformed_signature(std::string_view why) {
  return fail("signature verification failed: malformed signature: {}", why);
}

// The field is base64 of a four-line text: untrusted comment, base64 signature line, trusted
// comment and base64 global signature. A final line break is allowed, and the untrusted comment is
// checked only for its prefix.
tl::expected<SignatureFile, UpdaterError> read_signature_file(std::string_view encoded) {
  const auto text = decode_base64(encoded);
  if (!text) return malformed_signature("not base64");
  const auto lines = lines_of(*text);
  if (lines.size() != 4) return malformed_signature("expected 4 lines");
  if (!lines[0].starts_with(kUntrustedCommentPrefix)) return malformed_signature("no untrusted comment");
  if (!lines[2].starts_with(kTrustedCommentPrefix)) return malformed_signature("no trusted comment");
  const auto signature_line = decode_base64(lines[1]);
  if (!signature_line || signature_line->size() != 2 + kKeyIdSize + crypto_sign_BYTES) {
    return malformed_signature("invalid signature line");
  }
  const auto global_signature = decode_base64(lines[3]);
  if (!global_signature || global_signature->size() != crypto_sign_BYTES) {
    return malformed_signature("invalid global signature");
  }
  // substr(2 + kKeyIdSize) takes the rest of the line, which the size check above fixed at
  // crypto_sign_BYTES.
  return SignatureFile{signature_line->substr(0, 2), signature_line->substr(2, kKeyIdSize),
                       signature_line->substr(2 + kKeyIdSize),
                       std::string(lines[2].substr(kTrustedCommentPrefix.size())), *global_signature};
}

// ---- installation

std::string errno_text() {
  // Reads errno as it stands, so it is called directly after the failing call and before anything
  // else that could set errno.
  return std::strerror(errno);
}

// Retries a call interrupted by a signal, and after a short write it sends only the bytes still
// left.
UpdaterResult<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const auto written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail("installation failed: cannot write the new executable: {}", errno_text());
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

UpdaterResult<void> fill_new_executable(int fd, std::string_view contents, mode_t mode) {
  // The mode is set before any byte is written, and fsync makes the contents durable before the
  // rename can make them the executable.
  if (::fchmod(fd, mode) != 0) return fail("installation failed: cannot set the file mode: {}", errno_text());
  if (auto written = write_all(fd, contents); !written) return written;
  if (::fsync(fd) != 0) return fail("installation failed: cannot flush the new executable: {}", errno_text());
  return {};
}

// Makes the rename itself durable; the installation has happened either way.
void flush_directory(const std::filesystem::path& directory) {
  // O_DIRECTORY makes the open fail when the path is no directory; then nothing is flushed.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The new file that an installation writes beside the executable, before renaming it over it.
constexpr std::string_view kNewFileInfix = ".update-";
constexpr std::string_view kNewFileUnique = "XXXXXX";  // filled in by mkostemp

// For an executable named "app", the prefix is ".app.update-": a hidden name tied to this
// executable's file name.
std::string new_file_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + std::string(kNewFileInfix);
}

// Removes our own new files that an earlier installation left when the program ended before its
// rename; nothing else removes them, and each may be as large as an update.
void remove_leftover_new_files(const std::filesystem::path& executable) {
  const std::string prefix = new_file_prefix(executable);
  std::error_code error;
  std::filesystem::directory_iterator entry(executable.parent_path(), error);
  // Stops at the first directory error; clearing leftovers is not a condition for installing.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The name must be the prefix plus exactly six characters, so ".app.update-" followed by six
    // characters matches, while ".app.update-old" does not.
    if (name.size() != prefix.size() + kNewFileUnique.size() || !name.starts_with(prefix)) continue;
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a matching name stays; only regular
    // files owned by the effective user are removed.
    if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlink(entry->path().c_str());
    }
  }
}

// A new file beside the executable, made as an installation makes it: its descriptor and path, or
// the errno of the failure.
struct NewFile {
  // -1 until mkostemp succeeds.
  int fd = -1;
  // Starts as the template; mkostemp overwrites its last six characters in place with the name it
  // created.
  std::string path;
};

tl::expected<NewFile, int> create_new_file(const std::filesystem::path& executable) {
  // mkostemp requires the XXXXXX to be the last characters of the path, which the suffix here
  // ensures.
  NewFile file{-1, executable.parent_path() / (new_file_prefix(executable) + std::string(kNewFileUnique))};
  // O_CLOEXEC keeps the descriptor from passing into any program that this process executes, such
  // as a restarted copy of itself.
  file.fd = ::mkostemp(file.path.data(), O_CLOEXEC);
  // errno is taken here, before the caller formats any message that could change it.
  if (file.fd < 0) return tl::make_unexpected(errno);
  return file;
}

// This platform's key in an update description.
std::string_view update_target() {
#if defined(__x86_64__)
  // These strings must match the keys of the description's "platforms" object.
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
#error "no update target is defined for this architecture"
#endif
}

// Written like an optional's debug print: 1024 gives "Some(1024)", and no announced size gives
// "None".
std::string debug_total(std::optional<std::uint64_t> total) {
  return total ? fmt::format("Some({})", *total) : std::string("None");
}

}  // namespace

// ---- update descriptions

UpdaterResult<std::optional<UpdateDescription>> read_update_description(std::string_view body,
                                                                        std::string_view current_version,
                                                                        std::string_view target) {
  // Runs on the raw text before parsing, so a deeply nested body costs one linear scan and no
  // recursion.
  if (nests_deeper_than(body, kMaxDescriptionDepth)) {
    return invalid_description(fmt::format("nested deeper than {} levels", kMaxDescriptionDepth));
  }
  // ordered_json keeps keys in the order the server sent them, so a later dump shows them in that
  // order.
  Json json;
  try {
    json = Json::parse(body);
  } catch (const Json::exception& error) {  // a syntax error, or a number out of range
    // Its text quotes what the parser read last.
    return invalid_description(shown(error.what()));
  }
  // Only the top level is checked here; an array or a bare number is refused.
  if (!json.is_object()) return invalid_description("not a JSON object");

  const auto version_text = string_field(json, "version", true);
  if (!version_text) return tl::make_unexpected(version_text.error());
  const auto version = parse_semver(**version_text);
  if (!version) return invalid_description(fmt::format("unparsable version \"{}\"", shown(**version_text)));
  const auto current = parse_semver(current_version);
  // A bad running version is the program's own fault, so the message has no "invalid update
  // description" prefix and is not passed through shown.
  if (!current) return fail("the running version \"{}\" is no semantic version", current_version);

  // notes is only type-checked: it may be absent, null or a string, and any other type refuses the
  // whole description.
  if (const auto notes = string_field(json, "notes", false); !notes)
    return tl::make_unexpected(notes.error());
  const auto pub_date = string_field(json, "pub_date", false);
  if (!pub_date) return tl::make_unexpected(pub_date.error());
  // The date is checked before the version comparison, so a malformed pub_date refuses even a
  // description that offers nothing newer.
  if (*pub_date && !parse_rfc3339(**pub_date)) {
    return invalid_description(fmt::format("pub_date \"{}\" is no RFC 3339 date-time", shown(**pub_date)));
  }
  // A description of the running version (or an older one) need not list this platform.
  if (std::is_lteq(compare_precedence(*version, *current))) return std::nullopt;

  // Reached only for a newer version: with 1.2.0 running, an offered 1.3.0 comes here, while an
  // offered 1.2.0 already returned none above.
  const auto platforms = json.find("platforms");
  if (platforms == json.end()) return invalid_description("missing field \"platforms\"");
  if (!platforms->is_object()) return invalid_description("field \"platforms\" is not an object");
  // target is the platform key from the settings, normally update_target()'s value.
  const auto platform = platforms->find(std::string(target));
  if (platform == platforms->end())
    return invalid_description(fmt::format("no entry for platform {}", target));
  if (!platform->is_object()) return invalid_description(fmt::format("platform {} is not an object", target));
  const auto url = string_field(*platform, "url", true);
  if (!url) return tl::make_unexpected(url.error());
  // Only an https URL with an authority is taken as the download location.
  if (!is_https_url(**url))
    return invalid_description(fmt::format("url \"{}\" is no https URL", shown(**url)));
  const auto signature = string_field(*platform, "signature", true);
  if (!signature) return tl::make_unexpected(signature.error());
  // It is logged as it is, so it must be what it claims to be.
  if (!decode_base64(**signature)) return invalid_description("field \"signature\" is not base64");
  // The description keeps the running version and the target beside the offered values, and it
  // keeps the whole parsed tree for the debug log.
  return UpdateDescription{
      **version_text, std::string(current_version), std::string(target), **url, **signature, std::move(json)};
}

// ---- signatures

UpdaterResult<UpdatePublicKey> read_update_public_key(std::string_view text) {
  // An empty configured key gets a message of its own, before any decoding is tried.
  if (text.empty()) return fail("no update public key is configured, so no update can be verified");
  auto decoded = decode_base64(text);
  if (!decoded) return fail("the update public key is not base64");
  // The public-key file: an untrusted comment line, then the key line (itself base64).
  if (decoded->starts_with(kUntrustedCommentPrefix)) {
    const auto lines = lines_of(*decoded);
    // A comment line, a key line and one final break give two lines and are accepted; a third
    // non-empty line leaves no key.
    decoded = lines.size() == 2 ? decode_base64(lines[1]) : std::nullopt;
  }
  UpdatePublicKey key;
  // The key line must be exactly the "Ed" tag, the id bytes and the key bytes; the prehashed "ED"
  // tag is refused for a key.
  if (!decoded || decoded->size() != 2 + key.key_id.size() + key.key.size() ||
      !decoded->starts_with(kEd25519)) {
    return fail("the update public key is no Ed25519 key of the signing tool");
  }
  // The two tag bytes are skipped; the id starts at offset 2, and the key follows right after it.
  std::memcpy(key.key_id.data(), decoded->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), decoded->data() + 2 + key.key_id.size(), key.key.size());
  return key;
}

UpdaterResult<void> verify_update_signature(std::string_view data, std::string_view signature,
                                            const UpdatePublicKey& key) {
  // sodium_init returns 0 or 1 once libsodium is ready, even when called again; only a negative
  // value is a failure.
  if (sodium_init() < 0) return fail("signature verification failed: libsodium cannot be initialised");
  const auto file = read_signature_file(signature);
  if (!file) return tl::make_unexpected(file.error());
  // Both forms are accepted, and the tag decides below whether the data or its hash is verified.
  if (file->algorithm != kEd25519 && file->algorithm != kEd25519Prehashed) {
    return malformed_signature("unsupported algorithm");
  }
  const std::string_view key_id(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  // Checked before any signature work, so a file signed with another key is reported with both ids
  // instead of as a plain mismatch.
  if (file->key_id != key_id) {
    return fail("signature verification failed: signed by key id {}, expected key id {}",
                key_id_text(file->key_id), key_id_text(key_id));
  }
  // The legacy form signs the data itself: verified in place, since a copy would double the memory
  // that an update takes.
  const std::string hash = file->algorithm == kEd25519Prehashed ? blake2b_512(data) : std::string();
  // For "ED", the 64-byte BLAKE2b hash is the signed message; for "Ed", the data is verified as it
  // is and the hash stays empty.
  const std::string_view message = file->algorithm == kEd25519Prehashed ? std::string_view(hash) : data;
  if (!ed25519_verifies(file->signature, message, key)) {
    return fail("signature verification failed: the file does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // that comment is bound to this very signature. The comment is not read further here.
  if (!ed25519_verifies(file->global_signature, file->signature + file->trusted_comment, key)) {
    return fail("signature verification failed: the trusted comment does not match its signature");
  }
  return {};
}

// ---- installation

UpdaterResult<void> replace_executable(const std::filesystem::path& executable, std::string_view contents) {
  struct stat info {};
  // The old file's mode is reused for the new file, so the installed executable keeps its
  // permission bits.
  if (::stat(executable.c_str(), &info) != 0) {
    return fail("installation failed: cannot read {}: {}", executable.string(), errno_text());
  }
  // Old leftovers are removed before a new file is made, so failed runs do not pile up beside the
  // executable.
  remove_leftover_new_files(executable);
  const auto created = create_new_file(executable);
  if (!created) {
    return fail("installation failed: cannot create a file in {}: {}", executable.parent_path().string(),
                std::strerror(created.error()));
  }
  const int fd = created->fd;
  const std::string& temporary = created->path;
  // Only the nine permission bits are copied, so set-id and sticky bits of the old file do not
  // carry over.
  auto filled = fill_new_executable(fd, contents, info.st_mode & 0777);
  // The descriptor is closed on every path, and a close error is reported only when filling
  // succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && filled)
    filled = fail("installation failed: cannot close the new executable: {}", errno_text());
  // A rename within one directory swaps the path in one step: it names either the old file or the
  // complete new one. The running process keeps the image it started with.
  if (filled && ::rename(temporary.c_str(), executable.c_str()) != 0) {
    filled = fail("installation failed: cannot replace {}: {}", executable.string(), errno_text());
  }
  // After any failure the new file is removed, and the old executable stays in place.
  if (!filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  // Reached only after a successful rename; a failed directory flush no longer changes the result.
  flush_directory(executable.parent_path());
  return {};
}

// Does the same stat and file creation that an installation does, but writes nothing and removes
// the file again.
UpdaterResult<void> check_replaceable(const std::filesystem::path& executable) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0)
    return fail("cannot read {}: {}", executable.string(), errno_text());
  // Created for real: permission bits alone do not tell (the superuser passes them, a read-only
  // file system or an access-control list may still refuse).
  const auto created = create_new_file(executable);
  if (!created) {
    return fail("cannot create a file in {}: {}", executable.parent_path().string(),
                std::strerror(created.error()));
  }
  ::close(created->fd);
  ::unlink(created->path.c_str());
  return {};
}

// ---- the updater

namespace {

// Passes each request on to the shared client from get_client().
class HttpsUpdateTransport final : public UpdateTransport {
 public:
  Result<std::uint16_t> get(std::string_view url, GetKind kind, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk) override {
    return get_client()->get(url, kind, on_head, on_chunk);
  }
};

// The bytes of a download in a private file without a name, mapped once complete. A buffer on the
// heap that grows as chunks come needs room for a copy of itself while it grows; this needs room
// for the bytes alone, whether or not the server announced their number.
class DownloadedFile {
 public:
  // fd_ is -1 until create() opens a file; a default object holds nothing to release.
  DownloadedFile() = default;
  DownloadedFile(DownloadedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        size_(std::exchange(other.size_, 0)),
        mapping_(std::exchange(other.mapping_, nullptr)) {}
  // Swapping hands this object's old file to other, whose destructor then releases it.
  DownloadedFile& operator=(DownloadedFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(size_, other.size_);
    std::swap(mapping_, other.mapping_);
    return *this;
  }
  // The mapping is released before its descriptor is closed.
  ~DownloadedFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  static UpdaterResult<DownloadedFile> create() {
    DownloadedFile file;
    // A memfd has no path, so no file is left behind if the program ends during a download.
    file.fd_ = ::memfd_create("tolvin-pellarine-update", MFD_CLOEXEC);
    if (file.fd_ < 0) return fail("download failed: cannot keep the download: {}", errno_text());
    return file;
  }

  UpdaterResult<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail("download failed: cannot keep the download: {}", errno_text());
      bytes.remove_prefix(static_cast<std::size_t>(written));
      // size_ counts only the bytes actually written, and contents() uses it as the mapping
      // length.
      size_ += static_cast<std::size_t>(written);
    }
    return {};
  }

  // The whole download; valid while this object lives.
  UpdaterResult<std::string_view> contents() {
    // mmap refuses a zero length, so an empty download is returned as an empty view without being
    // mapped.
    if (size_ == 0) return std::string_view();
    // The first call maps the file, and later calls return the same mapping.
    if (mapping_ == nullptr) {
      // A read-only shared mapping of the memfd lets verification and installation read the bytes
      // without a copy on the heap.
      void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
      if (mapped == MAP_FAILED) return fail("download failed: cannot read the download: {}", errno_text());
      mapping_ = mapped;
    }
    return std::string_view(static_cast<const char*>(mapping_), size_);
  }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
};

// The head handler records the announced length and refuses a status outside 2xx or an announced
// length over limit. The chunk handler refuses once the running total would pass limit, even when
// no length was announced, and returns false once any refusal is recorded.
UpdaterResult<DownloadedFile> download(UpdateTransport& transport, const std::string& url,
                                       std::uint64_t limit, const Updater::ChunkCallback& on_chunk) {
  auto file = DownloadedFile::create();
  if (!file) return file;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<UpdaterError> refusal;
  const auto too_large = [&] {
    refusal = UpdaterError{fmt::format("download failed: the update is larger than {} bytes", limit)};
  };
  const auto status = transport.get(
      url, UpdateTransport::GetKind::Download,
      [&](std::uint16_t status, std::optional<std::uint64_t> content_length) {
        total = content_length;
        // 200 and 206 pass; 302 or 404 are refused.
        if (status / 100 != 2) {
          refusal = UpdaterError{fmt::format("download failed: {} answered with status {}", url, status)};
        } else if (total && *total > limit) {
          too_large();
        }
      },
      [&](std::string_view piece) {
        // Example: with a limit of 100 and 90 bytes received, a 20-byte piece would make 110, so
        // it is refused before it is written.
        if (!refusal && received + piece.size() > limit) too_large();
        if (!refusal) {
          if (auto kept = file->append(piece); !kept) refusal = kept.error();
        }
        // received and on_chunk count only the pieces that were kept.
        if (refusal) return false;
        received += piece.size();
        on_chunk(piece.size(), total);
        return true;
      });
  // A transport error is reported first; a refusal from the handlers is reported only when the
  // transport itself returned a status.
  if (!status) return fail("download failed: {}", shown(status.error().display()));
  if (refusal) return tl::make_unexpected(*refusal);
  return file;
}

}  // namespace

std::shared_ptr<UpdateTransport> https_update_transport() {
  return std::make_shared<HttpsUpdateTransport>();
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

UpdaterResult<std::optional<UpdateDescription>> Updater::check() const {
  // Starts as a failure, so an empty endpoint list reports it. It ends as the first success, which
  // may be "no update", or as the last endpoint's error; a description that fails to parse also
  // moves on to the next endpoint.
  UpdaterResult<std::optional<UpdateDescription>> result = fail("no update endpoint is configured");
  for (const auto& endpoint : settings_.endpoints) {
    result = check_endpoint(endpoint);
    if (result) break;
  }
  return result;
}

UpdaterResult<std::optional<UpdateDescription>> Updater::check_endpoint(const std::string& endpoint) const {
  std::string body;
  bool too_large = false;
  const auto status = transport_->get(
      endpoint, UpdateTransport::GetKind::Request, [](std::uint16_t, std::optional<std::uint64_t>) {},
      [&](std::string_view piece) {
        // Example: with a limit of 1000 and a 900-byte body, a 200-byte piece sets too_large, is
        // not appended, and the handler returns false.
        too_large = body.size() + piece.size() > settings_.max_description_bytes;
        if (!too_large) body.append(piece);
        return !too_large;
      });
  if (!status) return fail("request to {} failed: {}", endpoint, shown(status.error().display()));
  // The size check comes before the status check, so an oversized reply is reported as too large
  // whatever its status.
  if (too_large)
    return fail("the update description is larger than {} bytes", settings_.max_description_bytes);
  // 204 means no update is offered.
  if (*status == 204) return std::nullopt;
  // Any other status, including other 2xx codes, is an error.
  if (*status != 200) return fail("{} answered with status {}", endpoint, *status);
  return read_update_description(body, settings_.current_version, settings_.target);
}

UpdaterResult<void> Updater::installable() const {
  return check_replaceable(settings_.executable);
}

UpdaterResult<void> Updater::download_and_install(const UpdateDescription& update,
                                                  const ChunkCallback& on_chunk,
                                                  const std::function<void()>& on_complete) const {
  // Without a usable key nothing could be verified, so nothing is downloaded either.
  const auto key = read_update_public_key(settings_.public_key);
  if (!key) return tl::make_unexpected(key.error());
  auto file = download(*transport_, update.download_url, settings_.max_download_bytes, on_chunk);
  if (!file) return tl::make_unexpected(file.error());
  // Called once the whole download is kept, and before verification.
  on_complete();
  const auto bytes = file->contents();
  if (!bytes) return tl::make_unexpected(bytes.error());
  // Verification reads the mapped bytes, and only verified bytes reach replace_executable.
  if (auto verified = verify_update_signature(*bytes, update.signature, *key); !verified) return verified;
  return replace_executable(settings_.executable, *bytes);
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, std::shared_ptr<UpdateTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

UpdaterBuilder UpdaterBuilder::for_this_program(std::vector<std::string> endpoints, std::string public_key) {
  UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.public_key = std::move(public_key);
  // The running version comes from the build, and the description's version is compared with it.
  settings.current_version = build::kVersion;
  settings.target = update_target();
  std::error_code error;
  // /proc/self/exe names the running executable with links resolved. On failure the path stays
  // empty, and build() refuses it.
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return {std::move(settings), https_update_transport()};
}

// Every URL is checked before any is stored, so one bad URL leaves the earlier endpoints as they
// were.
UpdaterResult<void> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    if (!is_https_url(url)) return fail("the update endpoint {} is no https URL", url);
  }
  settings_.endpoints = std::move(urls);
  return {};
}

UpdaterResult<Updater> UpdaterBuilder::build() const {
  // Both checks are repeated at every build, since for_this_program may have left either setting
  // empty.
  if (settings_.endpoints.empty()) return fail("no update endpoint is configured");
  if (settings_.executable.empty()) return fail("the running executable cannot be located");
  return Updater(settings_, transport_);
}

// ---- the loop

void check_and_apply(const UpdateContext& context) {
  // A fresh memory on each call, so a one-off check warns about an uninstallable version every
  // time.
  UpdateLoopMemory memory;
  check_and_apply(context, memory);
}

void check_and_apply(const UpdateContext& context, UpdateLoopMemory& memory) {
  log::info(kUpdaterLogTarget, "Checking for updates...");
  // An unparsable endpoint is handed to stop instead of being logged, unlike the failures below.
  const auto endpoint = boost::urls::parse_uri(context.endpoint);
  if (!endpoint) {
    stop(fmt::format("invalid updater endpoint URL built from TOLVIN_AUTHORITY: {}",
                     endpoint.error().message()));
  }
  // A copy, so setting endpoints does not change the context's builder.
  auto builder = context.builder;
  if (auto configured = builder.endpoints({std::string(endpoint->buffer())}); !configured) {
    log::error(kUpdaterLogTarget, "Failed to configure updater endpoints: {}", configured.error().message);
    return;
  }
  const auto updater = builder.build();
  if (!updater) {
    log::error(kUpdaterLogTarget, "Failed to build updater: {}", updater.error().message);
    return;
  }
  const auto offered = updater->check();
  if (!offered) {
    log::error(kUpdaterLogTarget, "Update check failed: {}", offered.error().message);
    return;
  }
  if (!*offered) {
    log::debug(kUpdaterLogTarget, "No update available, current version is latest");
    return;
  }
  const auto& update = **offered;
  const auto version = update.version;
  // An update that could not replace the executable is not downloaded (it may be large and comes
  // again every day); the user hears of it once per version.
  if (const auto installable = updater->installable(); !installable) {
    // insert's second member is true only the first time a version is seen, so each version is
    // warned about once per memory.
    if (memory.versions_not_installable.insert(version).second) {
      log::warn(kUpdaterLogTarget, "Update v{} found, but it cannot be installed here: {}", version,
                installable.error().message);
    } else {
      log::debug(kUpdaterLogTarget, "Update v{} cannot be installed here; not downloaded", version);
    }
    return;
  }
  log::info(kUpdaterLogTarget, "Update v{} found, downloading...", version);
  log::info(kUpdaterLogTarget, "  current_version: {}", update.current_version);
  log::info(kUpdaterLogTarget, "  target: {}", update.target);
  log::info(kUpdaterLogTarget, "  download_url: {}", update.download_url);
  log::info(kUpdaterLogTarget, "  signature: {}", update.signature);
  // Escaped to ASCII, so that no control character of the server's text reaches the log.
  log::debug(kUpdaterLogTarget, "  raw_json: {}", update.raw_json.dump(-1, ' ', true));

  const auto installed = updater->download_and_install(
      update,
      [](std::size_t chunk_size, std::optional<std::uint64_t> total) {
        // chunk_size is the size of this piece, not a running total.
        log::debug(kUpdaterLogTarget, "Downloaded {} bytes of {} total", chunk_size, debug_total(total));
      },
      [] { log::info(kUpdaterLogTarget, "Update download complete"); });
  if (!installed) {
    log::error(kUpdaterLogTarget, "Update v{} install failed: {}", version, installed.error().message);
    return;
  }
  log::info(kUpdaterLogTarget, "Update v{} downloaded and installed successfully, restarting app", version);
  // Restarts only after a successful install; every failure above returns and leaves the next try
  // to the loop.
  context.restart();
}

void start_update_loop(const UpdateContext& context, const std::stop_token& stop) {
  // The first check waits for kFirstUpdateDelay, and a stop requested during that wait ends the
  // loop without any check.
  if (clock().sleep(stop, kFirstUpdateDelay) == WaitResult::Cancelled) {
    log::info(kUpdaterLogTarget, "Update loop cancelled before first check");
    return;
  }
  // One memory for the whole life of the loop, so each uninstallable version is warned about only
  // once.
  UpdateLoopMemory memory;
  for (;;) {
    check_and_apply(context, memory);
    // Checks follow one another with kUpdatePeriod between them; a stop is noticed only during the
    // wait, not while a check is running.
    if (clock().sleep(stop, kUpdatePeriod) == WaitResult::Cancelled) {
      log::info(kUpdaterLogTarget, "Update loop shutting down gracefully");
      return;
    }
  }
}

}  // namespace tolvin
