// Test switches: environment variables read by this library on every call, so that the
// program's error paths can be exercised against a real library.
//
//   TRANSCRIBE_STUB_VERSION=<text>   transcribe_version answers <text>
//   TRANSCRIBE_STUB_FAIL=<call>=<status>[,<call>=<status>...]
//                                    the named calls answer <status> (1 .. 18); calls:
//                                    init_backends, get_device, model_load, session_init,
//                                    run, stream_begin, stream_feed, stream_finalize.
//                                    A run or finalize made to answer 13 or 18 still
//                                    decodes, so its partial result can be read.
//   TRANSCRIBE_STUB_NO_DEVICES=1     no compute device is reported (model loads then
//                                    answer 8)
//   TRANSCRIBE_STUB_RESEARCH_WAITS=1 a partial run whose utterance's start is being searched
//                                    again waits until that search has caught up, and goes
//                                    on with it (as on a machine that searched it at once),
//                                    and a search again taken or dropped has given its
//                                    decoders back before the run goes on: the text then
//                                    does not turn on the machine's speed
//   TRANSCRIBE_STUB_END_DELAY_MS=<n> a run that ends an utterance, and a stream's finalize, take
//                                    n ms longer (at most 60,000) before they answer: a slow
//                                    machine's final recognition, for the tests of what
//                                    happens while it runs
//   TRANSCRIBE_WHOLE_PASS=1          a run that ends an utterance searches all its audio in
//                                    one pass normalised with its own means alone, whatever
//                                    partial runs searched of it before, as runs did before
//                                    they were searched as they grew (the reference of the
//                                    recognition bench and of the whole-program bench)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transcribe.h"

namespace transcribe_impl {

std::optional<std::string> stub_version();
// The status the switch sets for `call`, or nothing.
std::optional<transcribe_status> stub_failure(std::string_view call);
bool stub_no_devices();
bool whole_pass_switch();
bool research_waits_switch();
// The switch's delay in milliseconds; 0 when unset or not a number.
unsigned end_delay_ms();

}  // namespace transcribe_impl
