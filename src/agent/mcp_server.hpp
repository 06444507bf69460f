// The local MCP server's request handling ("pelzan mcp"): JSON-RPC 2.0 messages with the
// methods "ping", "initialize", "tools/list" and "tools/call", and three read-only tools over
// the user's dictation history, memories and dictionary terms, and live agent sessions. The
// server writes no file and keeps no state between messages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelzan::agent {

inline constexpr const char* kMcpServerVersion = "0.2.55";

// The files the server reads, named as the desktop mode names them (nothing is created).
struct McpStorePaths {
  std::optional<std::filesystem::path> history_db;   // <user data>/history.db
  std::optional<std::filesystem::path> config_file;  // <user data>/config.json
  std::optional<std::filesystem::path> memory_file;  // <app data>/pelzan-memory.json
};
McpStorePaths mcp_store_paths();

// The answer to one message, or nothing (no text "method", no "id", a notification).
std::optional<nlohmann::json> handle_mcp_request(const nlohmann::json& message);

// The three entries that "tools/list" announces.
nlohmann::json mcp_tool_table();

// The payloads of the tools.
nlohmann::json query_recent_dictations(std::uint64_t limit, const std::optional<std::string>& search);
nlohmann::json query_memories(const std::optional<std::string>& kind);

}  // namespace pelzan::agent
