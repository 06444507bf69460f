// Binding command bodies to the rows of the command table, and the arms that run them.
//
//   registry.bind<"get_full_stats">(&history::get_full_stats);
//   registry.bind<"save_config">([](const framework::App&, AppServices& services, const nlohmann::json& config) {
//     return config::save_config_command(services, config);
//   });
//
// A body takes the row's values in the row's order: first the provided values
// (framework::App, framework::Window, a reference to the managed state), then the payload
// parameters, each as the C++ type of its table type:
//   text std::string · boolean bool · number double · integer std::uint64_t · count
//   std::uint32_t · signed integer std::int32_t · array of bytes std::vector<std::uint8_t> ·
//   array of T std::vector<T> · `Record` a type whose json::Record name is "Record" (or with a
//   codec of its own) · any JSON value, object, record or array may also be taken raw as
//   json::Node, nlohmann::json or nlohmann::ordered_json · optional ones as std::optional<…>.
// It answers nothing (void), a value, or std::expected of either with an error text. A value
// is written with the record toolkit (RawJson: JSON text already made); the row with the raw
// bytes answer returns std::vector<std::uint8_t>. A body that must wait without holding a
// worker returns Deferred<T> and answers through the function its `start` is given.
//
// Everything is checked when the binding compiles: the name is a row of commands.json marked
// wired, the number and types of the body's parameters fit the row. A row without a body
// answers "{name}: not available in this build".
//
// This header is heavy (nlohmann/json.hpp, the framework's App, the record toolkit): only the
// wiring files of src/dispatch include it.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/runtime.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/path_grants.hpp"
#include "dispatch/states.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/window.hpp"

