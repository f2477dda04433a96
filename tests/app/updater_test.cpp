/*
 * Tests the updater from several sides: reading update descriptions and comparing versions,
 * reading public keys and checking signatures made by the minisign command-line tool, replacing an
 * executable in place, one check-and-apply cycle and the periodic loop over a fake transport, and
 * whole cycles over HTTPS against a loopback server. A counting replacement of the global
 * allocation functions lets one test measure how far the heap grows during an install. The
 * fixtures stack on one another. Signatures owns the key pairs for the whole suite. UpdateCycle
 * adds a fake transport, an installed copy of /bin/true and a log capture, and UpdateLoop and
 * UpdateOverHttps build on it. Cases that must drop privileges or change mounts run in forked
 * child processes.
 */
#include "app/updater.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/task.h"
#include "runtime/utf8.h"
#include "support/https_test_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

// ThreadSanitizer's run time defines the allocation functions itself and allows no replacement.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVIN_HEAP_NOT_COUNTED 1
#endif
#endif

#ifndef TOLVIN_HEAP_NOT_COUNTED
// The heap as this test program uses it: every replaceable allocation function that ASan or the
// standard library would otherwise provide is replaced in pairs, so that each block is counted
// when it is taken and when it is given back.
namespace {

// Bytes currently held, counted by each block's usable size rather than the size requested, so
// padding that malloc adds is counted too.
std::atomic<std::size_t> heap_in_use{0};
// Highest value heap_in_use has reached since a test last stored a baseline here; a measurement
// starts by writing the current heap_in_use into it.
std::atomic<std::size_t> heap_peak{0};

// A zero size is turned into one byte so that each call still yields a distinct non-null block, as
// operator new must for zero sizes. The usable size added can exceed the size requested.
void* counted_allocation(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // The atomic += yields the total after this thread's own addition, so in_use is the value this
  // thread must compare against the peak.
  const auto in_use = heap_in_use += ::malloc_usable_size(block);
  // On failure compare_exchange_weak reloads peak with the stored value. The loop therefore ends
  // once the stored peak is at least in_use or the store succeeds, and spurious failures just go
  // round again.
  for (auto peak = heap_peak.load(); in_use > peak && !heap_peak.compare_exchange_weak(peak, in_use);) {
  }
  return block;
}

// The same usable-size measure is subtracted as was added at allocation, so every pair balances no
// matter which delete form frees the block.
void counted_release(void* block) noexcept {
  if (block == nullptr) return;
  // The usable size must be read before free, while the block still belongs to this process.
  heap_in_use -= ::malloc_usable_size(block);
  std::free(block);
}

// Used by the throwing forms of new: a null block from malloc becomes std::bad_alloc, as the
// standard requires of them.
void* checked_allocation(std::size_t size) {
  void* block = counted_allocation(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

// Every replaced form of new and delete ends in the counted pair above. The sized and nothrow
// deletes ignore their extra argument, because the count comes from the block itself.
void* operator new(std::size_t size) {
  return checked_allocation(size);
}
void* operator new[](std::size_t size) {
  return checked_allocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void operator delete(void* block) noexcept {
  counted_release(block);
}
void operator delete[](void* block) noexcept {
  counted_release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  counted_release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  counted_release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  counted_release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  counted_release(block);
}
#endif

namespace tolvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- helpers

class TempDir {
 public:
  // mkdtemp fills in the trailing six X characters in the string's own buffer and creates the
  // directory with owner-only permissions, so pattern must be a writable copy.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvin-updater-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Deletes the whole tree. Copying is deleted so that two objects never remove the same
  // directory.
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file in binary mode, so bytes come back unchanged with no newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view contents) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the caller reads it or hands it to a tool.
  std::ofstream(path, std::ios::binary) << contents;
}

// sodium_base64_ENCODED_LEN counts a terminating NUL, which sodium_bin2base64 writes. For 3 bytes
// the buffer is 5 characters: 4 of text plus the NUL that pop_back removes.
std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// The input length is always enough room for the output, since base64 decodes to at most three
// bytes per four characters. The buffer is then cut to the decoded size that sodium reports.
std::string from_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                    nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bytes.resize(size);
  return bytes;
}

// Standard input comes from /dev/null so a tool cannot wait for a prompt answer, and its output is
// discarded. A failing ASSERT here returns only from this helper, so the calling test carries on
// after recording the command.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// What a child process returned: its exit code and the lines that its work gave.
struct ChildRun {
  // Stays -1 when the child did not end through exit, for instance when a signal killed it.
  int exit_code = -1;
  std::vector<std::string> lines;
};

// Runs `work` in a child process, so that it may change what the whole process is (its user, its
// mounts) without touching the test's. The work may end the child itself with an exit code.
ChildRun run_in_child(const std::function<std::vector<std::string>()>& work) {
  // The pipe carries the child's result lines to the parent, since nothing else the child changes
  // is visible after the fork.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  // In the child: close the read end, run the work, and send all its lines in one write. _exit
  // then ends the child without running the parent's exit handlers or test-framework teardown.
  // Exit code 3 marks a short write.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string output;
    for (const auto& line : work()) output += line + "\n";
    const bool written =
        ::write(pipe_ends[1], output.data(), output.size()) == static_cast<ssize_t>(output.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_ends[1]);
  // The parent closes its copy of the write end first. Otherwise read would never see end of file,
  // because a write end would stay open in this process.
  std::string output;
  std::array<char, 4096> buffer{};
  // Reads until end of file (0) or an error (-1), while the child may still be writing. This keeps
  // the child from blocking on a full pipe.
  for (ssize_t got = 0; (got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0;)
    output.append(buffer.data(), static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  ChildRun run;
  int status = 0;
  // Waiting only after the pipe is drained means the child has already finished writing, so
  // waitpid cannot stall on it.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream text(output);
  // Splits the collected output back into the lines the work returned; a trailing newline adds no
  // empty line.
  for (std::string line; std::getline(text, line);) run.lines.push_back(line);
  return run;
}

// In a child process: the superuser writes anywhere, so it becomes an unprivileged user.
void become_unprivileged() {
  // Only a process running as the superuser switches. Supplementary groups and the group id are
  // dropped before the user id, because once setuid leaves the superuser the process may no longer
  // change its groups. Any failure ends the child with exit code 2, so the parent sees a non-zero
  // code.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(2);
  }
}

// A key pair made by the signing tool, without a password.
class SigningKey {
 public:
  // minisign -G generates the pair, and -W stores the secret key without a password, so signing
  // needs no input.
  SigningKey(const fs::path& directory, const std::string& name)
      : public_file_(directory / (name + ".pub")), secret_file_(directory / (name + ".key")) {
    run(fmt::format("minisign -G -W -p {} -s {}", public_file_.string(), secret_file_.string()));
  }

  // The build setting's form: base64 of the public-key file.
  std::string setting() const { return to_base64(read_file(public_file_)); }
  // The key line alone.
  std::string key_line() const {
    // The public-key file holds a comment line and then the key line. The substring runs from
    // after the first newline up to the second; for "untrusted comment: x\nKEY\n" it yields "KEY".
    const auto text = read_file(public_file_);
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  // The update description's form: base64 of the signature file.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // The signature is written next to the signed file. Signing the same path again overwrites it.
    const auto signature_file = file.string() + ".minisig";
    // -l asks for a legacy (not prehashed) signature. -t sets the trusted comment, which the
    // verifier compares, so later edits to that line must be caught.
    run(fmt::format("minisign -S {} -s {} -m {} -x {} -t 'update file'", legacy ? "-l" : "",
                    secret_file_.string(), file.string(), signature_file));
    return to_base64(read_file(signature_file));
  }

 private:
  fs::path public_file_;
  fs::path secret_file_;
};

// Decodes a base64 signature and splits it into its text lines, which gives the signature file's
// lines in order.
std::vector<std::string> signature_lines(const std::string& signature) {
  std::vector<std::string> lines;
  std::istringstream text(from_base64(signature));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The signature file's text with line `index` replaced by `edit` of it.
std::string edit_signature_line(const std::string& signature, std::size_t index,
                                const std::function<std::string(std::string)>& edit) {
  // at() throws std::out_of_range if the signature has fewer lines than index+1. The lines are
  // joined again with a newline after each one, as the signing tool writes them.
  auto lines = signature_lines(signature);
  lines.at(index) = edit(lines.at(index));
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  return to_base64(joined);
}

// The signature with the key id of `other` (bytes 2 to 9 of the signature line).
std::string with_key_id_of(const std::string& signature, const std::string& other) {
  // The second line of `other` is decoded and its key id bytes are copied into this signature's
  // second line. The signature bytes after them stay those made by this signature's own key.
  const auto key_id = from_base64(signature_lines(other).at(1)).substr(2, 8);
  return edit_signature_line(signature, 1, [&](const std::string& line) {
    auto bytes = from_base64(line);
    bytes.replace(2, 8, key_id);
    return to_base64(bytes);
  });
}

// Answers GETs from a table of URLs; records every request.
class FakeTransport final : public UpdateTransport {
 public:
  // One scripted answer: status, body pieces each handed to the chunk handler as one chunk, and
  // whether the head reports their total length.
  struct Reply {
    Reply(std::uint16_t status = 200, std::vector<std::string> pieces = {}, bool announce_length = true)
        : status(status), pieces(std::move(pieces)), announce_length(announce_length) {}
    std::uint16_t status;
    std::vector<std::string> pieces;
    bool announce_length;
  };

  // Each URL is recorded before it is looked up, so refused requests appear in requests too.
  // on_request runs after recording, which lets a hook act on requests.size(). An unknown URL
  // fails before on_head is called, the way a refused connection would.
  Result<std::uint16_t> get(std::string_view url, GetKind, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk) override {
    requests.emplace_back(url);
    if (on_request) on_request();
    const auto found = replies.find(std::string(url));
    if (found == replies.end())
      return tl::make_unexpected(AppError::network("Failed to send request: refused"));
    const auto& reply = found->second;
    std::uint64_t length = 0;
    // The announced length is the sum of the pieces; {"new ", "program"} gives 11.
    for (const auto& piece : reply.pieces) length += piece.size();
    on_head(reply.status, reply.announce_length ? std::optional(length) : std::nullopt);
    for (const auto& piece : reply.pieces) {
      // A handler returning false stops delivery, so a consumer that refuses more bytes receives
      // no further pieces. The status is still returned.
      if (!on_chunk(piece)) break;
    }
    return reply.status;
  }

  // Keyed by full URL; tests replace entries between cycles since the updater holds this same
  // object.
  std::map<std::string, Reply> replies;
  std::vector<std::string> requests;
  std::function<void()> on_request;
};

// The fake transport answers only these URLs unless a test adds others. description() puts
// kDownload in the platform entry by default.
constexpr std::string_view kEndpoint = "https://app.tolvin.example/pellarine-app/update";
constexpr std::string_view kDownload = "https://downloads.tolvin.example/tolvin-pellarine-1.3.0";

// Builds a description with one linux-x86_64 entry. Doubled braces in the fmt string stand for
// literal braces in the JSON.
std::string description(std::string_view version, std::string_view signature,
                        std::string_view url = kDownload) {
  return fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",)"
                     R"("platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                     version, url, signature);
}

// ---- update descriptions

TEST(UpdateDescription, ANewerVersionIsOfferedWithItsPlatformEntry) {
  // No signature is checked while reading a description, so any well-formed base64 text serves
  // here.
  const auto body = description("1.3.0", "c2ln");
  const auto read = read_update_description(body, "1.2.1", "linux-x86_64");
  // The result has two layers: an error or a value, and the value is empty when nothing newer is
  // offered. Both must hold for an update.
  ASSERT_TRUE(read && *read) << (read ? "no update" : read.error().message);
  const auto& update = **read;
  EXPECT_EQ(update.version, "1.3.0");
  EXPECT_EQ(update.current_version, "1.2.1");
  EXPECT_EQ(update.target, "linux-x86_64");
  EXPECT_EQ(update.download_url, kDownload);
  EXPECT_EQ(update.signature, "c2ln");
  EXPECT_EQ(update.raw_json.dump(), body);  // compact, keys in the order received
}

TEST(UpdateDescription, OnlyAHigherPrecedenceIsAnUpdate) {
  // Against the running version 1.2.1: a pre-release of the same version ranks lower, build
  // metadata does not count, and a pre-release of the next patch ranks higher.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.1", false},         {"1.2.0", false},     {"0.9.0", false}, {"1.2.1-rc.1", false},
      {"1.2.1+build.7", false}, {"1.2.2-rc.1", true}, {"1.2.2", true},  {"2.0.0", true},
  };
  for (const auto& [version, offered] : cases) {
    const auto read = read_update_description(description(version, "c2ln"), "1.2.1", "linux-x86_64");
    ASSERT_TRUE(read) << version << ": " << read.error().message;
    EXPECT_EQ(read->has_value(), offered) << version;
  }
}

TEST(UpdateDescription, ADescriptionThatOffersNothingNeedsNoEntryForThisPlatform) {
  // When the version offers nothing newer, a missing entry for this platform, or a missing
  // platforms field altogether, is not an error.
  for (const auto* body :
       {R"({"version":"1.2.1","platforms":{"linux-aarch64":{"url":"https://h/f","signature":"c2ln"}}})",
        R"({"version":"1.2.0","platforms":{}})", R"({"version":"1.0.0"})"}) {
    const auto read = read_update_description(body, "1.2.1", "linux-x86_64");
    ASSERT_TRUE(read) << body << ": " << read.error().message;
    EXPECT_FALSE(read->has_value()) << body;
  }
}

TEST(UpdateDescription, OptionalFieldsMayBeLeftOutOrNull) {
  // notes may be null. The second body's pub_date shows what is still accepted as RFC 3339: a
  // lowercase t, second 60, a fraction and a -05:30 offset.
  const auto body =
      R"({"version":"1.3.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://h/f","signature":"c2ln"}}})";
  EXPECT_TRUE(read_update_description(body, "1.2.1", "linux-x86_64"));
  const auto with_offset = R"({"version":"1.3.0","pub_date":"2024-02-29t23:59:60.25-05:30","platforms":)"
                           R"({"linux-x86_64":{"url":"https://h/f","signature":"c2ln"}}})";
  EXPECT_TRUE(read_update_description(with_offset, "1.2.1", "linux-x86_64"));
}

TEST(UpdateDescription, ALongDateFractionIsReadWithoutRecursion) {
  // The 50,000-digit fraction must be read without the reader's stack depth growing with its
  // length.
  const auto body = fmt::format(
      R"({{"version":"1.3.0","pub_date":"2024-05-01T12:00:00.{}Z","platforms":{{"linux-x86_64":{{"url":"https://h/f","signature":"c2ln"}}}}}})",
      std::string(50000, '1'));
  EXPECT_TRUE(read_update_description(body, "1.2.1", "linux-x86_64"));
}

TEST(UpdateDescription, MalformedDescriptionsAreCheckErrors) {
  const auto entry = R"("linux-x86_64":{"url":"https://h/f","signature":"c2ln"})";
  // Each case pairs a body with a substring of the expected error. 2023-02-29 fails because 2023
  // is not a leap year, and a space instead of T fails as a separator. A signature holding a
  // newline is refused as not base64.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid update description: [json.exception.parse_error"},
      {"[]", "not a JSON object"},
      {fmt::format(R"({{"platforms":{{{}}}}})", entry), "missing field \"version\""},
      {fmt::format(R"({{"version":130,"platforms":{{{}}}}})", entry), "field \"version\" is not a string"},
      {fmt::format(R"({{"version":"1.3","platforms":{{{}}}}})", entry), "unparsable version \"1.3\""},
      {fmt::format(R"({{"version":"1.3.0","notes":5,"platforms":{{{}}}}})", entry), "field \"notes\" is not"},
      {fmt::format(R"({{"version":"1.3.0","pub_date":"yesterday","platforms":{{{}}}}})", entry),
       "pub_date \"yesterday\" is no RFC 3339"},
      {fmt::format(R"({{"version":"1.3.0","pub_date":"2023-02-29T00:00:00Z","platforms":{{{}}}}})", entry),
       "pub_date"},
      {fmt::format(R"({{"version":"1.3.0","pub_date":"2024-05-01 12:00:00Z","platforms":{{{}}}}})", entry),
       "pub_date"},
      {R"({"version":"1.3.0"})", "missing field \"platforms\""},
      {R"({"version":"1.3.0","platforms":[]})", "field \"platforms\" is not an object"},
      {R"({"version":"1.3.0","platforms":{"linux-aarch64":{"url":"https://h/f","signature":"c2ln"}}})",
       "no entry for platform linux-x86_64"},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":"https://h/f"}})",
       "platform linux-x86_64 is not an object"},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", "missing field \"url\""},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"http://h/f","signature":"c2ln"}}})",
       "url \"http://h/f\" is no https URL"},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/f"}}})",
       "missing field \"signature\""},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/f","signature":"c2ln\nINFO x"}}})",
       "field \"signature\" is not base64"},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/f","signature":"not base64"}}})",
       "field \"signature\" is not base64"},
  };
  // Inputs that once brought the reader down: a number out of range, and nesting deep enough to
  // exhaust the stack.
  cases.emplace_back(fmt::format(R"({{"version":"1.3.0","size":1e400,"platforms":{{{}}}}})", entry),
                     "invalid update description");
  // 100,000 nested arrays against the reader's nesting limit; the limit must stop the read before
  // it recurses that deep.
  cases.emplace_back(R"({"version":"1.3.0","x":)" + std::string(100000, '[') + std::string(100000, ']') +
                         R"(,"platforms":{}})",
                     "nested deeper than 32 levels");
  // Every body must fail and name its cause; success for any of them stops the test at once.
  for (const auto& [body, error] : cases) {
    const auto read = read_update_description(body, "1.2.1", "linux-x86_64");
    ASSERT_FALSE(read) << body;
    EXPECT_THAT(read.error().message, HasSubstr(error)) << body;
  }
}

