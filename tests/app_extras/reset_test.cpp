#include "app/reset.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelzan::app;

namespace {

class ResetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("pelzan-reset-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        user_ = root_ / "user";
        app_ = root_ / "app";
        fs::create_directories(user_ / "models");
        fs::create_directories(app_);
        for (auto n : {"config.json", "history.db", "history.db-wal", "config.json.bak", "config.json.bak.2",
                       "config.json.ba", "models/config.json", "notes.txt"})
            touch(user_ / n);
        fs::create_directories(user_ / "stats.json");  // a folder with a listed name
        touch(root_ / "outside");
        fs::create_symlink(root_ / "outside", user_ / "history.json");
        touch(app_ / "pelzan-settings.json");
    }
    void TearDown() override { fs::remove_all(root_); }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

    fs::path root_;
    fs::path user_;
    fs::path app_;
};

TEST_F(ResetFixture, RemovesListedRegularFilesInPathOrder) {
    auto removed = remove_reset_files(user_, app_);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    std::vector<fs::path> expected = {app_ / "pelzan-settings.json", user_ / "config.json",
                                      user_ / "config.json.bak",     user_ / "config.json.bak.2",
                                      user_ / "history.db",          user_ / "history.db-wal"};
    EXPECT_EQ(*removed, expected);
    for (auto& p : expected) EXPECT_FALSE(fs::exists(p)) << p;
    for (auto n : {"config.json.ba", "models/config.json", "notes.txt", "stats.json", "history.json"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(user_ / n))) << n;
    EXPECT_TRUE(fs::exists(root_ / "outside"));
    EXPECT_TRUE(remove_reset_files(user_, app_).value().empty());
}

TEST_F(ResetFixture, FailureHalfWayKeepsTheLaterFiles) {
    int calls = 0;
    auto flaky = [&](const fs::path& p) -> std::expected<void, std::string> {
        if (++calls == 3) return std::unexpected(std::string("Device or resource busy"));
        return remove_file_plain(p);
    };
    auto r = remove_reset_files(user_, app_, flaky);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (user_ / "config.json.bak").string() + ": Device or resource busy");
    EXPECT_FALSE(fs::exists(app_ / "pelzan-settings.json"));
    EXPECT_FALSE(fs::exists(user_ / "config.json"));
    for (auto n : {"config.json.bak", "config.json.bak.2", "history.db", "history.db-wal"})
        EXPECT_TRUE(fs::exists(user_ / n)) << n;
}

}  // namespace