namespace pelzan::dispatch {

// An answer already in JSON text form.
struct RawJson {
  std::string text;
};

// An answer given later, for a body that waits (a lock, a dialog) without holding a worker of
// the task pool: the body returns at once, and `start` is then called with the function that
// answers, once, from any thread. Dropping that function unanswered rejects the command with
// "Command {name} ended without an answer".
template <class T>
struct Deferred {
  std::function<void(std::function<void(std::expected<T, std::string>)>)> start;
};

// What every arm may reach besides its invocation.
struct ArmContext {
  std::shared_ptr<PathGrants> grants;
};

// A command name as a template argument.
template <std::size_t N>
struct CommandName {
  char text[N]{};
  consteval CommandName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

using ArmFn = void (*)(const std::shared_ptr<const ArmContext>& context, framework::Invocation& invocation,
                       const std::shared_ptr<const void>& body);
struct Arm {
  ArmFn run = nullptr;
  std::shared_ptr<const void> body;
};

// ---- type traits --------------------------------------------------------------------------------

template <class T>
struct optional_of : std::false_type {};
template <class T>
struct optional_of<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct vector_of : std::false_type {};
template <class T, class A>
struct vector_of<std::vector<T, A>> : std::true_type {
  using type = T;
};

template <class T>
struct shared_of : std::false_type {};
template <class T>
struct shared_of<std::shared_ptr<T>> : std::true_type {
  using type = T;
};

template <class T>
struct expected_of : std::false_type {
  using value_type = T;
};
template <class T>
struct expected_of<std::expected<T, std::string>> : std::true_type {
  using value_type = T;
};

template <class T>
struct deferred_of : std::false_type {};
template <class T>
struct deferred_of<Deferred<T>> : std::true_type {
  using type = T;
};

// The value a body answers: T of std::expected<T, …>, of Deferred<T>, or the result itself.
template <class R>
struct answer_value_of {
  using type = typename expected_of<R>::value_type;
};
template <class T>
struct answer_value_of<Deferred<T>> {
  using type = T;
};

template <class T>
inline constexpr bool is_raw_json_v =
    std::is_same_v<T, json::Node> || std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept HasCodec = requires(const json::Node& n) { json::Codec<T>::read(n); };

template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct callable<R (*)(A...) noexcept> : callable<R (*)(A...)> {};
template <class R, class C, class... A>
struct callable<R (C::*)(A...) const> : callable<R (*)(A...)> {};
template <class R, class C, class... A>
struct callable<R (C::*)(A...) const noexcept> : callable<R (*)(A...)> {};

// ---- what fits a row ----------------------------------------------------------------------------

template <class T>
consteval bool fits_value(table::ParamType type, table::ParamType element, std::string_view record) {
  using table::ParamType;
  if constexpr (is_raw_json_v<T>) {
    return type == ParamType::Any || type == ParamType::Object || type == ParamType::Record || type == ParamType::Array;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return type == ParamType::Text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return type == ParamType::Boolean;
  } else if constexpr (std::is_same_v<T, double>) {
    return type == ParamType::Number;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return type == ParamType::Integer;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return type == ParamType::Count;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return type == ParamType::SignedInteger;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return type == ParamType::Bytes;
  } else if constexpr (vector_of<T>::value) {
    return type == ParamType::Array && fits_value<typename vector_of<T>::type>(element, ParamType::None, record);
  } else if constexpr (json::HasRecord<T>) {
    return type == ParamType::Record && json::Record<T>::name == record;
  } else if constexpr (HasCodec<T>) {
    return type == ParamType::Record || type == ParamType::Object;
  } else {
    return false;
  }
}

template <class P>
consteval bool fits_param(const table::ParamSpec& spec) {
  using T = std::remove_cvref_t<P>;
  if (spec.optional) {
    if constexpr (optional_of<T>::value) {
      return fits_value<typename optional_of<T>::type>(spec.type, spec.element, spec.record);
    } else {
      return false;
    }
  }
  if constexpr (optional_of<T>::value) return false;
  else return fits_value<T>(spec.type, spec.element, spec.record);
}

template <class P, class S>
consteval bool is_state_param() {
  using T = std::remove_cvref_t<P>;
  if constexpr (shared_of<T>::value) return std::is_same_v<std::remove_cv_t<typename shared_of<T>::type>, S>;
  else return std::is_reference_v<P> && std::is_same_v<T, S>;
}

template <class P>
consteval bool fits_provided(const table::ProvidedSpec& spec) {
  using T = std::remove_cvref_t<P>;
  using table::StateKind;
  switch (spec.kind) {
    case table::ProvidedKind::App:
      return std::is_same_v<T, framework::App>;
    case table::ProvidedKind::Window:
      return std::is_same_v<T, framework::Window>;
    case table::ProvidedKind::Page:
      return std::is_same_v<T, framework::PageRef>;
    case table::ProvidedKind::State:
      switch (spec.state) {
        case StateKind::AppState:
          return is_state_param<P, AppState>();
        case StateKind::AppServices:
          return is_state_param<P, AppServices>();
        case StateKind::PerformanceState:
          return is_state_param<P, PerformanceState>();
        case StateKind::LlmPerformanceState:
          return is_state_param<P, LlmPerformanceState>();
        case StateKind::None:
          return false;
      }
  }
  return false;
}

template <std::size_t I, std::size_t K, class P>
consteval bool check_parameter() {
  constexpr const table::CommandSpec& spec = table::kCommands[I];
  constexpr std::size_t provided = spec.provided.size();
  if constexpr (K < provided) {
    static_assert(fits_provided<P>(spec.provided[K]),
                  "a provided value of the body does not fit its row in commands.json "
                  "(app: framework::App, window: framework::Window, state: a reference to the state)");
  } else {
    static_assert(fits_param<P>(spec.params[K - provided]),
                  "a payload parameter of the body does not fit its type in commands.json");
  }
  return true;
}

template <std::size_t I, class F>
consteval bool check_body() {
  constexpr const table::CommandSpec& spec = table::kCommands[I];
  using Args = typename callable<F>::args;
  static_assert(std::tuple_size_v<Args> == spec.provided.size() + spec.params.size(),
                "the body takes a different number of values than its row in commands.json declares");
  [[maybe_unused]] constexpr bool all = []<std::size_t... K>(std::index_sequence<K...>) {
    return (check_parameter<I, K, std::tuple_element_t<K, Args>>() && ...);
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  using Value = typename answer_value_of<typename callable<F>::result>::type;
  if constexpr (spec.bytes_answer)
    static_assert(std::is_same_v<Value, std::vector<std::uint8_t>>, "this row answers raw bytes: return the bytes");
  if constexpr (spec.issues_path)
    static_assert(std::is_same_v<Value, std::string>, "this row answers a path: return it as text");
  return true;
}

// ---- reading --------------------------------------------------------------------------------------

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The storage of one value while the body runs.
template <class P>
struct Storage {
  using type = std::remove_cvref_t<P>;
};
template <class P>
  requires(!shared_of<std::remove_cvref_t<P>>::value && std::is_reference_v<P> &&
           (std::is_same_v<std::remove_cvref_t<P>, AppState> || std::is_same_v<std::remove_cvref_t<P>, AppServices> ||
            std::is_same_v<std::remove_cvref_t<P>, PerformanceState> ||
            std::is_same_v<std::remove_cvref_t<P>, LlmPerformanceState>))
struct Storage<P> {
  using type = std::shared_ptr<std::remove_cvref_t<P>>;
};

bool member_type_fits(const nlohmann::ordered_json& m, table::ParamType type);
std::string raw_type_error(const nlohmann::ordered_json& m, table::ParamType type);

// One payload member converted to T, or the reader's text.
template <class T>
std::expected<T, std::string> convert_member(const nlohmann::ordered_json& m, table::ParamType type) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (m.is_string()) return m.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (m.is_boolean()) return m.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (m.is_number()) return m.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    if (m.is_number_unsigned()) {
      const auto v = m.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else if (m.is_number_integer()) {
      const auto v = m.get<std::int64_t>();
      if (v >= 0 ? static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                 : (std::is_signed_v<T> && v >= static_cast<std::int64_t>(std::numeric_limits<T>::min())))
        return static_cast<T>(v);
    }
  } else if constexpr (is_raw_json_v<T>) {
    if (!member_type_fits(m, type)) return std::unexpected(raw_type_error(m, type));
    if constexpr (std::is_same_v<T, nlohmann::ordered_json>) return m;
    else if constexpr (std::is_same_v<T, nlohmann::json>) return nlohmann::json(m);
    else return json::Node::from_nlohmann(m);
  }
  // Every other type, and every value the quick paths refused: the record toolkit reads it and
  // words the mismatch.
  if constexpr (!is_raw_json_v<T>) {
    auto r = json::Codec<T>::read(json::Node::from_nlohmann(m));
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
  }
}

template <class S>
std::expected<S, std::string> read_param(const framework::Invocation& inv, std::string_view command,
                                         const table::ParamSpec& spec) {
  if (inv.payload.is_bytes())
    return std::unexpected(invalid_args(
        spec.key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, spec.key)));
  const auto& payload = inv.payload.json();
  const nlohmann::ordered_json* member = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(spec.key);
    if (it != payload.end()) member = &*it;
  }
  if constexpr (optional_of<S>::value) {
    if (!member || member->is_null()) return S{};
    auto v = convert_member<typename optional_of<S>::type>(*member, spec.type);
    if (!v) return std::unexpected(invalid_args(spec.key, command, v.error()));
    return S(std::move(*v));
  } else {
    if (!member)
      return std::unexpected(
          invalid_args(spec.key, command, fmt::format("command {} missing required key {}", command, spec.key)));
    auto v = convert_member<S>(*member, spec.type);
    if (!v) return std::unexpected(invalid_args(spec.key, command, v.error()));
    return std::move(*v);
  }
}

