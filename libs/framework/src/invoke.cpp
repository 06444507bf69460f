#include "framework/invoke.hpp"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "core/json/nesting.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "log.hpp"

namespace pelzan::framework {

struct Payload::Impl {
  bool bytes_payload = false;
  std::string text;
  nlohmann::ordered_json value;
  std::vector<std::uint8_t> bytes;
};

namespace {
const std::shared_ptr<const Payload::Impl>& empty_object() {
  static const auto empty = [] {
    auto i = std::make_shared<Payload::Impl>();
    i->text = "{}";
    i->value = nlohmann::ordered_json::object();
    return std::shared_ptr<const Payload::Impl>(std::move(i));
  }();
  return empty;
}
}  // namespace

Payload::Payload() : impl_(empty_object()) {}

std::expected<Payload, std::string> Payload::from_json_text(std::string_view text) {
  if (!json::nesting_within(text))
    return std::unexpected(fmt::format("invalid JSON payload: nested deeper than {} levels", json::kMaxNesting));
  auto i = std::make_shared<Impl>();
  try {
    i->value = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("invalid JSON payload: {}", e.what()));
  }
  i->text = std::string(text);
  return Payload(std::move(i));
}

Payload Payload::from_json(const nlohmann::ordered_json& value) {
  auto i = std::make_shared<Impl>();
  i->value = value;
  i->text = value.dump();
  return Payload(std::move(i));
}

Payload Payload::from_json(const nlohmann::json& value) {
  auto i = std::make_shared<Impl>();
  i->text = value.dump();
  i->value = nlohmann::ordered_json::parse(i->text);
  return Payload(std::move(i));
}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
  auto i = std::make_shared<Impl>();
  i->bytes_payload = true;
  i->bytes = std::move(bytes);
  return Payload(std::move(i));
}

bool Payload::is_bytes() const { return impl_->bytes_payload; }
std::string_view Payload::json_text() const { return impl_->text; }
const nlohmann::ordered_json& Payload::json() const { return impl_->value; }
std::span<const std::uint8_t> Payload::bytes() const { return impl_->bytes; }

const std::string& Answer::json() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&body)) return *s;
  return empty;
}

// ---------------------------------------------------------------------------------------------

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};
};

namespace {

// JSON text of an answer. Bytes that are not UTF-8 (a file name, a message quoting the input)
// become U+FFFD instead of throwing: an answer is given in every case, also from the
// destructor and the move assignment, which must not throw.
template <class J>
std::string answer_text(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (pending()) reject_message(fmt::format("Command {} ended without an answer", state_->command));
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) {
    detail::log().warn("[framework] command {} ended without an answer", state_->command);
    reject_message(fmt::format("Command {} ended without an answer", state_->command));
  }
}

bool Responder::answer(Answer a) {
  if (!state_ || state_->answered.exchange(true)) return false;
  auto sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) {
    try {
      sink(std::move(a));
    } catch (const std::exception& e) {
      detail::log().error("[framework] answer of {} could not be delivered: {}", state_->command, e.what());
    }
  }
  return true;
}

bool Responder::resolve(const nlohmann::ordered_json& value) { return resolve_json(answer_text(value)); }
bool Responder::resolve(const nlohmann::json& value) { return resolve_json(answer_text(value)); }
bool Responder::resolve_json(std::string text) { return answer(Answer{true, std::move(text)}); }
bool Responder::resolve_bytes(std::vector<std::uint8_t> bytes) { return answer(Answer{true, std::move(bytes)}); }
bool Responder::reject(const nlohmann::ordered_json& value) { return reject_json(answer_text(value)); }
bool Responder::reject(const nlohmann::json& value) { return reject_json(answer_text(value)); }
bool Responder::reject_json(std::string text) { return answer(Answer{false, std::move(text)}); }
bool Responder::reject_message(std::string_view message) {
  return reject_json(answer_text(nlohmann::json(std::string(message))));
}

bool Responder::pending() const { return state_ && !state_->answered.load(); }

const std::string& Responder::command() const {
  static const std::string empty;
  return state_ ? state_->command : empty;
}

// ---------------------------------------------------------------------------------------------

Invocation::Invocation(App app, std::string command_name, Payload payload_value, std::string window,
                       Responder responder_value)
    : command(std::move(command_name)),
      payload(std::move(payload_value)),
      window_label(window),
      webview_label(std::move(window)),
      responder(std::move(responder_value)),
      core_(app.core()) {}
Invocation::Invocation(Invocation&&) noexcept = default;
Invocation& Invocation::operator=(Invocation&&) noexcept = default;
Invocation::~Invocation() = default;

App Invocation::app() const { return App(core_); }

std::optional<Window> Invocation::window() const { return app().get_window(window_label); }

PageRef Invocation::page() const { return PageRef{window_label, page_serial}; }

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  const auto rest = name.substr(prefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace pelzan::framework
