// Every store's add, edit and delete commands through the real dispatcher on a data folder
// that is full (a small tmpfs, filled): each command answers its error and the store lists
// what it listed before, in memory and on disk; once there is space again the same command
// stores its change once. The user dictionary, which keeps a failed change in memory, is
// tested the same way in tests/dictionary/dispatch_test.cpp. On a read-only data folder without
// the stores' folders, each change answers the system's own cause.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/memory_ports.hpp"
#include "app/small_commands.hpp"
#include "dispatch/fixture.hpp"
#include "memory/memory.hpp"
#include "recorder/store.hpp"
#include "support/faults.hpp"

namespace pelzan::dispatch::testing {
namespace {

constexpr const char* kRecordingId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

struct Step {
  std::string command;
  Json args = Json::object();
};

class FailedSaves;

struct Row {
  const char* name;
  // Puts what the change works on into the store (through its commands where it has them).
  std::function<void(FailedSaves&)> before;
  std::function<Step(FailedSaves&)> change;
  Step list;
  // The store's files, relative to the data folder, that must keep their bytes.
  std::vector<std::string> files;
  // After the retry: the list shows the change once.
  std::function<void(FailedSaves&, const Json& listed)> stored_once;
};

class FailedSaves : public DispatchTest {
 public:
  std::unique_ptr<testsupport::SmallTmpfs> disk_;
  std::string item_id;
  fs::path vault = root_ / "vault";

