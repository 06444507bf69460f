// The web processes WebKit started as children of this process.
#pragma once

#include <sys/types.h>

#include <vector>

namespace pelzan::framework::testing {

std::vector<pid_t> web_processes();

}  // namespace pelzan::framework::testing
