#include "agent/mcp_server.hpp"

#include <sqlite3.h>
#include <sys/stat.h>


#include "agent/command.hpp"
#include "agent/json_items.hpp"
#include "agent/sessions.hpp"
#include "config/app_config_json.hpp"
#include "config/paths.hpp"
#include "core/json/nesting.hpp"
#include "core/store_file.hpp"
#include "text/text.hpp"

namespace pelzan::agent {

namespace {

using Json = nlohmann::json;

// The server changes nothing in the data folders: another account's file, or a link to one, is
// not read and is left where it is.
std::optional<std::string> read_text_file(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  auto bytes = core::read_store_file_read_only(*p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Another account's file at history.db or one of its journal names, a link to one, or a link
// another account made: its name and why, so that the database is not opened (SQLite would read
// it).
std::optional<std::string> foreign_history_file(const std::filesystem::path& db) {
  auto found = core::foreign_database_file(db);
  if (!found) return std::nullopt;
  std::string_view what = core::kForeignFileCause;
  for (const std::string_view cause : {core::kForeignLinkCause, core::kForeignLinkMadeCause})
    if (found->cause.starts_with(cause)) what = cause;
  return found->path.filename().string() + " is " + std::string(what) + "; it is not read";
}

std::optional<Json> parse(const std::optional<std::string>& text) {
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  Json v = json::parse_outside_or_discarded<Json>(*text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Json tool_result(const Json& payload) {
  std::string text;
  try {
    text = payload.dump(2);
  } catch (const std::exception&) {
    text.clear();
  }
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

Json error_answer(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

std::uint64_t limit_argument(const Json& args) {
  auto it = args.find("limit");
  if (it == args.end()) return 10;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 10;
}

std::optional<std::string> text_argument(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A text column as stored, or nothing when it cannot be read as text: NULL, or bytes that are
// not valid UTF-8 (the row's other columns are still read).
std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(st, i);
  if (!t) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The user's dictionary terms, read from config.json without ever writing it.
Json dictionary_terms(const std::optional<std::filesystem::path>& config_file) {
  Json terms = Json::array();
  auto root = parse(read_text_file(config_file));
  if (!root || !root->is_object()) return terms;
  auto it = root->find("userDictionary");
  if (it == root->end()) return terms;
  auto dict = json::from_value<config::UserDictionary>(*it);
  if (!dict || !dict->enabled) return terms;
  for (const auto& e : dict->entries) terms.push_back(Json{{"word", e.word}, {"aliases", e.aliases}});
  return terms;
}

}  // namespace

McpStorePaths mcp_store_paths() {
  McpStorePaths out;
  if (auto local = config::local_data_dir()) {
    out.history_db = *local / "User Data" / "history.db";
    out.config_file = *local / "User Data" / "config.json";
  }
  if (auto app = config::default_app_data_location()) out.memory_file = *app / "pelzan-memory.json";
  return out;
}

Json mcp_tool_table() {
  auto property = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  return Json::array({
      Json{{"name", "pelzan_recent_dictations"},
           {"description", "Read-only query of the user's recent Pelzan voice dictations (history.db)."},
           {"inputSchema",
            Json{{"type", "object"},
                 {"properties",
                  Json{{"limit", property("integer", "Max records (1..50, default 10)")},
                       {"search", property("string", "Optional keyword filter")}}}}}},
      Json{{"name", "pelzan_memories"},
           {"description", "Read-only query of Pelzan personal memories and custom dictionary terms."},
           {"inputSchema",
            Json{{"type", "object"},
                 {"properties", Json{{"kind", property("string", "all | todo | idea | meeting | memo | term")}}}}}},
      Json{{"name", "pelzan_sessions"},
           {"description",
            "List live local Claude Code and Herdr sessions, highlighting blocked sessions waiting on user "
            "confirmation."},
           {"inputSchema", Json{{"type", "object"}, {"properties", Json::object()}}}},
  });
}

Json query_recent_dictations(std::uint64_t limit, const std::optional<std::string>& search) {
  const std::uint64_t effective = limit == 0 ? 1 : (limit > 50 ? 50 : limit);
  const auto paths = mcp_store_paths();
  if (!paths.history_db) return Json{{"records", Json::array()}, {"note", "user_data_dir unavailable"}};
  struct stat st {};
  if (::stat(paths.history_db->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Json{{"records", Json::array()}};
  if (auto foreign = foreign_history_file(*paths.history_db))
    return Json{{"records", Json::array()}, {"note", *foreign}};

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(paths.history_db->c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return Json{{"records", Json::array()}, {"note", "cannot open history.db read-only"}};
  }
  std::string needle;
  if (search) needle = text::lower(text::trim(*search));
  const std::int64_t cap = needle.empty() ? static_cast<std::int64_t>(effective) : 200;

  Json records = Json::array();
  sqlite3_stmt* st_ptr = nullptr;
  const char* sql = "SELECT id, timestamp, content, raw_content, duration FROM history ORDER BY timestamp DESC LIMIT ?1";
  if (sqlite3_prepare_v2(db, sql, -1, &st_ptr, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(st_ptr, 1, cap) != SQLITE_OK) {
    sqlite3_finalize(st_ptr);
    sqlite3_close(db);
    return Json{{"count", 0}, {"records", Json::array()}};
  }
  while (records.size() < effective && sqlite3_step(st_ptr) == SQLITE_ROW) {
    const std::string content = column_text(st_ptr, 2).value_or("");
    const std::optional<std::string> raw = column_text(st_ptr, 3);
    if (!needle.empty()) {
      const std::string hay = text::lower(content) + " " + (raw ? text::lower(*raw) : std::string());
      if (hay.find(needle) == std::string::npos) continue;
    }
    std::optional<std::string> masked_raw;
    if (raw) masked_raw = redact_secrets(*raw);
    records.push_back(Json{{"id", column_text(st_ptr, 0).value_or("")},
                           {"timestamp", sqlite3_column_int64(st_ptr, 1)},
                           {"content", redact_secrets(content)},
                           {"rawContent", optional_text_value(masked_raw)},
                           {"durationSecs", sqlite3_column_int64(st_ptr, 4)}});
  }
  sqlite3_finalize(st_ptr);
  sqlite3_close(db);
  const auto count = records.size();
  return Json{{"count", count}, {"records", std::move(records)}};
}

Json query_memories(const std::optional<std::string>& kind_arg) {
  const std::string wanted = text::lower(text::trim(kind_arg.value_or("all")));
  const auto paths = mcp_store_paths();
  Json memories = Json::array();
  if (auto root = parse(read_text_file(paths.memory_file))) {
    const Json* items = nullptr;
    if (root->is_object()) {
      if (auto it = root->find("items"); it != root->end() && it->is_array()) items = &*it;
    }
    if (!items && root->is_array()) items = &*root;
    if (items) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto text_of = [&](const char* key) -> std::optional<std::string> {
          auto it = item.find(key);
          if (it != item.end() && it->is_string()) return it->get<std::string>();
          return std::nullopt;
        };
        // Deleted items are tombstones kept for synchronisation: never listed.
        if (auto d = item.find("deleted"); d != item.end() && d->is_boolean() && d->get<bool>()) continue;
        const std::string status = text_of("status").value_or("approved");
        if (status == "deleted" || status == "rejected") continue;
        const std::string kind = text_of("kind").value_or("memo");
        if (!(wanted == "all" || wanted.empty() || wanted == kind)) continue;
        auto masked = [](const std::optional<std::string>& t) -> Json {
          if (!t) return nullptr;
          return redact_secrets(*t);
        };
        std::optional<std::string> content = item.contains("content") ? text_of("content") : text_of("text");
        auto aliases = item.find("aliases");
        memories.push_back(Json{{"kind", kind},
                                {"title", masked(text_of("title"))},
                                {"content", masked(content)},
                                {"aliases", aliases != item.end() ? *aliases : Json(nullptr)}});
      }
    }
  }
  Json terms = Json::array();
  if (wanted == "all" || wanted.empty() || wanted == "term") terms = dictionary_terms(paths.config_file);
  return Json{{"memories", std::move(memories)}, {"dictionaryTerms", std::move(terms)}};
}

std::optional<Json> handle_mcp_request(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end()) return std::nullopt;
  const std::string method = method_it->get<std::string>();
  if (method.starts_with("notifications/")) return std::nullopt;
  const Json& id = *id_it;
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end()) params = *p;

  Json result;
  if (method == "ping") {
    result = Json::object();
  } else if (method == "initialize") {
    std::string version = "2024-11-05";
    if (params.is_object())
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = v->get<std::string>();
    result = Json{{"protocolVersion", version},
                  {"capabilities", Json{{"tools", Json::object()}}},
                  {"serverInfo", Json{{"name", "pelzan"}, {"version", kMcpServerVersion}}}};
  } else if (method == "tools/list") {
    result = Json{{"tools", mcp_tool_table()}};
  } else if (method == "tools/call") {
    std::string name;
    Json args = Json::object();
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
      if (auto a = params.find("arguments"); a != params.end()) args = *a;
    }
    if (!args.is_object()) args = Json::object();
    if (name == "pelzan_recent_dictations") {
      result = tool_result(query_recent_dictations(limit_argument(args), text_argument(args, "search")));
    } else if (name == "pelzan_memories") {
      result = tool_result(query_memories(text_argument(args, "kind")));
    } else if (name == "pelzan_sessions") {
      Json sessions = Json::array();
      for (const auto& s : scan_agent_sessions()) sessions.push_back(Json::parse(json::to_text(s)));
      const auto count = sessions.size();
      result = tool_result(Json{{"count", count}, {"sessions", std::move(sessions)}});
    } else {
      return error_answer(id, -32602, "Unknown tool: " + name);
    }
  } else {
    return error_answer(id, -32601, "Method not found: " + method);
  }
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace pelzan::agent
