/*
 * Tests RealTokenStore, a memory cache in front of one KeychainEntry. The first get_token fills
 * the cache from the item. set_token writes and reads back, and delete_token clears both. Failed
 * writes and deletes are logged while the call still reports success. A read that overlaps a set
 * or delete never brings an old token back. Log lines are captured and filtered to the store's
 * target by store_lines. The race tests pause FakeEntry inside a read or delete on one thread
 * while the test thread calls the store, then release it. CredentialStore::active is checked for
 * its choice between a device store and a legacy store.
 */
#include "service/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The logging target of the store's lines; store_lines searches each captured line for it.
constexpr std::string_view kTarget = "tolvin_pellarine_lib::token_store";

// An in-memory secret-store item that can be told to fail, to throw once, and to hold one kind
// of operation until the test releases it.
class FakeEntry final : public KeychainEntry {
 public:
  // Selects which operation throw_next or hold applies to; None means no operation.
  enum class Op { None, Read, Write, Delete };

  explicit FakeEntry(std::optional<std::string> stored = std::nullopt) : stored_(std::move(stored)) {}

  // read_error_ takes precedence over stored_, and an empty stored_ gives no_entry. The result is
  // fixed before any pause, so a held read returns the value stored when it started, even if a set
  // or delete changes stored_ while it waits.
  KeychainResult<std::string> get_password() override {
    std::unique_lock lock(mutex_);
    ++reads_;
    // The value is taken when the read starts; holding it models a slow read.
    KeychainResult<std::string> result = read_error_
                                             ? KeychainResult<std::string>(tl::unexpected(*read_error_))
                                         : stored_ ? KeychainResult<std::string>(*stored_)
                                                   : tl::unexpected(KeychainError::no_entry());
    // Waiting on the condition variable releases the mutex, so writes, deletes and the test's own
    // calls can run during the pause.
    pause_if_held(lock, Op::Read);
    return result;
  }

  // A write never pauses, so a lock_guard is enough. A forced throw is checked before the
  // configured write error, and overwrite_with_ replaces the given password.
  KeychainResult<void> set_password(std::string_view password) override {
    std::lock_guard lock(mutex_);
    throw_if_told(Op::Write);
    if (write_error_) return tl::unexpected(*write_error_);
    stored_ = overwrite_with_ ? *overwrite_with_ : std::string(password);
    return {};
  }

  // The pause comes before any change, so while a delete is held the item still holds its token. A
  // missing item gives no_entry, which the store has to treat as success.
  KeychainResult<void> delete_credential() override {
    std::unique_lock lock(mutex_);
    throw_if_told(Op::Delete);
    pause_if_held(lock, Op::Delete);
    if (delete_error_) return tl::unexpected(*delete_error_);
    if (!stored_) return tl::unexpected(KeychainError::no_entry());
    stored_.reset();
    return {};
  }

  std::optional<std::string> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  void store(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    stored_ = std::move(value);
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void fail_reads(std::string description) {
    std::lock_guard lock(mutex_);
    read_error_ = KeychainError::failure(std::move(description));
  }
  void fail_writes(std::string description) {
    std::lock_guard lock(mutex_);
    write_error_ = KeychainError::failure(std::move(description));
  }
  void fail_deletes(std::string description) {
    std::lock_guard lock(mutex_);
    delete_error_ = KeychainError::failure(std::move(description));
  }
  // Every write stores this value instead of the one given (another program got in between).
  void overwrite_writes_with(std::string value) {
    std::lock_guard lock(mutex_);
    overwrite_with_ = std::move(value);
  }

  // The next operation of this kind throws.
  void throw_next(Op op) {
    std::lock_guard lock(mutex_);
    throwing_ = op;
  }

  // The next operation of this kind waits, once started, until release().
  void hold(Op op) {
    std::lock_guard lock(mutex_);
    held_ = op;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    // Waits up to ten seconds for a held operation to start. The ASSERT ends the test instead of
    // letting it hang when the operation never arrives.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    // Clears waiting_ and wakes the paused operation, which then finishes and returns.
    changed_.notify_all();
  }

 private:
  // One-shot: throwing_ is reset before throwing, so only the next call of that kind throws.
  void throw_if_told(Op op) {
    if (throwing_ != op) return;
    throwing_ = Op::None;
    throw std::runtime_error("secret store call threw");
  }

  // held_ is reset, so only one call pauses. The notify wakes wait_until_held, and the wait lasts
  // until release clears waiting_.
  void pause_if_held(std::unique_lock<std::mutex>& lock, Op op) {
    if (held_ != op) return;
    held_ = Op::None;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !waiting_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> stored_;
  std::optional<KeychainError> read_error_;
  std::optional<KeychainError> write_error_;
  std::optional<KeychainError> delete_error_;
  std::optional<std::string> overwrite_with_;
  int reads_ = 0;
  Op held_ = Op::None;
  Op throwing_ = Op::None;
  // True while an operation is paused; it is shared by pause_if_held, wait_until_held and release
  // under mutex_.
  bool waiting_ = false;
};

// The store's lines as "LEVEL message".
std::vector<std::string> store_lines(const testing::LogCapture& capture) {
  // Keeps the text before the marker and the text after it, joined by one space. The tests'
  // expectations show that the text before is the level, so "DEBUG <target>: [device-token] x"
  // becomes "DEBUG [device-token] x". Lines without the marker are dropped.
  const std::string marker = fmt::format(" {}: ", kTarget);
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(0, at) + " " + line.substr(at + marker.size()));
  }
  return out;
}

