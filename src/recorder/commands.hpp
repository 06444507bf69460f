// The recorder's commands as the front end calls them (src/dispatch binds them to their rows).
// Each answers its value or an error text that begins "RECORDER_".
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "framework/window.hpp"

namespace pelzan::recorder {

// ---- summaries ---------------------------------------------------------------------------------

// Asks the user, in a confirm box owned by `window`, to send a transcript to `label`; true only
// when the confirm button was pressed (closing, cancelling or a lost answer are false).
bool confirm_summary_consent(const framework::Window& window, std::string_view lang, std::string_view label,
                             bool automatic);

// Summarises one recording after the user confirmed; null also when the user declined.
std::expected<void, std::string> recorder_summarize(const framework::Window& window, const std::string& id,
                                                    const std::string& lang);
// Switches automatic summaries on (after a confirm box) or off.
std::expected<void, std::string> recorder_set_auto_summary(const framework::Window& window, bool enabled,
                                                           const std::string& lang);

// ---- locks -------------------------------------------------------------------------------------

// Held by recorder_retry_transcript and recorder_delete for their whole run and by
// recorder_summarize from the confirmation until its run is started. Taken after the summary
// consent lock and before the store's own locking.
std::mutex& recorder_operation_lock();

}  // namespace pelzan::recorder