std::expected<framework::Window, std::string> read_window(const framework::Invocation& inv);
std::string state_not_managed(std::string_view key, std::string_view command);

template <class S>
std::expected<S, std::string> read_provided(const framework::Invocation& inv, std::string_view command,
                                            const table::ProvidedSpec& spec) {
  if constexpr (std::is_same_v<S, framework::App>) {
    return inv.app();
  } else if constexpr (std::is_same_v<S, framework::Window>) {
    return read_window(inv);
  } else if constexpr (std::is_same_v<S, framework::PageRef>) {
    return inv.page();
  } else {
    using State = typename shared_of<S>::type;
    auto state = inv.app().template try_state<std::remove_cv_t<State>>();
    if (!state) return std::unexpected(state_not_managed(spec.key, command));
    return S(std::move(state));
  }
}

template <class P, class S>
decltype(auto) pass(S& stored) {
  using T = std::remove_cvref_t<P>;
  if constexpr (shared_of<S>::value && !shared_of<T>::value) return (*stored);
  else if constexpr (std::is_lvalue_reference_v<P>) return (stored);
  else return std::move(stored);
}

// ---- answering ----------------------------------------------------------------------------------

std::expected<std::string, std::string> dump_json(const nlohmann::ordered_json& value);
std::expected<std::string, std::string> dump_json(const nlohmann::json& value);
std::string write_node(const json::Node& value);

