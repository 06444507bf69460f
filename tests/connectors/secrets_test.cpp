// The connector secrets file: sealed values at rest, plain values of an earlier version, a
// value sealed under another key, the deletion of the last entry, the file mode and
// concurrent updates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "connectors/files.hpp"
#include "connectors/secrets.hpp"
#include "fixture.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

class SecretsTest : public connectors::testing::DataDirTest {
 protected:
  fs::path file() const { return dir_ / kSecretsFileName; }
  std::string bytes() const { return testsupport::read_file(file()); }
};

}  // namespace

TEST_F(SecretsTest, ValuesAreSealedAtRestAndReadBack) {
  ASSERT_TRUE(set_connector_secret("github", {{"token", "ghp_PLAINTEXT_TOKEN"}}).has_value());
  ASSERT_TRUE(set_connector_secret(mcp_secret_key("notion"), {{"credential", R"({"tokens":"secret-abc"})"}}).has_value());
  const std::string on_disk = bytes();
  EXPECT_THAT(on_disk, Not(HasSubstr("PLAINTEXT")));
  EXPECT_THAT(on_disk, Not(HasSubstr("secret-abc")));
  EXPECT_THAT(on_disk, HasSubstr(R"("github":{"token":"pz1:)"));
  EXPECT_LT(on_disk.find("\"github\""), on_disk.find("\"mcp.notion\":{\"credential\":\"pz1:"));  // byte order
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const SecretMap loaded = load_connector_secrets();
  EXPECT_EQ(loaded.at("github").at("token"), "ghp_PLAINTEXT_TOKEN");
  EXPECT_EQ(loaded.at("mcp.notion").at("credential"), R"({"tokens":"secret-abc"})");

  // A sealed value moved under another key does not open (the key is bound to it).
  std::string swapped = on_disk;
  const auto github = swapped.find("\"github\"");
  swapped.replace(github, 8, "\"gitlab\"");
  testsupport::write_file(file(), swapped);
  EXPECT_EQ(load_connector_secrets().at("gitlab").count("token"), 0u);
}

TEST_F(SecretsTest, PlainLegacyValuesAreReadAndSealedAtTheNextSave) {
  testsupport::write_file(file(), R"({"caldav":{"password":"hunter2-legacy"},"linear":{"token":"lin_legacy"}})");
  EXPECT_EQ(load_connector_secrets().at("caldav").at("password"), "hunter2-legacy");
  ASSERT_TRUE(set_connector_secret("notion", {{"token", "ntn_new"}}).has_value());
  const std::string on_disk = bytes();
  EXPECT_THAT(on_disk, Not(HasSubstr("hunter2-legacy")));
  EXPECT_THAT(on_disk, Not(HasSubstr("lin_legacy")));
  EXPECT_THAT(on_disk, Not(HasSubstr("ntn_new")));
  const SecretMap loaded = load_connector_secrets();
  EXPECT_EQ(loaded.at("caldav").at("password"), "hunter2-legacy");
  EXPECT_EQ(loaded.at("linear").at("token"), "lin_legacy");
  EXPECT_EQ(loaded.at("notion").at("token"), "ntn_new");
}

TEST_F(SecretsTest, AValueSealedUnderAnotherKeyReadsAsAbsentAndSurvives) {
  ASSERT_TRUE(set_connector_secret("github", {{"token", "t1"}}).has_value());
  const std::string sealed_elsewhere = bytes();
  // Another installation's key: this one makes a key of its own.
  config::credential_store()->remove(kSecretsKeyName);
  ASSERT_TRUE(set_connector_secret("gitee", {{"token", "t2"}}).has_value());
  const SecretMap loaded = load_connector_secrets();
  EXPECT_TRUE(loaded.at("github").empty());
  EXPECT_EQ(loaded.at("gitee").at("token"), "t2");
  // The unreadable value is still in the file, byte for byte.
  const auto start = sealed_elsewhere.find("pz1:");
  const std::string old_value = sealed_elsewhere.substr(start, sealed_elsewhere.find('"', start) - start);
  EXPECT_THAT(bytes(), HasSubstr(old_value));
  delete_connector_secret("gitee");
  EXPECT_THAT(bytes(), HasSubstr(old_value));
}

TEST_F(SecretsTest, TheLastRemovalDeletesTheFile) {
  ASSERT_TRUE(set_connector_secret("a", {{"token", "1"}}).has_value());
  ASSERT_TRUE(set_connector_secret("b", {{"token", "2"}}).has_value());
  const std::string two = bytes();
  delete_connector_secret("missing");
  EXPECT_EQ(bytes(), two);  // untouched
  delete_connector_secret("a");
  EXPECT_TRUE(fs::exists(file()));
  delete_connector_secret("b");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(save_connector_secrets({}).has_value());
  ASSERT_TRUE(save_connector_secrets({{"x", {{"k", "v"}}}}).has_value());
  EXPECT_EQ(load_connector_secrets(), (SecretMap{{"x", {{"k", "v"}}}}));
}

TEST_F(SecretsTest, AMissingDirectoryIsNotCreated) {
  fs::remove_all(dir_);
  auto saved = set_connector_secret("a", {{"token", "1"}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), HasSubstr("os error 2"));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(load_connector_secrets().empty());
}

TEST_F(SecretsTest, ConcurrentUpdatesLoseNothing) {
  auto writer = [](std::string key) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(set_connector_secret(key, {{"n", std::to_string(i)}}).has_value());
  };
  std::thread a(writer, "alpha");
  std::thread b(writer, "beta");
  a.join();
  b.join();
  const SecretMap loaded = load_connector_secrets();
  EXPECT_EQ(loaded.at("alpha").at("n"), "199");
  EXPECT_EQ(loaded.at("beta").at("n"), "199");
}
