// Plugins: named extensions set up in registration order while the application is built.
// A page reaches a plugin's commands as "plugin:NAME|cmd" once the access check admitted the
// call; native code reaches a plugin through App::plugin<T>().
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelzan::framework {

class App;
class Invocation;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once on the loop thread during the build, before the application's setup routine.
  // An error fails the build.
  virtual std::expected<void, std::string> setup(const App& app);
  // `command` is the part after the bar. Answers whether the plugin took the call (it then
  // owns the answer); a call it does not take is answered "Command {name} not found".
  virtual bool invoke(std::string_view command, Invocation& invocation);
  // Runs once when the application ends (after the Exit run event), before states drop.
  virtual void shutdown() {}
};

// A plugin made of functions (a name, a command handler, a set-up hook).
struct PluginFunctions {
  std::string name;
  std::function<std::expected<void, std::string>(const App&)> setup;
  std::function<bool(std::string_view command, Invocation&)> invoke;
};
std::shared_ptr<Plugin> make_plugin(PluginFunctions functions);

}  // namespace pelzan::framework