  Json ok(const Step& step) {
    auto r = invoke(step.command, step.args);
    EXPECT_TRUE(r.ok) << step.command << ": " << r.json;
    return r.value();
  }
  fs::path user_folder() const { return user_data(); }
  std::string memory_file_text() { return read_file(app_data() / "pelzan-memory.json"); }
  fs::path app_data() const { return root_ / "data" / config::kAppIdentifier; }
  Step connect_vault() {
    return {"pelzan_connector_connect",
            {{"id", "obsidian"}, {"config", {{"vaultPath", vault.string()}}}, {"secrets", Json::object()}}};
  }

 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    disk_ = std::make_unique<testsupport::SmallTmpfs>(root_ / "data", "8m");
    if (!disk_->mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs as the data folder";
    memory::reset_memory_store_for_tests();
    ASSERT_TRUE(config::init_app_data_dir());
    start();
    app::install_memory_ports(h().app());
    fs::create_directories(vault / ".obsidian");
    write_file(vault / "Plan.md", "# plan\nthe lighthouse plan");
    grants_->grant_chosen(vault);
  }
  void TearDown() override {
    app::reset_shell_commands_for_tests();
    harness_.reset();
    memory::reset_memory_store_for_tests();
    disk_.reset();  // unmounted before the folder is removed
    DispatchTest::TearDown();
  }
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

Json connector(const Json& list, const std::string& id) {
  for (const auto& c : list["connectors"])
    if (c["id"] == id) return c;
  return Json();
}

void add_first_memory(FailedSaves& t) {
  auto added = t.ok({"pelzan_memory_add", {{"kind", "todo"}, {"text", "first"}, {"note", nullptr}}});
  t.item_id = added["id"];
}

const Step kMemoryList{"pelzan_memory_list", {{"kind", nullptr}, {"query", nullptr}}};

const Row kRows[] = {
    {"memory add", add_first_memory,
     [](FailedSaves&) { return Step{"pelzan_memory_add", {{"kind", "todo"}, {"text", "second"}, {"note", nullptr}}}; },
     kMemoryList, {"com.pelzan.desktop/pelzan-memory.json"},
     [](FailedSaves& t, const Json& listed) {
       ASSERT_EQ(listed.size(), 2u) << listed.dump();
       EXPECT_EQ(count(listed.dump(), "\"second\""), 1u);
       EXPECT_EQ(count(t.memory_file_text(), "\"second\""), 1u);
     }},
    {"memory edit", add_first_memory,
     [](FailedSaves& t) { return Step{"pelzan_memory_update", {{"id", t.item_id}, {"patch", {{"text", "renamed"}}}}}; },
     kMemoryList, {"com.pelzan.desktop/pelzan-memory.json"},
     [](FailedSaves& t, const Json& listed) {
       ASSERT_EQ(listed.size(), 1u);
       EXPECT_EQ(listed[0]["text"], "renamed");
       EXPECT_EQ(count(t.memory_file_text(), "\"renamed\""), 1u);
     }},
    {"memory delete", add_first_memory,
     [](FailedSaves& t) { return Step{"pelzan_memory_delete", {{"id", t.item_id}}}; }, kMemoryList,
     {"com.pelzan.desktop/pelzan-memory.json"},
     [](FailedSaves& t, const Json& listed) {
       EXPECT_TRUE(listed.empty());
       EXPECT_EQ(count(t.memory_file_text(), "\"first\""), 0u);
     }},
    {"preferences", nullptr,
     [](FailedSaves& t) {
       Json settings = t.ok({"pelzan_get_settings"});
       settings["startCue"] = !settings["startCue"].get<bool>();
       settings["nativeMicrophone"] = "Desk mic";
       return Step{"pelzan_set_settings", {{"settings", settings}}};
     },
     {"pelzan_get_settings"}, {"com.pelzan.desktop/pelzan-settings.json"},
     [](FailedSaves&, const Json& listed) { EXPECT_EQ(listed["nativeMicrophone"], "Desk mic"); }},
    {"configuration", nullptr,
     [](FailedSaves& t) {
       Json config = t.ok({"load_config"})["config"];
       config["maxHistoryRecords"] = config["maxHistoryRecords"].get<std::int64_t>() + 7;
       t.item_id = config["maxHistoryRecords"].dump();
       return Step{"save_config", {{"config", config}}};
     },
     {"load_config"}, {"pelzan/User Data/config.json"},
     [](FailedSaves& t, const Json& listed) {
       EXPECT_EQ(listed["config"]["maxHistoryRecords"].dump(), t.item_id);
       EXPECT_NE(read_file(t.user_folder() / "config.json").find("\"maxHistoryRecords\": " + t.item_id), std::string::npos);
     }},
    {"connector connect", nullptr, [](FailedSaves& t) { return t.connect_vault(); }, {"pelzan_connectors_list"},
     {"com.pelzan.desktop/pelzan-connectors.json", "com.pelzan.desktop/pelzan-connector-cache.json"},
     [](FailedSaves& t, const Json& listed) {
       EXPECT_EQ(connector(listed, "obsidian")["connected"], true) << listed.dump();
       EXPECT_EQ(connector(listed, "obsidian")["itemCount"], 1);
       EXPECT_EQ(count(read_file(t.app_data() / "pelzan-connectors.json"), "\"obsidian\""), 1u);
     }},
    {"connector disconnect", [](FailedSaves& t) { t.ok(t.connect_vault()); },
     [](FailedSaves&) { return Step{"pelzan_connector_disconnect", {{"id", "obsidian"}}}; }, {"pelzan_connectors_list"},
     {"com.pelzan.desktop/pelzan-connectors.json", "com.pelzan.desktop/pelzan-connector-cache.json"},
     [](FailedSaves&, const Json& listed) { EXPECT_EQ(connector(listed, "obsidian")["connected"], false); }},
    {"context graph", nullptr,
     [](FailedSaves&) {
       Json graph = {{"version", 1},
                     {"entities", Json::array({{{"id", "e1"}, {"name", "Lighthouse"}, {"kind", "project"}}})},
                     {"edges", Json::array()}};
       return Step{"pelzan_context_save", {{"graph", graph}}};
     },
     {"pelzan_context_get"}, {"com.pelzan.desktop/pelzan-context.json"},
     [](FailedSaves&, const Json& listed) {
       ASSERT_EQ(listed["entities"].size(), 1u) << listed.dump();
       EXPECT_EQ(listed["entities"][0]["name"], "Lighthouse");
     }},
    {"recording delete",
     [](FailedSaves&) {
       recorder::Record r;
       r.id = kRecordingId;
       r.started_at = 1000;
       r.duration_ms = 60000;
       r.transcript = "the lighthouse plan";
       r.status = recorder::RecordStatus::Ready;
       auto store = recorder::open_recorder_store();  // makes the database and its tables
       ASSERT_TRUE(store) << store.error();
       auto st = store->db.prepare("INSERT INTO recordings (id, body, revision) VALUES (?1, ?2, 1)");
       ASSERT_TRUE(st) << st.error();
       const std::string body = *recorder::recording_to_json(r);
       ASSERT_TRUE(st->bind(1, std::string_view(r.id)));
       ASSERT_TRUE(st->bind(2, std::string_view(body)));
       ASSERT_TRUE(st->run());
     },
     [](FailedSaves&) { return Step{"recorder_delete", {{"id", kRecordingId}}}; }, {"recorder_snapshot"},
     {"pelzan/User Data/recorder/recordings.db"},
     [](FailedSaves&, const Json& listed) { EXPECT_TRUE(listed["history"].empty()) << listed.dump(); }},
    {"update reminders", nullptr, [](FailedSaves&) { return Step{"increment_remind_count"}; }, {"get_update_state"},
     {"pelzan/User Data/update_state.json"},
     [](FailedSaves&, const Json& listed) { EXPECT_EQ(listed["remindCountToday"], 1) << listed.dump(); }},
};

class EveryStore : public FailedSaves, public ::testing::WithParamInterface<Row> {};

std::map<std::string, std::optional<std::string>> file_bytes(const fs::path& data, const std::vector<std::string>& files) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::is_regular_file(data / f, ec))
      out[f] = read_file(data / f);
    else
      out[f] = std::nullopt;
  }
  return out;
}