// Members initialise in declaration order, so entry exists before store is built over it. The
// label "device-token" appears in brackets in every expected log line.
class TokenStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
  RealTokenStore store{"device-token", entry};
  testing::LogCapture capture;
};

// "***" alone for tokens of up to three characters; otherwise "***" plus the last three.
// Characters are counted in UTF-8, not bytes: "abcd" gives "***bcd", and three kanji of nine bytes
// give "***". A byte that is not valid UTF-8 counts as one character shown as U+FFFD.
TEST(MaskToken, KeepsTheLastThreeCharactersOfLongerTokens) {
  struct Case {
    std::string_view token;
    std::string_view masked;
  };
  const Case cases[] = {
      {"", "***"},
      {"abc", "***"},
      {"abcd", "***bcd"},
      {"dev-token-12345", "***345"},
      {"xy\u00e4\u00f6\u00fc", "***\u00e4\u00f6\u00fc"},          // two-byte characters kept whole
      {"\u65e5\u672c\u8a9e", "***"},                              // three characters, nine bytes
      {"\U0001F511\u65e5\u672c\u8a9e", "***\u65e5\u672c\u8a9e"},  // four characters
      {"abc\xff", "***bc\xEF\xBF\xBD"},                           // a stray byte shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(mask_token(c.token), c.masked) << c.token;
}

// A missing item maps to no_token, and any other failure maps to keychain with the prefix "Failed
// to get token: ". display() then adds "Keychain error: " in front.
TEST(MapGetPasswordError, MissingItemIsNoTokenAnythingElseIsKeychain) {
  EXPECT_EQ(map_get_password_error(KeychainError::no_entry()), AppError::no_token("No token in keychain"));
  EXPECT_EQ(map_get_password_error(KeychainError::failure("daemon gone")),
            AppError::keychain("Failed to get token: daemon gone"));
  EXPECT_EQ(map_get_password_error(KeychainError::failure("daemon gone")).display(),
            "Keychain error: Failed to get token: daemon gone");
}

// Once the cache is filled, get_token answers from memory, so the later change to the item is not
// seen and the item is read only once.
TEST_F(TokenStoreTest, FirstReadFillsTheCacheAndLaterReadsStayInMemory) {
  entry->store("token-abc");
  EXPECT_EQ(store.get_token(), "token-abc");
  entry->store("changed-elsewhere");
  EXPECT_EQ(store.get_token(), "token-abc");
  EXPECT_EQ(entry->reads(), 1);
  EXPECT_THAT(
      store_lines(capture),
      ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                  "INFO [device-token] Token retrieved from OS keychain (***abc), backfilling memory cache",
                  "DEBUG [device-token] Token retrieved from memory cache (***abc)"));
}

