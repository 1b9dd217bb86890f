// Reading a request and framing an answer: pure steps over the bytes received
// so far. Beast parses the request line and headers; the body is framed by our
// own Content-Length rules: a POST says how long its body is, in digits, or
// is not read at all.
#include <charconv>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/detail/http_steps.h"
#include "platform/http_server.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace varnel {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace http_detail {

namespace {

constexpr std::string_view LENGTH_REQUIRED =
    "Varnel reads a request body only when Content-Length gives its length; send it without Transfer-Encoding.";
constexpr std::string_view LENGTH_MISSING =
    "A POST must give its body's length in bytes as a whole number in Content-Length; nothing was done.";

// The view points into the parsed head, so the IncomingRequest fields made with it live only as
// long as that Head.
std::string_view request_view(beast::string_view text) { return {text.data(), text.size()}; }

// A Content-Length value: decimal digits alone, with white space around them;
// nothing for anything else (empty, signed, fractional). A route must never
// run on a body whose length the client left open, so no value is guessed.
// Values beyond the integer range saturate.
std::optional<long long> parse_length(std::string_view text) {
    text = trim_ascii_space(text);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits for a long long become BODY_LIMIT + 1, so frame_body answers 413 rather than
    // 411. Trimmed input such as " 12 " gives 12, while "+5", "-1" and "1 2" give nothing.
    if (ec == std::errc::result_out_of_range) value = BODY_LIMIT + 1;
    (void)end;
    return value;
}

}  // namespace

// Text that is all white space comes back empty.
std::string_view trim_ascii_space(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The body is the JSON object {"error": message}, with no extra headers.
Answer error_answer(unsigned status, std::string_view message) {
    Json body = Json::object();
    body["error"] = std::string(message);
    return Answer{status, "application/json", dump_line(body), {}};
}

Answer busy_answer() { return error_answer(503, "Varnel is busy with other requests; try again in a moment."); }

// Returns incomplete until the blank line arrives. It returns too_large if more than HEAD_LIMIT
// bytes come without one, or if the head with its blank line is longer than HEAD_LIMIT. For "GET /
// HTTP/1.1\r\nHost: x\r\n\r\n", end is 23 and head.size is 27.
HeadResult parse_head(std::string_view data, Head& head) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return data.size() > HEAD_LIMIT ? HeadResult::too_large : HeadResult::incomplete;
    if (end + 4 > HEAD_LIMIT) return HeadResult::too_large;
    head.size = end + 4;
    // Keeping the last line's CRLF means every find in the loop succeeds, so remove_prefix is
    // never handed npos.
    std::string_view lines = data.substr(0, end + 2);

    // kept is the head rebuilt without its Content-Length and Transfer-Encoding lines. Beast never
    // sees those; head records them instead.
    std::string kept;
    kept.reserve(end + 4);
    bool first = true;
    while (!lines.empty()) {
        const std::size_t eol = lines.find("\r\n");
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        // The request line is never read as a header, even when its target holds a colon.
        if (!first) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string name = ascii_lower(line.substr(0, colon));
                if (name == "content-length") {
                    // Only the first Content-Length is kept; any later one is dropped unread. A
                    // Transfer-Encoding of any value sets the flag.
                    if (!head.content_length) head.content_length = std::string(line.substr(colon + 1));
                    continue;
                }
                if (name == "transfer-encoding") {
                    head.transfer_encoding = true;
                    continue;
                }
            }
        }
        first = false;
        kept.append(line);
        kept.append("\r\n");
    }
    kept.append("\r\n");

    // With the framing fields taken out, Beast treats the request as having no body, so is_done
    // holds once the header is read.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(HEAD_LIMIT));
    beast::error_code ec;
    parser.put(boost::asio::buffer(kept), ec);
    if (ec || !parser.is_done()) return HeadResult::malformed;
    head.request = parser.release();
    return HeadResult::ok;
}

Framing frame_body(const Head& head) {
    const http::verb method = head.request.method();
    // A GET never has a body read: any Content-Length it carries is ignored and the length is
    // zero.
    if (method == http::verb::get) return {};
    if (method != http::verb::post) return {error_answer(501, "Only GET and POST are served.")};
    // A body in chunks is never read: a route must not run on a body it did not see.
    if (head.transfer_encoding) return {error_answer(411, LENGTH_REQUIRED)};
    const std::optional<long long> length =
        head.content_length ? parse_length(*head.content_length) : std::optional<long long>();
    if (!length) return {error_answer(411, LENGTH_MISSING)};
    // "Content-Length: 0" gives no answer and no body to wait for.
    if (*length == 0) return {};
    if (*length > BODY_LIMIT) return {error_answer(413, "The request body is larger than 1 MiB.")};
    return {std::nullopt, static_cast<std::size_t>(*length)};
}

IncomingRequest incoming(const Head& head, std::string_view body) {
    IncomingRequest request;
    request.method = request_view(head.request.method_string());
    request.target = request_view(head.request.target());
    // "/a?b=1#c" gives path "/a" and query "b=1". "/a#x?y" gives path "/a" and no query, because
    // the '#' comes first.
    const std::size_t cut = request.target.find_first_of("?#");
    request.path = request.target.substr(0, cut);
    if (cut != std::string_view::npos && request.target[cut] == '?') {
        const std::string_view rest = request.target.substr(cut + 1);
        request.query = rest.substr(0, rest.find('#'));
    }
    request.body = body;
    request.received = std::chrono::steady_clock::now();
    return request;
}

}  // namespace http_detail

// Pairs are split at '&', and both name and value are percent-decoded, with '+' read as a space.
// The first pair whose decoded name matches wins. A name without '=' gives an empty string, and an
// absent name gives nothing. For example, "a=1&b=x%20y" asked for "b" gives "x y".
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            int high = -1;
            int low = -1;
            // A '%' not followed by two hex digits is copied as it is, so "%zz" stays "%zz".
            if (c == '%' && i + 2 < text.size()) {
                auto hex = [](char h) {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                high = hex(text[i + 1]);
                low = hex(text[i + 2]);
            }
            if (high >= 0 && low >= 0) {
                // A decoded "%2B" yields '+', which stays '+'; only a literal '+' becomes a space.
                out += static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                out += c == '+' ? ' ' : c;
            }
        }
        return out;
    };
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const std::size_t eq = pair.find('=');
        if (decode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// Builds an HTTP/1.0 status line with Beast's reason phrase, for example "HTTP/1.0 503 Service
// Unavailable", then the headers and a blank line. Content-Length is the body's size, but the body
// itself is not appended here.
std::string _answer_head(const Answer& answer) {
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(answer.status));
    std::string head;
    head.reserve(96 + answer.content_type.size());
    head.append("HTTP/1.0 ").append(std::to_string(answer.status)).append(" ");
    head.append(reason.data(), reason.size()).append("\r\n");
    head.append("Content-Type: ").append(answer.content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n");
    for (const auto& [name, value] : answer.headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

}  // namespace varnel