TEST_P(EveryStore, AFailedSaveAnswersItsErrorAndLeavesTheStoreAsItWas) {
  const Row& row = GetParam();
  const fs::path data = root_ / "data";
  if (row.before) row.before(*this);
  ASSERT_FALSE(HasFatalFailure());
  const Json listed_before = ok(row.list);
  const auto bytes_before = file_bytes(data, row.files);
  const Step change = row.change(*this);

  disk_->fill();
  auto failed = invoke(change.command, change.args);
  EXPECT_FALSE(failed.ok) << change.command << " answered " << failed.json;
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(ok(row.list), listed_before) << "the list after the failed " << change.command;
  EXPECT_EQ(file_bytes(data, row.files), bytes_before);

  disk_->unfill();
  auto retried = invoke(change.command, change.args);
  ASSERT_TRUE(retried.ok) << retried.json;
  row.stored_once(*this, ok(row.list));
  for (const auto& f : row.files)
    EXPECT_TRUE(testsupport::write_temp_files((data / f).parent_path(), fs::path(f).filename().string()).empty()) << f;
}

std::string row_name(const ::testing::TestParamInfo<Row>& row) {
  std::string name = row.param.name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::ValuesIn(kRows), row_name);

// A data folder on a file system mounted read-only before any store made its folder there: the
// application data folder cannot be made at start, and each change answers the system's cause,
// the one that keeps the folder from being made, rather than the folder that is not there.
class ReadOnlyDataFolder : public FailedSaves {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    disk_ = std::make_unique<testsupport::SmallTmpfs>(root_ / "data", "4m");
    if (!disk_->mounted()) GTEST_SKIP() << "needs root to mount a tmpfs as the data folder";
    if (!disk_->make_read_only()) GTEST_SKIP() << "the tmpfs cannot be mounted again read-only here";
    memory::reset_memory_store_for_tests();
    EXPECT_FALSE(config::init_app_data_dir()) << "the application data folder was made on a read-only file system";
    start();
    app::install_memory_ports(h().app());
    fs::create_directories(vault / ".obsidian");
    write_file(vault / "Plan.md", "# plan\nthe lighthouse plan");
    grants_->grant_chosen(vault);
  }
};

TEST_F(ReadOnlyDataFolder, EachChangeAnswersTheSystemsCause) {
  const std::pair<const char*, std::function<Step(FailedSaves&)>> changes[] = {
      {"memory add",
       [](FailedSaves&) { return Step{"pelzan_memory_add", {{"kind", "todo"}, {"text", "first"}, {"note", nullptr}}}; }},
      {"preferences",
       [](FailedSaves& t) {
         Json settings = t.ok({"pelzan_get_settings"});
         settings["startCue"] = !settings["startCue"].get<bool>();
         return Step{"pelzan_set_settings", {{"settings", settings}}};
       }},
      {"connector connect", [](FailedSaves& t) { return t.connect_vault(); }},
      {"context graph",
       [](FailedSaves&) {
         Json graph = {{"version", 1}, {"entities", Json::array()}, {"edges", Json::array()}};
         return Step{"pelzan_context_save", {{"graph", graph}}};
       }},
      {"update reminders", [](FailedSaves&) { return Step{"increment_remind_count"}; }},
      {"configuration",
       [](FailedSaves& t) {
         Json config = t.ok({"load_config"})["config"];
         config["maxHistoryRecords"] = config["maxHistoryRecords"].get<std::int64_t>() + 7;
         return Step{"save_config", {{"config", config}}};
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const Step step = change(*this);
    auto failed = invoke(step.command, step.args);
    ASSERT_FALSE(failed.ok) << failed.json;
    EXPECT_NE(failed.error().find("Read-only file system"), std::string::npos) << failed.error();
  }
  EXPECT_TRUE(fs::is_empty(root_ / "data"));
}

}  // namespace
}  // namespace pelzan::dispatch::testing
