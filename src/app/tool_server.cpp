#include "app/tool_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <istream>
#include <iostream>
#include <ostream>
#include <vector>

#include "core/json/nesting.hpp"

namespace pelzan::app {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Trims ASCII white space and the Unicode spaces that can appear in UTF-8 input.
std::string_view trim(std::string_view s) {
    auto is_ws_prefix = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        auto c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        static constexpr std::string_view kMulti[] = {
            "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
            "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
            "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
            "\xE3\x80\x80"};
        for (auto m : kMulti)
            if (t.starts_with(m)) return m.size();
        return 0;
    };
    auto is_ws_suffix = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        auto c = static_cast<unsigned char>(t.back());
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        static constexpr std::string_view kMulti[] = {
            "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
            "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
            "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
            "\xE3\x80\x80"};
        for (auto m : kMulti)
            if (t.ends_with(m)) return m.size();
        return 0;
    };
    while (std::size_t n = is_ws_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = is_ws_suffix(s)) s.remove_suffix(n);
    return s;
}

std::string over_limit(std::string_view what) {
    return std::string(what) + " length exceeds the limit of " + std::to_string(kMaxMcpBodyBytes) + " bytes";
}

// Reads one line including its "\n"; an empty result means end of input. A line longer than the
// body limit is refused as soon as it passes the limit, so it is never held whole.
std::expected<std::string, std::string> read_line(std::istream& in) {
    using Traits = std::istream::traits_type;
    std::string line;
    std::streambuf* buffer = in.rdbuf();
    try {
        for (;;) {
            const Traits::int_type c = buffer->sbumpc();
            if (Traits::eq_int_type(c, Traits::eof())) break;
            line.push_back(Traits::to_char_type(c));
            if (line.back() == '\n') break;
            if (line.size() > kMaxMcpBodyBytes) return std::unexpected(over_limit("line"));
        }
    } catch (const std::exception&) {
        return std::unexpected(std::string("failed to read from standard input"));
    }
    if (!valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

std::expected<std::uint64_t, std::string> parse_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    for (char c : text)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range || p != text.data() + text.size())
        return std::unexpected(std::string("number too large to fit in target type"));
    if (v > kMaxMcpBodyBytes) return std::unexpected(over_limit("body"));
    return v;
}

// The body announced by a "Content-Length:" header, read in pieces: memory grows with the bytes
// that really arrive, not with the length the header announces.
std::expected<std::string, std::string> read_body(std::istream& in, std::uint64_t length) {
    constexpr std::uint64_t kPiece = 64 * 1024;
    std::string body;
    while (body.size() < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - body.size()));
        const std::size_t at = body.size();
        body.resize(at + want);
        in.read(body.data() + at, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        body.resize(at + got);
        if (got < want) return std::unexpected(std::string("failed to fill whole buffer"));
    }
    return body;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto v = json::parse_outside_or_discarded(text);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::expected<void, std::string> write_out(std::ostream& out, std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return std::unexpected(std::string("failed to write to standard output"));
    return {};
}

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::expected<void, std::string> run_mcp_stdio_server(std::istream& in, std::ostream& out,
                                                      McpRequestHandler& handler) {
    static constexpr std::string_view kUpper = "Content-Length:";
    static constexpr std::string_view kLower = "content-length:";
    for (;;) {
        auto line = read_line(in);
        if (!line) return std::unexpected(line.error());
        if (line->empty()) return {};
        std::string_view trimmed = trim(*line);
        if (trimmed.empty()) continue;

        if (trimmed.size() >= kUpper.size() && (trimmed.starts_with(kUpper) || trimmed.starts_with(kLower))) {
            auto length = parse_length(trim(trimmed.substr(kUpper.size())));
            if (!length) return std::unexpected("invalid Content-Length: " + length.error());
            for (;;) {
                auto header = read_line(in);
                if (!header) return std::unexpected(header.error());
                if (header->empty() || trim(*header).empty()) break;
            }
            auto body = read_body(in, *length);
            if (!body) return std::unexpected(body.error());
            auto value = parse_json(*body);
            if (!value) continue;
            if (auto answer = handler.handle_mcp_request(*value)) {
                std::string text = dump(*answer);
                auto w = write_out(out, "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
                if (!w) return w;
            }
            continue;
        }

        auto value = parse_json(trimmed);
        if (!value) continue;
        if (auto answer = handler.handle_mcp_request(*value)) {
            auto w = write_out(out, dump(*answer) + "\n");
            if (!w) return w;
        }
    }
}

int run_mcp_mode(std::istream& in, std::ostream& out, std::ostream& err, McpRequestHandler& handler) {
    auto result = run_mcp_stdio_server(in, out, handler);
    if (result) return 0;
    err << "pelzan mcp error: " << result.error() << "\n";
    err.flush();
    return 1;
}

int run_mcp_mode(McpRequestHandler& handler) {
    std::ios::sync_with_stdio(false);
    return run_mcp_mode(std::cin, std::cout, std::cerr, handler);
}

}  // namespace pelzan::app
