// The shapes of the command table's rows. The rows themselves are generated from
// src/dispatch/commands.json into "dispatch/command_table.hpp" (table::kCommands,
// table::find_command).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pelzan::dispatch::table {

// How a payload member is read.
enum class ParamType : std::uint8_t {
  None,           // (element type of a parameter that is not an array)
  Text,           // a JSON string
  Boolean,        // true or false
  Number,         // any JSON number, as a 64-bit float
  Integer,        // a JSON integer 0 … 2^64 - 1
  Count,          // a JSON integer 0 … 2^32 - 1
  SignedInteger,  // a JSON integer -2^31 … 2^31 - 1
  Any,            // any JSON value, taken as it is
  Object,         // a JSON object whose members the body reads
  Bytes,          // a JSON array of integers 0 … 255
  Record,         // a named record (`record`)
  Array,          // a JSON array of `element` (a record when `element` is Record)
};

struct ParamSpec {
  std::string_view key;
  ParamType type = ParamType::Text;
  bool optional = false;
  ParamType element = ParamType::None;
  std::string_view record;  // the record's name for Record (and arrays of records)
};

enum class ProvidedKind : std::uint8_t { App, Window, Page, State };
enum class StateKind : std::uint8_t { None, AppState, AppServices, PerformanceState, LlmPerformanceState };

// A value the framework fills in: never read from the payload.
struct ProvidedSpec {
  ProvidedKind kind = ProvidedKind::App;
  StateKind state = StateKind::None;
  std::string_view key;
};

// What a command does with a path it is sent, and which paths it accepts.
enum class PathAccess : std::uint8_t { Read, Write, Delete, Name };
enum class PathAllow : std::uint8_t {
  Chosen,       // picked by the user in a file dialog of this session
  Own,          // under the program's own folders, or a file the program handed out
  ChosenOrOwn,  // either
  Body,         // the body restricts the path itself
  Any,          // only a name: no file is touched
};

struct PathRule {
  std::string_view arg;  // a parameter key, or "key.member" for a member of a record argument
  PathAccess access = PathAccess::Read;
  PathAllow allow = PathAllow::Chosen;
};

struct CommandSpec {
  std::string_view name;
  bool async = false;
  std::string_view module;
  std::span<const ProvidedSpec> provided;  // read first, in this order
  std::span<const ParamSpec> params;       // then these, in this order
  std::span<const PathRule> paths;
  bool bytes_answer = false;  // the success answer is raw bytes, not JSON
  bool issues_path = false;   // the answered text names a file the program made
  bool wired = false;         // a body is bound; otherwise "{name}: not available in this build"
  std::string_view answer;    // what a success carries, as the table describes it
};

}  // namespace pelzan::dispatch::table
