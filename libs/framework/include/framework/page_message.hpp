// The text a page's bridge and the native side hand each other. A call goes out as the JSON
// text of {page, id, …} (the page's token first, then the call's number, then what it asks);
// what goes back is JSON text too. Both are read and written here, apart from the web engine, so
// that every call can be answered whatever its text holds and every answer reaches the page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelzan::framework {

// A page's message: its JSON, the page's token and the call's number, and why it cannot be run,
// if it cannot ("invalid bridge message: …"; then `message` holds what could be read, if any).
struct BridgeCall {
  nlohmann::ordered_json message;
  std::string page;
  double id = 0;
  std::string refused;
};

// Reads a page's message. A message that cannot be read (not UTF-8 text, an unpaired UTF-16
// surrogate, nested deeper than the limit, not JSON) is still answered: its token and number are
// read from the front of the text, before whatever stops the reader, and `refused` says why.
// Nothing when the text names no page and call an answer could reach.
std::optional<BridgeCall> read_page_call(std::string_view text);

// Where the first unpaired UTF-16 surrogate escape (\uD800-\uDFFF without its other half) inside
// a string of the JSON text `text` begins, at `from` or after: the offset of its backslash.
std::optional<std::size_t> unpaired_surrogate_at(std::string_view text, std::size_t from = 0);
// The four hex digits of the first one, or nothing.
std::optional<std::string> unpaired_surrogate_escape(std::string_view text);

// JSON text for a page: as it is when it is UTF-8, else with every UTF-16 surrogate encoded on
// its own (the three bytes ED A0..BF 80..BF, which a text cut in the middle of a character
// between a page and a store may hold) written as the escape \uXXXX, so that the page reads the
// string as it was. Nothing when other bytes are still not UTF-8.
std::optional<std::string> page_json_text(std::string text);

// `text` with its surrogates encoded on their own escaped (as page_json_text), when it is JSON but
// for unpaired surrogates (which JSON's grammar admits and strict readers refuse); else nothing.
std::optional<std::string> json_but_for_lone_surrogates(std::string_view text);

}  // namespace pelzan::framework
