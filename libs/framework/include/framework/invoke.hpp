// Command invocation: a page calls a command by name with a payload and gets exactly one
// answer. Plugin commands ("plugin:NAME|cmd") go to their plugin after the access check;
// every other name goes to the one invoke handler the application installs (the dispatcher).
// When no handler takes a name the framework answers "Command {name} not found"; a plugin
// command refused by the access lists is answered "Command {name} not allowed by ACL".
//
// The invoke handler runs on the loop thread. A synchronous command answers before it
// returns; an asynchronous one moves the Invocation (or just its Responder) into a task and
// answers from there. The Responder answers once: later answers are ignored, and a Responder
// dropped without answering rejects with "Command {name} ended without an answer".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/access.hpp"
#include "framework/window.hpp"

namespace pelzan::framework {

class App;
class Window;
namespace detail {
class AppCore;
}

// The payload of an invocation: a JSON value (for the pages always an object of arguments;
// an absent argument object is an empty object) or a block of raw bytes. Cheap to copy.
class Payload {
 public:
  Payload();  // {}
  static std::expected<Payload, std::string> from_json_text(std::string_view text);
  static Payload from_json(const nlohmann::ordered_json& value);
  static Payload from_json(const nlohmann::json& value);
  static Payload from_bytes(std::vector<std::uint8_t> bytes);

  bool is_bytes() const;
  // The JSON as received ("" for bytes). Readers that must see repeated keys parse this.
  std::string_view json_text() const;
  // The parsed value, members in the order of the text (null for bytes).
  const nlohmann::ordered_json& json() const;
  std::span<const std::uint8_t> bytes() const;

  struct Impl;

 private:
  explicit Payload(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// One answer: success or failure, with JSON text or (success only, by convention) raw bytes.
struct Answer {
  bool ok = false;
  std::variant<std::string, std::vector<std::uint8_t>> body;  // JSON text or bytes
  bool is_bytes() const { return body.index() == 1; }
  const std::string& json() const;  // "" for bytes
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Each answers true when this was the answer, false when one was given before.
  bool resolve(const nlohmann::ordered_json& value);
  bool resolve(const nlohmann::json& value);
  bool resolve_json(std::string json_text);
  bool resolve_bytes(std::vector<std::uint8_t> bytes);
  bool reject(const nlohmann::ordered_json& value);
  bool reject(const nlohmann::json& value);
  bool reject_json(std::string json_text);
  // Rejects with the message as a JSON string.
  bool reject_message(std::string_view message);
  bool answer(Answer answer);

  // True while an answer can still be given.
  bool pending() const;
  explicit operator bool() const { return pending(); }
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Invocation {
 public:
  std::string command;          // the full name as the page sent it
  Payload payload;
  std::string window_label;     // the window of the sending webview, never from the message
  std::string webview_label;
  // The document of the sending webview when it sent the call (0: no document, as for calls
  // that tests or the native side make).
  std::uint64_t page_serial = 0;
  Origin origin;
  AccessGrants access;          // plugin commands: what the access check admitted
  Responder responder;

  App app() const;
  // The calling window; nothing when it is gone.
  std::optional<Window> window() const;
  // The calling page (window label and document serial).
  PageRef page() const;

  // Built by the framework (and by tests that drive a handler directly).
  Invocation(App app, std::string command, Payload payload, std::string window_label, Responder responder);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  ~Invocation();

 private:
  std::shared_ptr<detail::AppCore> core_;  // keeps the application alive while the call is pending
};

// Answers whether the handler took the invocation. When it answers false the framework
// answers "Command {name} not found" through the responder left in the invocation.
using InvokeHandler = std::function<bool(Invocation& invocation)>;

// "plugin:NAME|cmd" split into NAME and cmd; nothing for other names.
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

}  // namespace pelzan::framework