// A failed read leaves the cache empty, so every get_token goes back to the item; hence two reads.
TEST_F(TokenStoreTest, ReadFailuresAreReportedAndLeaveTheCacheEmpty) {
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  entry->fail_reads("collection is locked");
  EXPECT_EQ(store.get_token(),
            tl::unexpected(AppError::keychain("Failed to get token: collection is locked")));
  EXPECT_EQ(entry->reads(), 2);
  EXPECT_THAT(store_lines(capture),
              ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] No token in OS keychain (signed-out state)",
                          "DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "ERROR [device-token] OS keychain read failed: collection is locked"));
}

// set_token fills the cache, so the following get_token answers from memory without another read.
TEST_F(TokenStoreTest, SetPersistsAndConfirmsByReadingBack) {
  EXPECT_TRUE(store.set_token("token-new"));
  EXPECT_EQ(entry->stored(), "token-new");
  EXPECT_EQ(store.get_token(), "token-new");
  EXPECT_EQ(entry->reads(), 1);  // the read-back only
  EXPECT_THAT(store_lines(capture),
              ElementsAre("INFO [device-token] Token persisted to OS keychain (***new)",
                          "INFO [device-token] Keychain read-back confirmed (***new)",
                          "DEBUG [device-token] Token retrieved from memory cache (***new)"));
}

// A read-back that returns another token or fails only logs a warning. The cache keeps the token
// that set_token was given.
TEST_F(TokenStoreTest, ReadBackProblemsAreWarnedAboutAndNeverChangeTheCache) {
  entry->overwrite_writes_with("token-other");
  EXPECT_TRUE(store.set_token("token-new"));
  EXPECT_EQ(store.get_token(), "token-new");

  entry->fail_reads("no reply");
  EXPECT_TRUE(store.set_token("token-2nd"));
  EXPECT_EQ(store.get_token(), "token-2nd");

  EXPECT_THAT(
      store_lines(capture),
      ElementsAre(
          "INFO [device-token] Token persisted to OS keychain (***new)",
          "WARN [device-token] Keychain read-back returned different token: expected ***new, got ***her",
          "DEBUG [device-token] Token retrieved from memory cache (***new)",
          "INFO [device-token] Token persisted to OS keychain (***2nd)",
          "WARN [device-token] Keychain read-back failed immediately after write: no reply",
          "DEBUG [device-token] Token retrieved from memory cache (***2nd)"));
}

