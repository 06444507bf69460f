// Watching pages subscribe: a notice for the user can wait until a page is there to hear it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/event.hpp"

namespace pelzan::framework {

class App;

// Tells `handler` each time a page starts listening to `event` (a page that loads registers its
// listeners anew). The handler's event has that name and the payload {"window": label}; it runs
// on the event-delivery thread. Dropping the handle ends the watch.
[[nodiscard]] std::expected<EventListener, std::string> watch_page_listens(const App& app, std::string_view event,
                                                                           EventHandler handler);

}  // namespace pelzan::framework
