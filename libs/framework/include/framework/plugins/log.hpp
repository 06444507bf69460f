// The logging plugin: installs the application's log outputs while the application is built
// (the outputs themselves are the application's), and takes `plugin:log|log`
// {level, message} from pages that are granted it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/plugin.hpp"

namespace pelzan::framework {

struct LogPluginOptions {
  // Installs the outputs; an error fails the build.
  std::function<std::expected<void, std::string>()> install;
  // The log target of page records.
  std::string page_target = "webview";
};

std::shared_ptr<Plugin> log_plugin(LogPluginOptions options);

}  // namespace pelzan::framework