// Even when the write fails, set_token returns true and the memory copy answers get_token.
// persisted_token reads the item directly and finds nothing, because no write reached it.
TEST_F(TokenStoreTest, FailedWriteStillSucceedsAndTheMemoryCopyGoverns) {
  entry->fail_writes("collection is locked");
  EXPECT_TRUE(store.set_token("token-new"));
  EXPECT_EQ(store.get_token(), "token-new");
  EXPECT_EQ(store.persisted_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  EXPECT_EQ(entry->reads(), 1);  // persisted_token's; no read-back after a failed write
  EXPECT_THAT(store_lines(capture),
              ElementsAre("WARN [device-token] Failed to persist token to OS keychain (in-memory store still "
                          "active): collection is locked",
                          "DEBUG [device-token] Token retrieved from memory cache (***new)"));
}

// capture.clear() drops the lines logged by set_token, so only the delete and the following read
// are checked.
TEST_F(TokenStoreTest, DeleteEmptiesTheCacheAndTheItem) {
  EXPECT_TRUE(store.set_token("token-abc"));
  capture.clear();
  EXPECT_TRUE(store.delete_token());
  EXPECT_EQ(entry->stored(), std::nullopt);
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  EXPECT_THAT(store_lines(capture),
              ElementsAre("INFO [device-token] Token deleted from OS keychain",
                          "DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] No token in OS keychain (signed-out state)"));
}

// A delete that finds no item logs at INFO level and still returns true.
TEST_F(TokenStoreTest, DeletingAMissingItemSucceeds) {
  EXPECT_TRUE(store.delete_token());
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  EXPECT_EQ(store_lines(capture).front(), "INFO [device-token] No token in OS keychain to delete");
}

// delete_token returns true although the item kept its token, as persisted_token shows.
TEST_F(TokenStoreTest, FailedDeleteStillSucceedsButTheItemKeepsTheToken) {
  EXPECT_TRUE(store.set_token("token-abc"));
  entry->fail_deletes("no reply");
  capture.clear();
  EXPECT_TRUE(store.delete_token());
  EXPECT_EQ(store.persisted_token(), "token-abc");
  EXPECT_THAT(store_lines(capture),
              ElementsAre("WARN [device-token] Failed to delete token from OS keychain: no reply"));
}

// persisted_token reads the item without logging and without filling the cache, so the next
// get_token still reads the item and sees the newer value.
TEST_F(TokenStoreTest, PersistedTokenBypassesTheCacheAndLeavesItEmpty) {
  entry->store("token-abc");
  EXPECT_EQ(store.persisted_token(), "token-abc");
  EXPECT_THAT(store_lines(capture), IsEmpty());
  entry->store("token-xyz");
  EXPECT_EQ(store.get_token(), "token-xyz");  // read from the item: the cache was still empty
  entry->fail_reads("daemon gone");
  EXPECT_EQ(store.persisted_token(), tl::unexpected(AppError::keychain("Failed to get token: daemon gone")));
}

// Each pass builds a fresh entry and store. The throwing write or delete propagates out of the
// store. Afterwards a plain delete must still succeed, and the next get_token must read the item
// and cache the result, so two calls cost one read.
TEST(TokenStoreThrowTest, AChangeThatThrowsDoesNotKeepLaterReadsFromRefilling) {
  for (const auto op : {FakeEntry::Op::Write, FakeEntry::Op::Delete}) {
    auto entry = std::make_shared<FakeEntry>();
    RealTokenStore store("device-token", entry);
    entry->throw_next(op);
    EXPECT_ANY_THROW(op == FakeEntry::Op::Write ? store.set_token("token-new") : store.delete_token());
    ASSERT_TRUE(store.delete_token());
    // Another program stores a token: the first read finds it and keeps it in memory.
    entry->store("token-abc");
    EXPECT_EQ(store.get_token(), "token-abc");
    EXPECT_EQ(store.get_token(), "token-abc");
    EXPECT_EQ(entry->reads(), 1);
  }
}

// A read of the item that was under way while the token was replaced or deleted must not bring
// the old token back.
class TokenStoreRaceTest : public TokenStoreTest {
 protected:
  // Starts a get_token that reads "token-old" from the item and waits there.
  std::thread start_held_read() {
    // The held read's result is fixed as "token-old" when it starts. wait_until_held makes sure
    // the read is paused before the caller goes on.
    entry->store("token-old");
    entry->hold(FakeEntry::Op::Read);
    std::thread reader([this] { read = store.get_token(); });
    entry->wait_until_held();
    return reader;
  }

  // Starts as a distinct error, so a reader thread that never assigned its result fails the
  // comparison.
  Result<std::string> read = tl::unexpected(AppError::keychain("not read"));
};

// The item's read returned token-old, yet the overlapping set_token decides the answer.
TEST_F(TokenStoreRaceTest, ReadOvertakenBySetAnswersWithTheNewToken) {
  auto reader = start_held_read();
  EXPECT_TRUE(store.set_token("token-new"));
  entry->release();
  reader.join();
  EXPECT_EQ(read, "token-new");
  EXPECT_EQ(store.get_token(), "token-new");
}

// The delete that overlapped the read wins. The next get_token must read the item again, which
// shows the cache stayed empty.
TEST_F(TokenStoreRaceTest, ReadOvertakenByDeleteFindsNoToken) {
  auto reader = start_held_read();
  EXPECT_TRUE(store.delete_token());
  entry->release();
  reader.join();
  EXPECT_EQ(read, tl::unexpected(AppError::no_token("No token in keychain")));
  const int reads = entry->reads();
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  EXPECT_EQ(entry->reads(), reads + 1);  // the old token was not put back into the cache
}

// While the delete is paused, get_token answers no token even though the item still holds
// token-old.
TEST_F(TokenStoreRaceTest, ReadDuringAnUnfinishedDeleteDoesNotRefill) {
  entry->store("token-old");
  entry->hold(FakeEntry::Op::Delete);
  std::thread deleter([this] { EXPECT_TRUE(store.delete_token()); });
  entry->wait_until_held();
  // The item still holds the old token while the delete is under way.
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
  entry->release();
  deleter.join();
  EXPECT_EQ(store.get_token(), tl::unexpected(AppError::no_token("No token in keychain")));
}

// A deauthorization deletes the token it pinged with, never one written after it looked.
TEST_F(TokenStoreRaceTest, AConditionalDeleteKeepsATokenWrittenSinceTheCount) {
  EXPECT_TRUE(store.set_token("token-old"));
  // writes() is taken as a count between the two sets. Given that count, the conditional delete
  // sees a later write, returns false, leaves the item alone and logs nothing of its own. Given
  // the current count, it deletes the token and returns true.
  const auto seen = store.writes();
  EXPECT_TRUE(store.set_token("token-new"));
  capture.clear();
  EXPECT_EQ(store.delete_token_unless_written_since(seen), false);
  EXPECT_EQ(entry->stored(), "token-new");
  EXPECT_EQ(store.get_token(), "token-new");
  EXPECT_THAT(store_lines(capture),
              ElementsAre("DEBUG [device-token] Token retrieved from memory cache (***new)"));

  EXPECT_EQ(store.delete_token_unless_written_since(store.writes()), true);
  EXPECT_EQ(entry->stored(), std::nullopt);
}

TEST_F(TokenStoreRaceTest, ASetDuringAConditionalDeleteWaitsAndSurvivesIt) {
  entry->store("token-old");
  // The count is taken before any set. The deleter is paused inside the item's delete while the
  // writer starts; the delete must finish with true and the set must land after it.
  const auto seen = store.writes();
  entry->hold(FakeEntry::Op::Delete);
  std::thread deleter([&] { EXPECT_EQ(store.delete_token_unless_written_since(seen), true); });
  entry->wait_until_held();
  std::thread writer([this] { EXPECT_TRUE(store.set_token("token-new")); });
  // Give the set the chance to reach the store; it must wait for the delete either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  entry->release();
  deleter.join();
  writer.join();
  EXPECT_EQ(entry->stored(), "token-new");
  EXPECT_EQ(store.get_token(), "token-new");
}

struct ActiveCase {
  std::string_view name;
  // The legacy item follows the same rule: "!" makes its reads fail.
  std::optional<std::string> device;  // the item's value; "!" makes its reads fail
  std::optional<std::string> legacy;
  // Either the kind and token that CredentialStore::active should return, or the error it should
  // give.
  Result<std::pair<TokenKind, std::string>> expected;
};

class CredentialStoreActiveTest : public ::testing::TestWithParam<ActiveCase> {};

std::shared_ptr<TokenStore> store_over(std::string_view label, const std::optional<std::string>& value,
                                       std::string failure) {
  // A value of "!" is also stored in the item, but fail_reads means it is never returned.
  auto entry = std::make_shared<FakeEntry>(value);
  if (value == "!") entry->fail_reads(std::move(failure));
  return std::make_shared<RealTokenStore>(label, entry);
}

TEST_P(CredentialStoreActiveTest, PicksTheDeviceTokenElseTheLegacyToken) {
  const auto& c = GetParam();
  // The legacy store comes first and the device store second.
  const CredentialStore credentials{store_over("user-token", c.legacy, "legacy broken"),
                                    store_over("device-token", c.device, "device broken")};
  // The device token wins when it reads; a failed or missing device token falls back to the legacy
  // one. When the legacy token is missing, a device read error is reported; when the device token
  // is missing, a legacy read error is reported. When both are missing, the result is no_token.
  EXPECT_EQ(credentials.active(), c.expected);
}

// The last argument turns each case's name into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialStoreActiveTest,
    ::testing::Values(
        ActiveCase{"DeviceFirst", "dev", "leg", std::pair{TokenKind::Device, std::string("dev")}},
        ActiveCase{"LegacyWhenNoDevice", std::nullopt, "leg",
                   std::pair{TokenKind::Legacy, std::string("leg")}},
        ActiveCase{"LegacyWhenDeviceBroken", "!", "leg", std::pair{TokenKind::Legacy, std::string("leg")}},
        ActiveCase{"DeviceErrorWhenNoLegacy", "!", std::nullopt,
                   tl::unexpected(AppError::keychain("Failed to get token: device broken"))},
        ActiveCase{"LegacyErrorWhenNoDevice", std::nullopt, "!",
                   tl::unexpected(AppError::keychain("Failed to get token: legacy broken"))},
        ActiveCase{"NoTokenWhenNeither", std::nullopt, std::nullopt,
                   tl::unexpected(AppError::no_token("No token in keychain"))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvin
