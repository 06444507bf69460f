// Routing of page messages and the framework's own modules: event, resources, app, window.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "core.hpp"
#include "log.hpp"

namespace pelzan::framework::detail {

namespace {

using ojson = nlohmann::ordered_json;

ojson size_json(PhysicalSize s) { return ojson{{"width", s.width}, {"height", s.height}}; }
ojson position_json(PhysicalPosition p) { return ojson{{"x", p.x}, {"y", p.y}}; }

ojson monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  ojson j;
  j["name"] = m->name;
  j["position"] = position_json(m->area.position);
  j["size"] = size_json(m->area.size);
  j["workArea"] = ojson{{"position", position_json(m->work_area.position)}, {"size", size_json(m->work_area.size)}};
  j["scaleFactor"] = m->scale_factor;
  return j;
}

// {"type":"Logical"|"Physical","width":w,"height":h}
std::expected<Size, std::string> size_from(const ojson& v) {
  if (!v.is_object() || !v.contains("width") || !v.contains("height") || !v["width"].is_number() ||
      !v["height"].is_number())
    return std::unexpected(std::string("expected {\"type\", \"width\", \"height\"}"));
  const std::string type = v.value("type", std::string("Logical"));
  const double w = v["width"].get<double>(), h = v["height"].get<double>();
  if (w < 0 || h < 0) return std::unexpected(std::string("a size must not be negative"));
  if (type == "Logical") return Size{LogicalSize{w, h}};
  if (type == "Physical") return Size{PhysicalSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Logical` or `Physical`", type));
}

std::expected<Position, std::string> position_from(const ojson& v) {
  if (!v.is_object() || !v.contains("x") || !v.contains("y") || !v["x"].is_number() || !v["y"].is_number())
    return std::unexpected(std::string("expected {\"type\", \"x\", \"y\"}"));
  const std::string type = v.value("type", std::string("Logical"));
  const double x = v["x"].get<double>(), y = v["y"].get<double>();
  if (type == "Logical") return Position{LogicalPosition{x, y}};
  if (type == "Physical") return Position{PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}};
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Logical` or `Physical`", type));
}

template <class T>
void answer_result(Invocation& inv, const std::expected<T, std::string>& r) {
  if (!r) {
    inv.responder.reject_message(r.error());
    return;
  }
  if constexpr (std::is_same_v<T, void>) {
    inv.responder.resolve_json("null");
  } else if constexpr (std::is_same_v<T, PhysicalSize>) {
    inv.responder.resolve(size_json(*r));
  } else if constexpr (std::is_same_v<T, PhysicalPosition>) {
    inv.responder.resolve(position_json(*r));
  } else if constexpr (std::is_same_v<T, std::optional<Monitor>>) {
    inv.responder.resolve(monitor_json(*r));
  } else {
    inv.responder.resolve(ojson(*r));
  }
}

}  // namespace

void AppCore::page_message(PageMessage message) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  auto reply = std::move(message.reply);
  Responder responder(message.command, [weak, reply](Answer answer) {
    auto self = weak.lock();
    if (!self || !reply) return;
    if (self->on_loop_thread()) {
      reply(std::move(answer));
      return;
    }
    self->post([reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  });
  Invocation invocation(App(shared_from_this()), message.command, std::move(message.payload), message.window_label,
                        std::move(responder));
  invocation.webview_label = std::move(message.webview_label);
  invocation.page_serial = current_page(invocation.window_label);
  invocation.origin = std::move(message.origin);
  route(invocation);
}

void AppCore::route(Invocation& inv) {
  const std::string name = inv.command;
  const auto not_found = [&] {
    if (inv.responder) inv.responder.reject_message(fmt::format("Command {} not found", name));
  };
  try {
    if (!name.starts_with("plugin:")) {
      const bool taken = invoke_handler && invoke_handler(inv);
      if (!taken) not_found();
      return;
    }
    const AccessRequest request{name, inv.window_label, inv.webview_label, &inv.origin};
    auto grants = context.access(request);
    if (!grants) {
      log().debug("[framework] {} refused for window {}: {}", name, inv.window_label, grants.error());
      inv.responder.reject_message(fmt::format("Command {} not allowed by ACL", name));
      return;
    }
    inv.access = std::move(*grants);
    const auto split = split_plugin_command(name);
    if (!split) return not_found();
    bool handled = false;
    bool taken = core_module(split->plugin, split->command, inv, handled);
    if (!handled) {
      for (auto& p : plugins()) {
        if (p->name() == split->plugin) {
          taken = p->invoke(split->command, inv);
          break;
        }
      }
    }
    if (!taken) not_found();
  } catch (const std::exception& e) {
    log().error("[framework] command {} failed: {}", name, e.what());
    if (inv.responder) inv.responder.reject_message(fmt::format("Command {} failed: {}", name, e.what()));
  }
}

bool AppCore::core_module(std::string_view module, std::string_view cmd, Invocation& inv, bool& handled) {
  Args args(inv, cmd);
  auto& r = inv.responder;
  const auto fail = [&](const std::string& error) {
    r.reject_message(error);
    return true;
  };

  if (module == "event") {
    handled = true;
    if (cmd == "listen") {
      auto event = args.string("event");
      if (!event) return fail(event.error());
      if (!is_valid_event_name(*event)) return fail(args.fail("event", fmt::format("invalid event name `{}`", *event)));
      EventTarget target;
      auto t = args.member("target");
      if (!t) return fail(t.error());
      if (*t) {
        auto parsed = event_target_from_json(**t);
        if (!parsed) return fail(args.fail("target", parsed.error()));
        target = std::move(*parsed);
      }
      auto handler = args.u32("handler");
      if (!handler) return fail(handler.error());
      const EventId id = bus_->add_page(*event, std::move(target), inv.window_label, *handler);
      r.resolve_json(std::to_string(id));
      return true;
    }
    if (cmd == "unlisten") {
      auto event = args.string("event");
      if (!event) return fail(event.error());
      auto id = args.u32("eventId");
      if (!id) return fail(id.error());
      bus_->remove_page(inv.window_label, *id);
      r.resolve_json("null");
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      EventTarget target;
      if (cmd == "emit_to") {
        auto t = args.required("target");
        if (!t) return fail(t.error());
        auto parsed = event_target_from_json(**t);
        if (!parsed) return fail(args.fail("target", parsed.error()));
        target = std::move(*parsed);
      }
      auto event = args.string("event");
      if (!event) return fail(event.error());
      auto payload = args.member("payload");
      if (!payload) return fail(payload.error());
      auto done = emit(target, *event, *payload ? (*payload)->dump() : std::string("null"), inv.window_label);
      if (!done) return fail(args.fail("event", done.error()));
      r.resolve_json("null");
      return true;
    }
    return false;
  }

  if (module == "resources") {
    handled = true;
    if (cmd != "close") return false;
    auto rid = args.u32("rid");
    if (!rid) return fail(rid.error());
    auto entry = find_window(inv.window_label);
    if (!entry) return fail(kWindowGone);
    answer_result(inv, entry->resources->close(*rid));
    return true;
  }

  if (module == "app") {
    handled = true;
    if (cmd == "version") return r.resolve(ojson(context.version)), true;
    if (cmd == "name") return r.resolve(ojson(context.product_name)), true;
    if (cmd == "identifier") return r.resolve(ojson(context.identifier)), true;
    return false;
  }

  if (module != "window") return false;
  handled = true;
  auto label = args.opt_string("label");
  if (!label) return fail(label.error());
  if (cmd == "get_all_windows") {
    ojson labels = ojson::array();
    for (auto& e : window_entries()) labels.push_back(e->label);
    r.resolve(labels);
    return true;
  }
  if (cmd == "primary_monitor" || cmd == "available_monitors") {
    auto list = monitors();
    if (cmd == "available_monitors") {
      ojson all = ojson::array();
      for (auto& m : list) all.push_back(monitor_json(m));
      r.resolve(all);
    } else {
      std::optional<Monitor> primary;
      for (auto& m : list)
        if (m.primary) primary = m;
      r.resolve(monitor_json(primary));
    }
    return true;
  }
  auto entry = find_window(label->value_or(inv.window_label));
  if (!entry || entry->destroyed.load()) return fail(kWindowGone);
  const Window w(entry);
  const auto bool_value = [&]() { return args.boolean("value"); };

  if (cmd == "show") return answer_result(inv, w.show()), true;
  if (cmd == "hide") return answer_result(inv, w.hide()), true;
  if (cmd == "close") return answer_result(inv, w.close()), true;
  if (cmd == "destroy") return answer_result(inv, w.destroy()), true;
  if (cmd == "set_focus") return answer_result(inv, w.set_focus()), true;
  if (cmd == "minimize") return answer_result(inv, w.minimize()), true;
  if (cmd == "unminimize") return answer_result(inv, w.unminimize()), true;
  if (cmd == "maximize") return answer_result(inv, w.maximize()), true;
  if (cmd == "unmaximize") return answer_result(inv, w.unmaximize()), true;
  if (cmd == "center") return answer_result(inv, w.center()), true;
  if (cmd == "start_dragging") return answer_result(inv, w.start_dragging()), true;
  if (cmd == "is_visible") return answer_result(inv, w.is_visible()), true;
  if (cmd == "is_focused") return answer_result(inv, w.is_focused()), true;
  if (cmd == "is_minimized") return answer_result(inv, w.is_minimized()), true;
  if (cmd == "is_maximized") return answer_result(inv, w.is_maximized()), true;
  if (cmd == "is_fullscreen") return answer_result(inv, w.is_fullscreen()), true;
  if (cmd == "is_decorated") return answer_result(inv, w.is_decorated()), true;
  if (cmd == "is_resizable") return answer_result(inv, w.is_resizable()), true;
  if (cmd == "is_always_on_top") return answer_result(inv, w.is_always_on_top()), true;
  if (cmd == "title") return answer_result(inv, w.title()), true;
  if (cmd == "inner_size") return answer_result(inv, w.inner_size()), true;
  if (cmd == "outer_size") return answer_result(inv, w.outer_size()), true;
  if (cmd == "inner_position") return answer_result(inv, w.inner_position()), true;
  if (cmd == "outer_position") return answer_result(inv, w.outer_position()), true;
  if (cmd == "scale_factor") return answer_result(inv, w.scale_factor()), true;
  if (cmd == "current_monitor") return answer_result(inv, w.current_monitor()), true;

  using Setter = WindowResult<void> (Window::*)(bool) const;
  const std::pair<std::string_view, Setter> bool_setters[] = {
      {"set_focusable", &Window::set_focusable},
      {"set_always_on_top", &Window::set_always_on_top},
      {"set_fullscreen", &Window::set_fullscreen},
      {"set_resizable", &Window::set_resizable},
      {"set_decorations", &Window::set_decorations},
      {"set_skip_taskbar", &Window::set_skip_taskbar},
      {"set_ignore_cursor_events", &Window::set_ignore_cursor_events},
  };
  for (const auto& [n, setter] : bool_setters) {
    if (cmd != n) continue;
    auto v = bool_value();
    if (!v) return fail(v.error());
    answer_result(inv, (w.*setter)(*v));
    return true;
  }
  if (cmd == "set_title") {
    auto v = args.string("value");
    if (!v) return fail(v.error());
    return answer_result(inv, w.set_title(*v)), true;
  }
  if (cmd == "set_size" || cmd == "set_min_size") {
    auto v = cmd == "set_size" ? args.required("value") : args.member("value");
    if (!v) return fail(v.error());
    if (!*v) return answer_result(inv, w.set_min_size(std::nullopt)), true;
    auto size = size_from(**v);
    if (!size) return fail(args.fail("value", size.error()));
    return answer_result(inv, cmd == "set_size" ? w.set_size(*size) : w.set_min_size(*size)), true;
  }
  if (cmd == "set_position") {
    auto v = args.required("value");
    if (!v) return fail(v.error());
    auto pos = position_from(**v);
    if (!pos) return fail(args.fail("value", pos.error()));
    return answer_result(inv, w.set_position(*pos)), true;
  }
  return false;
}

}  // namespace pelzan::framework::detail
