// A keyboard on a Wayland seat for the tests: the wayland back end's virtual keyboard with the
// standard keymap, uploaded once, driven from standard input one line at a time:
//   down NAME | up NAME | tap NAME   (NAME as the key table names it: "RightCtrl", "Escape")
//   type WORD                         (its characters through the layout)
// Each line is answered "ok" or "error: …" once the compositor has the key. "ready" is printed
// when the keyboard is on the seat. Connects to $WAYLAND_DISPLAY.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/keys.hpp"
#include "wayland/parts.hpp"

int main() {
  using namespace pelzan::platform;
  auto conn = wayland::Connection::open("");
  if (!conn) {
    std::cout << "error: " << conn.error() << std::endl;
    return 1;
  }
  std::shared_ptr<wayland::Connection> shared = std::move(*conn);
  auto factory = wayland::make_virtual_keyboards(shared, "us");
  if (!factory) {
    std::cout << "error: " << factory.error() << std::endl;
    return 1;
  }
  auto keys = (*factory)->create();
  if (!keys) {
    std::cout << "error: " << keys.error() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string verb, name;
  while (std::cin >> verb >> name) {
    if (verb == "type") {
      auto r = (*keys)->type_text(name);
      std::cout << (r ? std::string("ok") : "error: " + r.error()) << std::endl;
      continue;
    }
    auto key = key_from_name(name);
    if (!key) {
      std::cout << "error: no key " << name << std::endl;
      continue;
    }
    std::expected<void, std::string> r;
    if (verb == "down") r = (*keys)->press(*key);
    else if (verb == "up") r = (*keys)->release(*key);
    else if (verb == "tap") r = (*keys)->click(*key);
    else r = std::unexpected("no verb " + verb);
    std::cout << (r ? std::string("ok") : "error: " + r.error()) << std::endl;
  }
  return 0;
}