template <class T>
std::expected<std::string, std::string> answer_text(const T& value) {
  if constexpr (std::is_same_v<T, RawJson>) return value.text;
  else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) return dump_json(value);
  else if constexpr (std::is_same_v<T, json::Node>) return write_node(value);
  else return json::to_text(value);
}

template <std::size_t I, class V>
void answer_value([[maybe_unused]] const ArmContext& context, framework::Responder& responder, V&& value) {
  constexpr const table::CommandSpec& spec = table::kCommands[I];
  using T = std::remove_cvref_t<V>;
  if constexpr (spec.bytes_answer) {
    responder.resolve_bytes(std::forward<V>(value));
  } else {
    if constexpr (spec.issues_path) {
      if (context.grants) context.grants->grant_issued(std::filesystem::path(value));
    }
    auto text = answer_text<T>(value);
    if (text) responder.resolve_json(std::move(*text));
    else responder.reject_message(text.error());
  }
}

void check_paths(const ArmContext& context, const framework::Invocation& inv, const table::CommandSpec& spec,
                 std::string& error);
void answer_exception(framework::Responder& responder, std::string_view command, const std::exception* e);

template <std::size_t I, class F>
void complete(const ArmContext& context, framework::Invocation& inv, const F& body) {
  constexpr const table::CommandSpec& spec = table::kCommands[I];
  constexpr std::size_t provided = spec.provided.size();
  using Args = typename callable<F>::args;
  constexpr std::size_t count = std::tuple_size_v<Args>;
  try {
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      std::tuple<std::optional<typename Storage<std::tuple_element_t<K, Args>>::type>...> values;
      std::string error;
      // Declaration order; the first failure stops the reading.
      const bool read = ([&] {
        using S = typename Storage<std::tuple_element_t<K, Args>>::type;
        std::expected<S, std::string> v = [&] {
          if constexpr (K < provided) return read_provided<S>(inv, spec.name, spec.provided[K]);
          else return read_param<S>(inv, spec.name, spec.params[K - provided]);
        }();
        if (!v) {
          error = std::move(v.error());
          return false;
        }
        std::get<K>(values).emplace(std::move(*v));
        return true;
      }() && ...);
      if (!read) {
        inv.responder.reject_message(error);
        return;
      }
      if constexpr (!spec.paths.empty()) {
        check_paths(context, inv, spec, error);
        if (!error.empty()) {
          inv.responder.reject_message(error);
          return;
        }
      }
      using R = typename callable<F>::result;
      if constexpr (deferred_of<R>::value) {
        using T = typename deferred_of<R>::type;
        R later = std::invoke(body, pass<std::tuple_element_t<K, Args>>(*std::get<K>(values))...);
        auto responder = std::make_shared<framework::Responder>(std::move(inv.responder));
        auto ctx = std::make_shared<const ArmContext>(context);
        if (!later.start) {
          responder->reject_message(fmt::format("Command {} ended without an answer", spec.name));
          return;
        }
        later.start([responder, ctx](std::expected<T, std::string> r) {
          try {
            if (!r) responder->reject_message(r.error());
            else if constexpr (std::is_void_v<T>) responder->resolve_json("null");
            else answer_value<I>(*ctx, *responder, std::move(*r));
          } catch (const std::exception& e) {
            answer_exception(*responder, table::kCommands[I].name, &e);
          } catch (...) {
            answer_exception(*responder, table::kCommands[I].name, nullptr);
          }
        });
      } else if constexpr (std::is_void_v<R>) {
        std::invoke(body, pass<std::tuple_element_t<K, Args>>(*std::get<K>(values))...);
        inv.responder.resolve_json("null");
      } else {
        R result = std::invoke(body, pass<std::tuple_element_t<K, Args>>(*std::get<K>(values))...);
        if constexpr (expected_of<R>::value) {
          if (!result) {
            inv.responder.reject_message(result.error());
          } else if constexpr (std::is_void_v<typename expected_of<R>::value_type>) {
            inv.responder.resolve_json("null");
          } else {
            answer_value<I>(context, inv.responder, std::move(*result));
          }
        } else {
          answer_value<I>(context, inv.responder, std::move(result));
        }
      }
    }(std::make_index_sequence<count>{});
  } catch (const std::exception& e) {
    answer_exception(inv.responder, spec.name, &e);
  } catch (...) {
    answer_exception(inv.responder, spec.name, nullptr);
  }
}

