// File and message dialogs: open (files or a folder), save, message, ask and confirm.
// show() answers through a callback (on the loop thread); blocking_show() waits and must not
// be called on the loop thread. Pages: `plugin:dialog|open` {options}, `save` {options},
// `message` / `ask` / `confirm` {message, title?, kind?, okLabel?, cancelLabel?}.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/backend.hpp"
#include "framework/plugin.hpp"

namespace pelzan::framework {

class Dialogs : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  virtual void show(DialogRequest request, std::function<void(DialogAnswer)> done) = 0;
  virtual std::expected<DialogAnswer, std::string> blocking_show(DialogRequest request) = 0;
};

std::shared_ptr<Dialogs> dialogs();

}  // namespace pelzan::framework
