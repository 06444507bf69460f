// The tests' own connections to a private desktop. They look at windows of other processes,
// which may vanish between a listing and the next request (a program that is starting or
// ending maps and drops windows all the time). Xlib's default error handler ends the whole
// test process on such a BadWindow; connections opened here report it on standard error and
// the request simply fails, as the reading code already expects.
#pragma once

#include <string>

struct _XDisplay;

namespace pelzan::platform::testing {

// XOpenDisplay with the tolerant error handling above ("" is $DISPLAY). Errors of connections
// not opened here still go to the handler that was in place before.
_XDisplay* open_test_display(const std::string& name);
// XCloseDisplay for a connection of open_test_display.
void close_test_display(_XDisplay* dpy);

}  // namespace pelzan::platform::testing
