// An inflater for Deflate64 ("enhanced deflate", ZIP method 9): the deflate format with a
// 64 KiB window, length code 285 meaning a base of 3 plus 16 extra bits, and the distance
// codes 30 and 31 (bases 32769 and 49153, 14 extra bits). Input is pulled and output pushed in
// pieces, so a member of any size is decoded with a fixed amount of memory.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelzan::models {

// Reads up to `capacity` bytes into `buffer`; 0 at the end of the input, an error text on failure.
using InflateSource = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)>;
// Takes a piece of output; an error text stops the decoding.
using InflateSink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Decodes one Deflate64 stream up to its final block. Errors: a damaged stream, input that
// ends early, or the source's and sink's own errors.
std::expected<void, std::string> inflate64(const InflateSource& source, const InflateSink& sink);

}  // namespace pelzan::models
