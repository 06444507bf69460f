// The session file and the cached session: what reads as signed in, what survives a failed
// write, and the file's protection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/account.hpp"
#include "support/env.hpp"

namespace pelzan::cloud {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

class SessionFile : public ::testing::Test {
 protected:
  fs::path dir_ = testsupport::make_temp_dir("session");
  std::vector<std::pair<std::string, std::string>> events_;

  CloudAccount::Options options() {
    CloudAccount::Options o;
    o.data_dir = [this]() -> std::expected<fs::path, std::string> { return dir_; };
    o.emit = [this](std::string_view event, std::string payload) { events_.emplace_back(event, payload); };
    o.api_base = [] { return std::string("https://api.example.test"); };
    return o;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
};

TEST_F(SessionFile, WhatReadsAsASession) {
  struct Case {
    std::string text;
    std::optional<Session> want;
  };
  const Case cases[] = {
      {R"({"token":"t1"})", Session{"t1", "", ""}},
      {R"({"token":"t1","email":"a@b.c","userId":"u","extra":[1]})", Session{"t1", "a@b.c", "u"}},
      {"  {\"token\":\"t1\"}\n", Session{"t1", "", ""}},
      {R"({"token":""})", std::nullopt},
      {"", std::nullopt},
      {R"({"token":"t1"} x)", std::nullopt},
      {R"({"token":"t1","token":"t2"})", std::nullopt},
      {R"({"token":7})", std::nullopt},
      {R"({"email":"a@b.c"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir_ / kSessionFileName, c.text);
    CloudAccount account(options());
    EXPECT_EQ(account.load_session(), c.want) << c.text;
  }
}

TEST_F(SessionFile, WrittenCompactlyPrivatelyAndReadOncePerProcess) {
  ::chmod(dir_.c_str(), 0755);
  CloudAccount account(options());
  ASSERT_TRUE(account.save_session(Session{"secret", "a@b.c", "u1"}));
  const fs::path file = dir_ / kSessionFileName;
  EXPECT_EQ(read_file(file), R"({"token":"secret","email":"a@b.c","userId":"u1"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Removing or changing the file behind the process's back changes nothing.
  fs::remove(file);
  EXPECT_EQ(account.load_session(), (Session{"secret", "a@b.c", "u1"}));
  write_file(file, R"({"token":"other"})");
  EXPECT_EQ(account.load_session()->token, "secret");

  // Signing out deletes the file; a missing file is no error.
  ASSERT_TRUE(account.save_session(std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(account.load_session());
  EXPECT_TRUE(account.save_session(std::nullopt));
}

TEST_F(SessionFile, AFailedWriteKeepsTheSessionInEffect) {
  CloudAccount account(options());
  ASSERT_TRUE(account.save_session(Session{"old", "", ""}));
  // A folder in the file's place: the rename over it fails.
  fs::remove(dir_ / kSessionFileName);
  fs::create_directory(dir_ / kSessionFileName);
  auto saved = account.save_session(Session{"new", "", ""});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
  EXPECT_EQ(saved.error().find("new"), std::string::npos);
  EXPECT_EQ(account.load_session()->token, "old");
  // No leftover temporary file beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A link to /dev/zero or a FIFO at the session's path: signed out at once, nothing read, and
// the file is left as it is (no sign-in or sign-out writes or removes it in this run).
TEST_F(SessionFile, ASessionPathThatIsNotARegularFileIsSignedOutAndLeftAlone) {
  const fs::path file = dir_ / kSessionFileName;
  for (const auto make : {+[](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                          +[](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}) {
    fs::remove(file);
    make(file);
    CloudAccount account(options());
    EXPECT_FALSE(account.load_session());
    EXPECT_FALSE(account.status().logged_in);
    auto saved = account.save_session(Session{"t", "a@b.c", ""});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("could not be read (not a regular file)"), std::string::npos) << saved.error();
    EXPECT_FALSE(account.save_session(std::nullopt));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_FALSE(account.load_session());
  }
}

TEST_F(SessionFile, AnUnknownFolderIsSignedOutAndCannotSave) {
  CloudAccount::Options o = options();
  o.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("app data dir not initialised")); };
  CloudAccount account(o);
  EXPECT_FALSE(account.load_session());
  EXPECT_EQ(account.save_session(Session{"t", "", ""}).error(), "app data dir not initialised");
  EXPECT_FALSE(account.load_session());
}

// A call before the start knows the data folder (the history's open races the preferences
// store) does not settle the session as signed out: once the folder is known, the file is read.
TEST_F(SessionFile, ACallBeforeTheFolderIsKnownDoesNotSignOut) {
  write_file(dir_ / kSessionFileName, R"({"token":"t1","email":"a@b.c"})");
  bool known = false;
  CloudAccount::Options o = options();
  o.data_dir = [&]() -> std::expected<fs::path, std::string> {
    if (!known) return std::unexpected(std::string("app data dir not initialised"));
    return dir_;
  };
  CloudAccount account(o);
  EXPECT_FALSE(account.load_session());
  known = true;
  ASSERT_TRUE(account.load_session());
  EXPECT_EQ(account.load_session()->token, "t1");
}

TEST_F(SessionFile, RejectedSessionSignsOutLocally) {
  CloudAccount account(options());
  ASSERT_TRUE(account.save_session(Session{"t", "a@b.c", ""}));
  account.set_account_record(json::parse_text(R"({"user":{"email":"a@b.c"}})").value());
  account.sign_out_rejected_session();
  EXPECT_FALSE(account.load_session());
  EXPECT_FALSE(fs::exists(dir_ / kSessionFileName));
  EXPECT_FALSE(account.account_record());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (std::pair<std::string, std::string>{"pelzan-auth-changed", "false"}));
}

TEST_F(SessionFile, StatusWhenSignedOutAndSignedIn) {
  CloudAccount account(options());
  EXPECT_EQ(json::to_text(account.status()),
            R"({"loggedIn":false,"email":"","me":null,"apiBase":"https://api.example.test"})");
  ASSERT_TRUE(account.save_session(Session{"t", "a@b.c", ""}));
  account.set_account_record(json::parse_text(R"({"user":{"email":"a@b.c"}})").value());
  EXPECT_EQ(json::to_text(account.status()),
            R"({"loggedIn":true,"email":"a@b.c","me":{"user":{"email":"a@b.c"}},"apiBase":"https://api.example.test"})");
}

}  // namespace
}  // namespace pelzan::cloud