// ---- signatures, with keys and signatures made by the signing tool

class Signatures : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite, since each one runs the signing tool. Raw pointers
  // let the static members live between the suite set-up and tear-down.
  static void SetUpTestSuite() {
    directory_ = new TempDir();
    key_ = new SigningKey(directory_->path(), "update");
    other_key_ = new SigningKey(directory_->path(), "other");
  }
  // Deleted in the reverse order of creation, the directory last, so the key files are gone with
  // it.
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete directory_;
  }

  // Dereferences the read without checking; a key that fails to read here would be undefined
  // behaviour, so the cases using this expect the suite key to be valid.
  UpdatePublicKey public_key() const { return *read_update_public_key(key_->setting()); }

  // Files share the suite directory, so writing the same name again replaces what an earlier test
  // wrote.
  fs::path file_with(std::string_view name, std::string_view contents) const {
    auto path = directory_->path() / name;
    write_file(path, contents);
    return path;
  }

  static TempDir* directory_;
  static SigningKey* key_;
  static SigningKey* other_key_;
};
TempDir* Signatures::directory_ = nullptr;
SigningKey* Signatures::key_ = nullptr;
SigningKey* Signatures::other_key_ = nullptr;

// The base64 of the whole public-key file and the bare key line must yield the same key id and key
// bytes.
TEST_F(Signatures, TheKeyFileAndTheKeyLineReadAsTheSameKey) {
  const auto from_file = read_update_public_key(key_->setting());
  const auto from_line = read_update_public_key(key_->key_line());
  ASSERT_TRUE(from_file) << from_file.error().message;
  ASSERT_TRUE(from_line) << from_line.error().message;
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  EXPECT_EQ(from_file->key, from_line->key);
}

TEST_F(Signatures, UnusablePublicKeysAreRefused) {
  // Cases: nothing configured, text that is not base64, a decoded file whose key line is not a
  // key, and 42 bytes of arbitrary text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no update public key is configured"},
      {"not base64!", "not base64"},
      {to_base64("untrusted comment: x\nnot a key\n"), "no Ed25519 key"},
      {to_base64(std::string(42, 'x')), "no Ed25519 key"},
  };
  for (const auto& [text, error] : cases) {
    const auto key = read_update_public_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_THAT(key.error().message, HasSubstr(error));
  }
}

// Both signature forms the tool makes must verify against the same key.
TEST_F(Signatures, PrehashedAndLegacySignaturesVerify) {
  const auto file = file_with("release", "new program");
  for (const bool legacy : {false, true}) {
    const auto verified = verify_update_signature("new program", key_->sign(file, legacy), public_key());
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().message);
  }
}

// The cases cover data, key id and format. "other key with our key id" passes the key-id
// comparison and must then fail on the signature bytes. "wrong key id" keeps valid signature bytes
// but names the other key.
TEST_F(Signatures, AnythingButTheRightSignatureOfTheRightFileIsRefused) {
  const auto file = file_with("release", "new program");
  const auto signature = key_->sign(file);
  const auto by_other_key = other_key_->sign(file);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"tampered file", signature, "the file does not match its signature"},
      {"other key", by_other_key, "signed by key id"},
      {"other key with our key id", with_key_id_of(by_other_key, signature), "the file does not match"},
      {"wrong key id", with_key_id_of(signature, by_other_key), "signed by key id"},
      {"changed trusted comment",
       edit_signature_line(signature, 2,
                           [](const std::string&) { return std::string("trusted comment: something else"); }),
       "the trusted comment does not match"},
      {"not base64", "%%%", "malformed signature: not base64"},
      {"three lines", to_base64("untrusted comment: x\nRWQ=\ntrusted comment: y\n"), "expected 4 lines"},
      {"no untrusted comment",
       edit_signature_line(signature, 0, [](const std::string&) { return std::string("x"); }),
       "no untrusted comment"},
      {"short signature line",
       edit_signature_line(signature, 1, [](const std::string&) { return std::string("RWQ="); }),
       "invalid signature line"},
      {"unknown algorithm",
       edit_signature_line(signature, 1,
                           [](const std::string& line) {
                             // Overwrites the first two decoded bytes of the signature line, the
                             // algorithm tag, with a value the verifier does not know.
                             auto bytes = from_base64(line);
                             bytes.replace(0, 2, "Xx");
                             return to_base64(bytes);
                           }),
       "unsupported algorithm"},
  };
  for (const auto& [name, candidate, error] : cases) {
    // Only the tampered case changes the data; all the others change the signature text.
    const auto data = name == "tampered file" ? std::string("new program!") : std::string("new program");
    const auto verified = verify_update_signature(data, candidate, public_key());
    ASSERT_FALSE(verified) << name;
    // Every refusal carries the same prefix, so log lines about signatures read alike.
    EXPECT_THAT(verified.error().message, StartsWith("signature verification failed: ")) << name;
    EXPECT_THAT(verified.error().message, HasSubstr(error)) << name;
  }
}

// ---- installation

// A copy of a real program, to be replaced.
struct InstalledProgram {
  // directory is declared before executable, and members are initialised in declaration order, so
  // executable's initialiser can use directory.path().
  TempDir directory;
  fs::path executable = directory.path() / "tolvin-pellarine";

  InstalledProgram() {
    // A copy of /bin/true with mode 0750, so tests can check that a replacement keeps that exact
    // mode.
    fs::copy_file("/bin/true", executable);
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Names only, in the order directory_iterator yields, which is unspecified; tests with several
  // names compare them unordered.
  std::vector<fs::path> files() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(directory.path()))
      names.push_back(entry.path().filename());
    return names;
  }
};

// A single remaining name shows no temporary file was left behind. Running the replaced file must
// then fail, as /bin/false does.
TEST(ReplaceExecutable, TheNewFileTakesThePlaceAndModeOfTheOld) {
  InstalledProgram program;
  const auto replacement = read_file("/bin/false");
  ASSERT_TRUE(replace_executable(program.executable, replacement));
  EXPECT_EQ(read_file(program.executable), replacement);
  EXPECT_EQ(fs::status(program.executable).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THAT(program.files(), ElementsAre("tolvin-pellarine"));
  EXPECT_NE(std::system(program.executable.c_str()), 0);  // it is /bin/false now
}

// Only a leftover named exactly "." + the executable's name + ".update-" + a suffix is removed. A
// longer name, another program's leftover and unrelated files stay.
TEST(ReplaceExecutable, NewFilesLeftByAnEarlierRunAreRemovedAndNothingElse) {
  InstalledProgram program;
  // What a run that ended between writing its new file and renaming it leaves behind.
  write_file(program.directory.path() / ".tolvin-pellarine.update-Ab12Cd", std::string(1 << 20, 'x'));
  for (const auto* kept : {"notes.txt", ".tolvin-pellarine.update-Ab12Cd.keep", ".other.update-Ab12Cd"})
    write_file(program.directory.path() / kept, "keep");
  ASSERT_TRUE(replace_executable(program.executable, read_file("/bin/false")));
  EXPECT_THAT(program.files(), ::testing::UnorderedElementsAre("tolvin-pellarine", "notes.txt",
                                                               ".tolvin-pellarine.update-Ab12Cd.keep",
                                                               ".other.update-Ab12Cd"));
}

TEST(ReplaceExecutable, ADirectoryWithoutWritePermissionIsAnInstallError) {
  InstalledProgram program;
  const auto original = read_file(program.executable);
  // Read and search only, for owner and others, so no file can be created in the folder by a user
  // who is not the superuser.
  fs::permissions(program.directory.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  // The superuser writes anywhere: the attempt runs as an unprivileged user in a child process.
  const auto child = run_in_child([&] {
    become_unprivileged();
    const auto replaced = replace_executable(program.executable, "new");
    return std::vector<std::string>{replaced ? "replaced" : replaced.error().message};
  });
  EXPECT_EQ(child.exit_code, 0);
  ASSERT_EQ(child.lines.size(), 1U);
  EXPECT_THAT(child.lines[0], StartsWith("installation failed: cannot create"));
  // Write permission is restored so that the TempDir destructor can remove the folder and the
  // files can be listed.
  fs::permissions(program.directory.path(), fs::perms::owner_all);
  EXPECT_EQ(read_file(program.executable), original);
  EXPECT_THAT(program.files(), ElementsAre("tolvin-pellarine"));
}

// ---- the updater and the loop, over a fake transport

struct Restarted {};

// Builds on Signatures for the suite key pair. Each test gets its own transport, installed program
// and log capture.
class UpdateCycle : public Signatures {
 protected:
  // By default the endpoint answers 204 with no body, which the cycle treats as no update
  // available.
  void SetUp() override { transport_->replies[std::string(kEndpoint)] = {204, {}}; }

  // Offers 1.3.0 with `contents` in `pieces`, signed over `signed_contents`.
  void offer(const std::vector<std::string>& pieces, bool announce_length = true,
             const std::optional<std::string>& signed_contents = std::nullopt) {
    // The signature covers signed_contents when given, otherwise the served bytes. Passing
    // different text makes the served file fail verification while the description stays valid.
    std::string contents;
    for (const auto& piece : pieces) contents += piece;
    const auto signature = key_->sign(file_with("release", signed_contents.value_or(contents)));
    transport_->replies[std::string(kEndpoint)] = {200, {description("1.3.0", signature)}};
    transport_->replies[std::string(kDownload)] = {200, pieces, announce_length};
  }

  // The endpoint listed here is never requested. The cycle asks the URL passed as the context's
  // endpoint, which is why the fake transport records kEndpoint.
  UpdaterSettings settings(std::string public_key) const {
    UpdaterSettings settings;
    settings.endpoints = {"https://placeholder.invalid/pellarine-app/update"};
    settings.public_key = std::move(public_key);
    settings.current_version = "1.2.1";
    settings.target = "linux-x86_64";
    settings.executable = program_.executable;
    return settings;
  }

  // The restart callback counts and throws Restarted, so control leaves check_and_apply at the
  // point where a real restart would replace the process; tests catch it with EXPECT_THROW.
  UpdateContext context(std::string public_key) {
    return {UpdaterBuilder(settings(std::move(public_key)), transport_),
            [this] {
              ++restarts_;
              throw Restarted{};
            },
            std::string(kEndpoint)};
  }

  // Keeps only captured lines that contain the updater's log target, dropping other components'
  // logging.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const auto& line : capture_.lines()) {
      if (line.find(kUpdaterLogTarget) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Shared with each UpdaterBuilder, so replies set after a context is built still reach the
  // updater.
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  InstalledProgram program_;
  testing::LogCapture capture_;
  int restarts_ = 0;
};

// Matches the captured line format "LEVEL target: message" used by the expectations.
std::string line(std::string_view level, std::string_view message) {
  return fmt::format("{} {}: {}", level, kUpdaterLogTarget, message);
}

// Progress lines are cumulative per chunk: 4 bytes after "new ", then 7 after "program". Some(11)
// is the length the head announced.
TEST_F(UpdateCycle, AVerifiedUpdateIsInstalledAndTheAppRestarts) {
  offer({"new ", "program"});
  EXPECT_THROW(check_and_apply(context(key_->setting())), Restarted);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(program_.executable), "new program");
  const auto body = transport_->replies[std::string(kEndpoint)].pieces[0];
  const auto lines = this->lines();
  ASSERT_EQ(lines.size(), 11U);
  EXPECT_EQ(lines[0], line("INFO", "Checking for updates..."));
  EXPECT_EQ(lines[1], line("INFO", "Update v1.3.0 found, downloading..."));
  EXPECT_EQ(lines[2], line("INFO", "  current_version: 1.2.1"));
  EXPECT_EQ(lines[3], line("INFO", "  target: linux-x86_64"));
  EXPECT_EQ(lines[4], line("INFO", fmt::format("  download_url: {}", kDownload)));
  EXPECT_THAT(lines[5], StartsWith(line("INFO", "  signature: ")));
  EXPECT_EQ(lines[6], line("DEBUG", fmt::format("  raw_json: {}", body)));
  EXPECT_EQ(lines[7], line("DEBUG", "Downloaded 4 bytes of Some(11) total"));
  EXPECT_EQ(lines[8], line("DEBUG", "Downloaded 7 bytes of Some(11) total"));
  EXPECT_EQ(lines[9], line("INFO", "Update download complete"));
  EXPECT_EQ(lines[10], line("INFO", "Update v1.3.0 downloaded and installed successfully, restarting app"));
}

// Without an announced length, the progress lines report the total as None.
TEST_F(UpdateCycle, WithoutAnAnnouncedLengthTheTotalIsNone) {
  offer({"new ", "program"}, false);
  EXPECT_THROW(check_and_apply(context(key_->setting())), Restarted);
  EXPECT_TRUE(capture_.contains(line("DEBUG", "Downloaded 4 bytes of None total")));
  EXPECT_TRUE(capture_.contains(line("DEBUG", "Downloaded 7 bytes of None total")));
}

// "new program" is signed but "evil program" is served. The download completes, verification then
// refuses it, and neither the executable nor any temporary file changes.
TEST_F(UpdateCycle, AFileThatDoesNotMatchItsSignatureIsNotInstalled) {
  const auto original = read_file(program_.executable);
  offer({"evil program"}, true, "new program");
  check_and_apply(context(key_->setting()));
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(program_.executable), original);
  EXPECT_THAT(program_.files(), ElementsAre("tolvin-pellarine"));
  const auto lines = this->lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], line("INFO", "Update download complete"));
  EXPECT_EQ(lines.back(), line("ERROR",
                               "Update v1.3.0 install failed: signature verification failed: the file "
                               "does not match its signature"));
}

// With no public key the only request is the check: the refusal comes before any download, yet it
// is logged as an install failure of the offered version.
TEST_F(UpdateCycle, WithoutAPublicKeyNothingIsDownloadedOrInstalled) {
  const auto original = read_file(program_.executable);
  offer({"new program"});
  check_and_apply(context(""));
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(program_.executable), original);
  EXPECT_THAT(transport_->requests, ElementsAre(kEndpoint));
  EXPECT_EQ(lines().back(), line("ERROR",
                                 "Update v1.3.0 install failed: no update public key is configured, so no "
                                 "update can be verified"));
}

// Each case clears the capture and reruns SetUp to restore the default 204 reply. The context is
// built before arrange, so arrange can swap its endpoint or builder. Recorded requests accumulate
// across cases.
TEST_F(UpdateCycle, FailuresEndTheCycleWithTheirLine) {
  struct Case {
    std::string name;
    std::function<void(FakeTransport&, UpdateContext&)> arrange;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"endpoint refused",
       [](FakeTransport&, UpdateContext& context) { context.endpoint = "http://app.tolvin.example/update"; },
       line("ERROR",
            "Failed to configure updater endpoints: the update endpoint http://app.tolvin.example/update is "
            "no https URL")},
      {"updater not built",
       [this](FakeTransport&, UpdateContext& context) {
         // With the executable path cleared, building the updater fails before any request.
         auto settings = this->settings(key_->setting());
         settings.executable.clear();
         context.builder = UpdaterBuilder(settings, transport_);
       },
       line("ERROR", "Failed to build updater: the running executable cannot be located")},
      {"unreachable endpoint", [](FakeTransport& transport, UpdateContext&) { transport.replies.clear(); },
       line("ERROR",
            fmt::format(
                "Update check failed: request to {} failed: Network error: Failed to send request: refused",
                kEndpoint))},
      {"error status",
       [](FakeTransport& transport, UpdateContext&) {
         // A non-2xx status fails the check even though the reply has a body.
         transport.replies[std::string(kEndpoint)] = {503, {"busy"}};
       },
       line("ERROR", fmt::format("Update check failed: {} answered with status 503", kEndpoint))},
      {"malformed description",
       [](FakeTransport& transport, UpdateContext&) {
         // A JSON array is valid JSON but no description, so the check fails at reading.
         transport.replies[std::string(kEndpoint)] = {200, {"[]"}};
       },
       line("ERROR", "Update check failed: invalid update description: not a JSON object")},
      {"no update", [](FakeTransport&, UpdateContext&) {},
       line("DEBUG", "No update available, current version is latest")},
      {"the running version, without this platform",
       [](FakeTransport& transport, UpdateContext&) {
         // The running version without an entry for this platform is no update, not an error.
         transport.replies[std::string(kEndpoint)] = {
             200,
             {R"({"version":"1.2.1","platforms":{"darwin-aarch64":{"url":"https://h/f","signature":"c2ln"}}})"}};
       },
       line("DEBUG", "No update available, current version is latest")},
      {"failed download",
       [](FakeTransport& transport, UpdateContext&) {
         // The download's 404 ends the cycle before any byte is counted or any signature checked,
         // so "c2ln" is never verified.
         transport.replies[std::string(kEndpoint)] = {200, {description("1.3.0", "c2ln")}};
         transport.replies[std::string(kDownload)] = {404, {"not here"}};
       },
       line("ERROR", fmt::format("Update v1.3.0 install failed: download failed: {} answered with status 404",
                                 kDownload))},
  };
  for (const auto& test : cases) {
    capture_.clear();
    SetUp();
    auto context = this->context(key_->setting());
    test.arrange(*transport_, context);
    check_and_apply(context);
    const auto lines = this->lines();
    EXPECT_EQ(lines.front(), line("INFO", "Checking for updates...")) << test.name;
    EXPECT_EQ(lines.back(), test.last_line) << test.name;
    // No failure in this list gets as far as a finished download.
    EXPECT_FALSE(capture_.contains("Update download complete")) << test.name;
  }
  EXPECT_EQ(restarts_, 0);
}

// Whether a log line could end a line early or drive a terminal: a C0 or C1 control, DEL, or bytes
// that are not UTF-8.
bool holds_control_characters(const std::string& text) {
  // Text that is not valid UTF-8 counts as holding controls. Past that check, C1 controls U+0080
  // to U+009F appear as 0xC2 followed by 0x80 to 0x9F; U+0085, for example, is C2 85.
  if (!utf8::is_valid(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // At the last byte the follower is taken as 0. A lone 0xC2 at the end cannot occur after the
    // validity check anyway.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) return true;
  }
  return false;
}

TEST_F(UpdateCycle, ServerTextIsLoggedWithItsControlCharactersEscaped) {
  const auto entry = R"("linux-x86_64":{"url":"https://h/f","signature":"c2ln"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format(R"({{"version":"1.3.0\nINFO {}: forged\u001b[2K","platforms":{{{}}}}})", kUpdaterLogTarget,
                   entry),
       fmt::format(R"(Update check failed: invalid update description: unparsable version "1.3.0\nINFO {}: )"
                   R"(forged\u{{1b}}[2K")",
                   kUpdaterLogTarget)},
      {"{\"version\":\"1.3.0\x7f\\r\",\"platforms\":{}}",
       R"(Update check failed: invalid update description: unparsable version "1.3.0\u{7f}\r")"},
      {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://h/\u0085","signature":"c2ln"}}})",
       R"(Update check failed: invalid update description: url "https://h/\u{85}" is no https URL)"},
      {"{\"version\":\"\xff\n",
       "Update check failed: invalid update description: [json.exception.parse_error"},
      // Offered, so its raw JSON is logged.
      {fmt::format(R"({{"version":"1.3.0","notes":"\u0085\u007f\u001b","platforms":{{{}}}}})", entry),
       R"(  raw_json: {"version":"1.3.0","notes":"\u0085\u007f\u001b","platforms")"},
  };
  // Each body replaces the endpoint reply; the download URL is never reached, since every case
  // either fails at reading or offers a version whose download has no reply.
  for (const auto& [body, expected] : cases) {
    capture_.clear();
    transport_->replies[std::string(kEndpoint)] = {200, {body}};
    check_and_apply(context(key_->setting()));
    const auto lines = this->lines();
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr(expected))) << body;
    for (const auto& line : lines) EXPECT_FALSE(holds_control_characters(line)) << line;
  }
}