template <std::size_t I, class F>
void run_arm(const std::shared_ptr<const ArmContext>& context, framework::Invocation& inv,
             const std::shared_ptr<const void>& body) {
  if constexpr (table::kCommands[I].async) {
    // The job owns the invocation from here; nothing is read before it runs. A body waits for
    // disk, processes, recognition or outside calls, so it runs on the blocking pool.
    auto task = std::make_shared<framework::Invocation>(std::move(inv));
    auto app = task->app();
    app.runtime().spawn_blocking(
        [context, task, body] { complete<I, F>(*context, *task, *static_cast<const F*>(body.get())); });
  } else {
    complete<I, F>(*context, inv, *static_cast<const F*>(body.get()));
  }
}

}  // namespace detail

class Registry {
 public:
  // `grants`: the record of page paths the dispatcher checks, which bodies that judge paths
  // themselves check against too; nothing: a fresh, empty one.
  explicit Registry(std::shared_ptr<PathGrants> grants = nullptr);
  const std::shared_ptr<PathGrants>& grants() const { return grants_; }

  // Binds the body of a row marked wired in commands.json.
  template <CommandName Name, class F>
  void bind(F body) {
    constexpr int index = table::find_command(Name.view());
    static_assert(index >= 0, "no command of this name in commands.json");
    static_assert(table::kCommands[index].wired,
                  "the command is not marked wired in commands.json: set \"wired\": true in its row");
    put<static_cast<std::size_t>(index)>(std::move(body));
  }

  // Binds a body to any row, wired or not: for tests that drive an arm with a body of their own.
  template <CommandName Name, class F>
  void bind_for_test(F body) {
    constexpr int index = table::find_command(Name.view());
    static_assert(index >= 0, "no command of this name in commands.json");
    put<static_cast<std::size_t>(index)>(std::move(body));
  }

  const std::array<detail::Arm, table::kCount>& arms() const { return arms_; }

 private:
  template <std::size_t I, class F>
  void put(F body) {
    static_assert(detail::check_body<I, F>());
    arms_[I] = detail::Arm{&detail::run_arm<I, F>, std::make_shared<const F>(std::move(body))};
  }

  std::array<detail::Arm, table::kCount> arms_{};
  std::shared_ptr<PathGrants> grants_;
};

// The wiring of each module's built bodies (wire_*.cpp), and all of them together.
void wire_config(Registry& registry);
void wire_settings(Registry& registry);
void wire_history(Registry& registry);
void wire_shell(Registry& registry);
void wire_dispatch_layer(Registry& registry);
void wire_models(Registry& registry);
void wire_delivery(Registry& registry);
void wire_review(Registry& registry);
void wire_panel(Registry& registry);
void wire_dictation(Registry& registry);
void wire_audio(Registry& registry);
void wire_cloud(Registry& registry);
void wire_recorder(Registry& registry);
void wire_connectors(Registry& registry);
void wire_twin(Registry& registry);
void wire_polish(Registry& registry);
void wire_memory(Registry& registry);
void wire_dictionary(Registry& registry);
void wire_agent(Registry& registry);
void wire_editing(Registry& registry);
void wire_updater(Registry& registry);
void wire_all(Registry& registry);

}  // namespace pelzan::dispatch