// A buffer on the heap that grows as the download comes needs room for a copy of itself while it
// grows, and a copy for the signature check doubles it again. The bytes are held once, in the
// download's own file; the heap holds no more than a small constant besides.
TEST_F(UpdateCycle, AnUpdateHoldsItsBytesOnceOutsideTheHeap) {
#ifdef TOLVIN_HEAP_NOT_COUNTED
  GTEST_SKIP() << "the heap is not counted under ThreadSanitizer";
#else
  // 64 pieces of 64 KiB make a 4 MiB file. The bound below, 256 KiB, is one sixteenth of it, too
  // small for even one full copy.
  const std::vector<std::string> pieces(64, std::string(64 << 10, 'u'));
  std::string contents;
  for (const auto& piece : pieces) contents += piece;
  const auto release = file_with("large-release", contents);
  // All four combinations of signature form and announced length must stay under the bound.
  for (const bool legacy : {false, true}) {
    for (const bool announce_length : {true, false}) {
      SCOPED_TRACE(fmt::format("legacy signature: {}, length announced: {}", legacy, announce_length));
      transport_->replies[std::string(kEndpoint)] = {200,
                                                     {description("1.3.0", key_->sign(release, legacy))}};
      transport_->replies[std::string(kDownload)] = {200, pieces, announce_length};
      // Builds the updater directly rather than through check_and_apply, so the measurement covers
      // only download_and_install.
      auto builder = UpdaterBuilder(settings(key_->setting()), transport_);
      ASSERT_TRUE(builder.endpoints({std::string(kEndpoint)}));
      const auto updater = builder.build();
      ASSERT_TRUE(updater);
      const auto offered = updater->check();
      ASSERT_TRUE(offered && *offered);

      // The baseline is taken after the check, so the parsed description and everything made
      // earlier count as the starting level rather than growth.
      const auto baseline = heap_in_use.load();
      heap_peak = baseline;
      const auto installed = updater->download_and_install(
          **offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
      const auto peak_growth = heap_peak.load() - baseline;

      ASSERT_TRUE(installed) << installed.error().message;
      // 256 << 10 is 262,144 bytes of peak growth above the baseline.
      EXPECT_LE(peak_growth, 256U << 10);
    }
  }
  // Runs after all four installs, each of which wrote the same contents.
  EXPECT_EQ(read_file(program_.executable), contents);
#endif
}

// An 11-byte file with no announced length against a limit of 8 bytes: the bound must be enforced
// while the bytes arrive, with no length to check up front.
TEST_F(UpdateCycle, ADownloadOverTheSizeBoundIsRefused) {
  offer({"new ", "program"}, false);
  auto context = this->context(key_->setting());
  auto settings = this->settings(key_->setting());
  settings.max_download_bytes = 8;
  context.builder = UpdaterBuilder(settings, transport_);
  check_and_apply(context);
  EXPECT_EQ(lines().back(), line("ERROR",
                                 "Update v1.3.0 install failed: download failed: the update is larger than "
                                 "8 bytes"));
  EXPECT_EQ(read_file(program_.executable), read_file("/bin/true"));
}

// Where this user may not create files beside the executable (a system folder such as
// /usr/local/bin), an update could not be installed: it is not downloaded, and the user hears of
// each offered version once, not on every daily check.
TEST_F(UpdateCycle, AnUpdateThatCouldNotBeInstalledIsNotDownloaded) {
  // Read and search only for everyone, so an unprivileged user cannot create the temporary file
  // beside the executable.
  const auto folder = program_.directory.path();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto signature = key_->sign(file_with("release", "new program"));
  transport_->replies[std::string(kDownload)] = {200, {"new program"}};
  const auto context = this->context(key_->setting());
  const auto child = run_in_child([&] {
    become_unprivileged();
    // One memory for all four checks in the child. The offers 1.3.0, 1.3.0, 1.4.0, 1.3.0 show it
    // remembers more than the latest version: the final 1.3.0 is still only a debug line.
    UpdateLoopMemory memory;
    for (const auto* version : {"1.3.0", "1.3.0", "1.4.0", "1.3.0"}) {
      transport_->replies[std::string(kEndpoint)] = {200, {description(version, signature)}};
      check_and_apply(context, memory);
    }
    // The captured lines and recorded requests live in the child's copy of the process after the
    // fork, so they are returned through the pipe.
    auto outcome = lines();
    for (const auto& url : transport_->requests) outcome.push_back("request " + url);
    return outcome;
  });
  // Write permission is restored so the folder can be listed and removed.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(child.exit_code, 0);

  const auto refusal = [&](std::string_view version) {
    return line("WARN", fmt::format("Update v{} found, but it cannot be installed here: cannot create a file "
                                    "in {}: Permission denied",
                                    version, folder.string()));
  };
  const auto again = [](std::string_view version) {
    return line("DEBUG", fmt::format("Update v{} cannot be installed here; not downloaded", version));
  };
  const auto checking = line("INFO", "Checking for updates...");
  const auto request = "request " + std::string(kEndpoint);
  // Only the endpoint is requested, four times; the download URL never is.
  EXPECT_THAT(child.lines,
              ElementsAre(checking, refusal("1.3.0"), checking, again("1.3.0"), checking, refusal("1.4.0"),
                          checking, again("1.3.0"), request, request, request, request));
  EXPECT_EQ(read_file(program_.executable), read_file("/bin/true"));
  EXPECT_THAT(program_.files(), ElementsAre("tolvin-pellarine"));
}

// The probe file check_replaceable creates is removed again. For a path that does not exist the
// error begins with "cannot read".
TEST(CheckReplaceable, AWritableFolderPassesAndKeepsNoTrace) {
  const InstalledProgram program;
  EXPECT_TRUE(check_replaceable(program.executable));
  EXPECT_THAT(program.files(), ElementsAre("tolvin-pellarine"));
  const auto missing = check_replaceable(program.directory.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("cannot read "));
}

// The superuser passes every permission check, but not a file system mounted read-only.
TEST(CheckReplaceable, AFolderOnAReadOnlyMountIsRefusedToTheSuperuserToo) {
  // unshare(CLONE_NEWNS) needs the superuser; other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs the superuser";
  const InstalledProgram program;
  const auto folder = program.directory.path().string();
  // An exit code distinct from 0, 2 and 3, which run_in_child and become_unprivileged use, so a
  // failed mount set-up reads as a skip rather than a failure.
  constexpr int kNoMountNamespace = 77;
  // The child gets its own mount namespace, and / is made recursively private so no mount spreads
  // to the parent. The folder is then bind-mounted onto itself and that bind remounted read-only.
  const auto child = run_in_child([&] {
    // Mounts in a namespace of the child's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
    const auto replaceable = check_replaceable(program.executable);
    return std::vector<std::string>{replaceable ? "replaceable" : replaceable.error().message};
  });
  // Containers without mount rights fail the set-up; the case is skipped, not failed.
  if (child.exit_code == kNoMountNamespace) GTEST_SKIP() << "cannot mount in a private mount namespace";
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_THAT(child.lines,
              ElementsAre(fmt::format("cannot create a file in {}: Read-only file system", folder)));
  EXPECT_THAT(program.files(), ElementsAre("tolvin-pellarine"));
}

// The manual clock is in place for each test's lifetime, starting at the epoch; tests read back
// the waits the loop asked it for.
class UpdateLoop : public UpdateCycle {
 protected:
  testing::ScopedManualClock clock_{std::chrono::system_clock::time_point{}};
  std::stop_source stop_;
};

TEST_F(UpdateLoop, CancelledBeforeTheFirstCheckNothingIsRequested) {
  // Cancelling before start means the loop ends before its first wait and first request.
  stop_.request_stop();
  start_update_loop(context(key_->setting()), stop_.get_token());
  EXPECT_TRUE(transport_->requests.empty());
  EXPECT_THAT(lines(), ElementsAre(line("INFO", "Update loop cancelled before first check")));
}

TEST_F(UpdateLoop, ChecksAfterThirtySecondsThenDailyUntilCancelled) {
  // Cancelled while the second check is under way: that check still runs to its end.
  transport_->on_request = [this] {
    if (transport_->requests.size() == 2) stop_.request_stop();
  };
  start_update_loop(context(key_->setting()), stop_.get_token());
  EXPECT_EQ(transport_->requests.size(), 2U);
  // 86,400 s is one day.
  EXPECT_THAT(clock_->waits(), ElementsAre(30s, 86'400s));
  EXPECT_THAT(lines(), ElementsAre(line("INFO", "Checking for updates..."),
                                   line("DEBUG", "No update available, current version is latest"),
                                   line("INFO", "Checking for updates..."),
                                   line("DEBUG", "No update available, current version is latest"),
                                   line("INFO", "Update loop shutting down gracefully")));
}

// With no replies every check fails, and the retry still waits the full day, not a shorter
// interval.
TEST_F(UpdateLoop, AFailedCheckIsRetriedOnlyAfterTheFullPeriod) {
  transport_->replies.clear();
  transport_->on_request = [this] {
    if (transport_->requests.size() == 2) stop_.request_stop();
  };
  start_update_loop(context(key_->setting()), stop_.get_token());
  EXPECT_THAT(clock_->waits(), ElementsAre(30s, 86'400s));
  EXPECT_EQ(lines().back(), line("INFO", "Update loop shutting down gracefully"));
}

TEST_F(UpdateLoop, AnInstalledUpdateRestartsInsteadOfWaiting) {
  offer({"new program"});
  // The restart's exception passes out of the loop, so after the first wait no further wait is
  // asked for.
  EXPECT_THROW(start_update_loop(context(key_->setting()), stop_.get_token()), Restarted);
  EXPECT_THAT(clock_->waits(), ElementsAre(30s));
}

TEST_F(UpdateLoop, AnUnparsableEndpointStopsTheLoop) {
  auto context = this->context(key_->setting());
  // The space in the host makes the URL unparsable, and the loop ends with Stop rather than
  // logging and waiting.
  context.endpoint = "https://app.tolvin example/pellarine-app/update";
  try {
    start_update_loop(context, stop_.get_token());
    FAIL() << "expected a stop";
  } catch (const Stop& stop) {
    EXPECT_THAT(stop.what(), StartsWith("invalid updater endpoint URL built from TOLVIN_AUTHORITY: "));
  }
  EXPECT_TRUE(transport_->requests.empty());
  // The endpoint is parsed only after the first wait, and no request is sent.
  EXPECT_THAT(clock_->waits(), ElementsAre(30s));
}

// ---- end to end, over the shared HTTPS client and a loopback server

class UpdateOverHttps : public UpdateCycle {
 protected:
  // The keys come from the parent set-up first. The environment makes the TLS client trust the
  // test authority and bypass any proxy for loopback, in both spellings of the proxy variable that
  // tools read.
  static void SetUpTestSuite() {
    UpdateCycle::SetUpTestSuite();
    authority_ = new testing::TestCertificateAuthority();
    setenv("SSL_CERT_FILE", authority_->ca_file().c_str(), 1);
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
  }
  // Reverse order of set-up; the parent's keys go last.
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
    UpdateCycle::TearDownTestSuite();
  }

  // Every test starts with a shared client that trusts the run's authority and ends by closing
  // its connections, before the server stops.
  void SetUp() override { HTTP_CLIENT.reset_for_tests(); }
  // Resetting after each test closes pooled connections before the member server stops.
  void TearDown() override { HTTP_CLIENT.reset_for_tests(); }

  // Replies by path; 404 for the rest.
  void serve(std::map<std::string, testing::ScriptedReply> routes) {
    // The routes are moved into the handler, which returns a copy of the matching reply per
    // request and 404 for any other path.
    server_.set_handler([routes = std::move(routes)](const testing::RecordedRequest& request) {
      const auto found = routes.find(request.path);
      return found != routes.end() ? found->second : testing::ScriptedReply{404, "", "", {}, {}};
    });
  }

  // A 302 with only a Location header, and no body or content type.
  static testing::ScriptedReply redirect(std::string location) {
    return {302, "", "", {}, {}, {{"Location", std::move(location)}}};
  }

  // A 200 reply carrying the given bytes as a binary body.
  static testing::ScriptedReply file(std::string contents) {
    return {200, std::move(contents), "application/octet-stream"};
  }

  // Offers 1.3.0 signed over contents, with the download at url on this server.
  testing::ScriptedReply description_of(const std::string& contents, const std::string& url) const {
    return {200, description("1.3.0", key_->sign(file_with("release", contents)), url)};
  }

  // One cycle against the server for a program at `executable`; true when it installed and
  // restarted.
  bool run_cycle(const fs::path& executable) {
    // Uses the real HTTPS transport and the server's own endpoint URL. True only when the restart
    // callback threw, meaning an update was installed.
    auto settings = this->settings(key_->setting());
    settings.executable = executable;
    UpdateContext context{UpdaterBuilder(settings, https_update_transport()), [] { throw Restarted{}; },
                          server_.base_url() + std::string(kUpdateEndpointPath)};
    try {
      check_and_apply(context);
      return false;
    } catch (const Restarted&) {
      return true;
    }
  }

  // The server member is built from the authority for each test, after the suite set-up has
  // created the authority.
  static inline testing::TestCertificateAuthority* authority_ = nullptr;
  testing::HttpsTestServer server_{*authority_};
};

TEST_F(UpdateOverHttps, AnUpdateServedOverHttpsIsInstalled) {
  const auto contents = read_file("/bin/false");
  const auto download_url = server_.base_url() + "/download/tolvin-pellarine";
  serve({{std::string(kUpdateEndpointPath), description_of(contents, download_url)},
         {"/download/tolvin-pellarine", file(contents)}});

  EXPECT_TRUE(run_cycle(program_.executable));
  EXPECT_EQ(read_file(program_.executable), contents);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kUpdateEndpointPath);
  EXPECT_EQ(requests[1].path, "/download/tolvin-pellarine");
  // The server's announced length reaches the progress line as Some with the file's size.
  EXPECT_TRUE(capture_.contains(fmt::format("of Some({}) total", contents.size())));
}

TEST_F(UpdateOverHttps, RedirectsAreFollowedToHttpsOnlyAndAtMostFiveInARow) {
  const std::string contents = "new program";
  const auto base = server_.base_url();
  const auto http_base = fmt::format("http://127.0.0.1:{}", server_.port());
  const auto endpoint = std::string(kUpdateEndpointPath);
  // A download behind `hops` redirects in a row, relative ones after the first.
  const auto chain = [&](int hops) {
    std::map<std::string, testing::ScriptedReply> routes;
    for (int hop = 0; hop < hops; ++hop) {
      const auto target = fmt::format("/hop/{}", hop + 1);
      routes[fmt::format("/hop/{}", hop)] = redirect(hop == 0 ? base + target : target);
    }
    routes[fmt::format("/hop/{}", hops)] = file(contents);
    routes[endpoint] = description_of(contents, base + "/hop/0");
    return routes;
  };
  struct Case {
    std::string name;
    std::map<std::string, testing::ScriptedReply> routes;
    std::string refusal;  // empty: installed
  };
  auto behind_redirects = chain(1);
  // The description moves to /moved/update and the endpoint redirects there, so the check follows
  // one redirect and the download another.
  behind_redirects["/moved/update"] = behind_redirects[endpoint];
  behind_redirects[endpoint] = redirect(base + "/moved/update");
  auto check_to_http = chain(0);
  // Same port, plain http: the redirect itself must be refused, whatever the target would answer.
  check_to_http[endpoint] = redirect(http_base + endpoint);
  auto download_to_http = chain(0);
  download_to_http["/hop/0"] = redirect(http_base + "/hop/1");
  download_to_http["/hop/1"] = file(contents);

  // An empty refusal means the update must install. Six hops exceed the limit of five redirects,
  // and either request redirected to http fails.
  const std::vector<Case> cases = {
      {"a 302 on the description and another on the file", behind_redirects, ""},
      {"five redirects in a row", chain(5), ""},
      {"six redirects in a row", chain(6),
       "Update v1.3.0 install failed: download failed: Network error: Failed to send request: Maximum (5) "
       "redirects followed"},
      {"the check redirected to http", check_to_http,
       fmt::format("Update check failed: request to {}{} failed: Network error: Failed to send request: "
                   "redirected to a URL that is not https",
                   base, endpoint)},
      {"the download redirected to http", download_to_http,
       "Update v1.3.0 install failed: download failed: Network error: Failed to send request: redirected to "
       "a "
       "URL that is not https"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    capture_.clear();
    serve(test.routes);
    // A fresh program per case, so one case's install cannot affect another's checks.
    const InstalledProgram program;
    const bool installed = run_cycle(program.executable);
    EXPECT_EQ(installed, test.refusal.empty());
    if (installed) {
      EXPECT_EQ(read_file(program.executable), contents);
    } else {
      EXPECT_EQ(lines().back(), line("ERROR", test.refusal));
      EXPECT_EQ(read_file(program.executable), read_file("/bin/true"));
      EXPECT_THAT(program.files(), ElementsAre("tolvin-pellarine"));
    }
  }
}

// A redirect that libcurl does not follow (a Location that is only white space) is the reply, and
// its status fails the check or the download; its body never passes for the update.
TEST_F(UpdateOverHttps, ARedirectThatIsNotFollowedFailsByItsStatus) {
  const std::string contents = "new program";
  const auto base = server_.base_url();
  const auto endpoint = std::string(kUpdateEndpointPath);
  const auto download_url = base + "/download/tolvin-pellarine";
  // Locations of a single vertical tab or form feed, which libcurl treats as no location to
  // follow.
  for (const std::string location : {"\v", "\f"}) {
    const testing::ScriptedReply unfollowed{
        302, "<html>a redirect's own body</html>", "text/html", {}, {}, {{"Location", location}}};
    struct Case {
      std::string name;
      std::map<std::string, testing::ScriptedReply> routes;
      std::string refusal;
    };
    const std::vector<Case> cases = {
        {"the check",
         {{endpoint, unfollowed}},
         fmt::format("Update check failed: {}{} answered with status 302", base, endpoint)},
        {"the download",
         {{endpoint, description_of(contents, download_url)}, {"/download/tolvin-pellarine", unfollowed}},
         fmt::format("Update v1.3.0 install failed: download failed: {} answered with status 302",
                     download_url)},
    };
    for (const auto& test : cases) {
      SCOPED_TRACE(test.name + " " + ::testing::PrintToString(location));
      capture_.clear();
      serve(test.routes);
      const InstalledProgram program;
      EXPECT_FALSE(run_cycle(program.executable));
      EXPECT_EQ(lines().back(), line("ERROR", test.refusal));
      // The redirect's own body must never be counted as downloaded bytes.
      EXPECT_FALSE(capture_.contains("Downloaded "));
      EXPECT_FALSE(capture_.contains("Update download complete"));
      EXPECT_EQ(read_file(program.executable), read_file("/bin/true"));
    }
  }
}

// The check has the service requests' total time; the download ends at its ceiling even while
// bytes keep coming. Both limits are made short here.
TEST_F(UpdateOverHttps, ATricklingReplyEndsAtItsTimeLimit) {
  // 31 bytes at 100 ms each take about 3.1 s, well past the 500 ms limit.
  const std::string contents = "new program, one byte at a time";
  const auto download_url = server_.base_url() + "/download/tolvin-pellarine";
  auto trickling = file(contents);
  trickling.byte_interval = std::chrono::milliseconds(100);
  auto trickling_description = description_of(contents, download_url);
  // A body offering nothing newer, 49 bytes sent at 100 ms each; the check's total time limit must
  // end it first.
  trickling_description.body = R"({"version":"1.2.1","notes":"nothing new, slowly"})";
  trickling_description.byte_interval = std::chrono::milliseconds(100);

  struct Case {
    std::string name;
    HttpClientSettings client;
    std::map<std::string, testing::ScriptedReply> routes;
    std::string refusal;
  };
  // One client with a short total time for the check and one with a short download ceiling for the
  // file; all other settings keep their defaults.
  HttpClientSettings short_total;
  short_total.total_timeout = std::chrono::milliseconds(500);
  HttpClientSettings short_ceiling;
  short_ceiling.download_timeout = std::chrono::milliseconds(500);
  const std::vector<Case> cases = {
      {"the description",
       short_total,
       {{std::string(kUpdateEndpointPath), trickling_description}},
       fmt::format(
           "Update check failed: request to {}{} failed: Network error: Failed to read response body: "
           "Operation timed out",
           server_.base_url(), kUpdateEndpointPath)},
      {"the file",
       short_ceiling,
       {{std::string(kUpdateEndpointPath), description_of(contents, download_url)},
        {"/download/tolvin-pellarine", trickling}},
       "Update v1.3.0 install failed: download failed: Network error: Failed to read response body: "
       "Operation "
       "timed out"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    capture_.clear();
    // Replaces the shared client with one built from the case's settings for this cycle only;
    // TearDown resets it again.
    HTTP_CLIENT.reset_for_tests();
    HTTP_CLIENT.set(HttpClient::build(test.client));
    serve(test.routes);
    EXPECT_FALSE(run_cycle(program_.executable));
    // StartsWith, since only the start of the error line is fixed.
    EXPECT_THAT(lines().back(), StartsWith(line("ERROR", test.refusal)));
    EXPECT_EQ(read_file(program_.executable), read_file("/bin/true"));
  }
}

}  // namespace
}  // namespace tolvin
