/*
 * Sends one question to the information endpoint and sorts each unusable answer into an
 * InfoFailure kind. Status 500 and above is checked first, then any other status outside 2xx, then
 * a body that does not parse; a body that does not parse is split by whether it is UTF-8 at all.
 * Transport failures from http_post pass through untouched.
 */
#include "exchange/info_endpoint.h"

#include <utility>

#include "platform/http.h"
#include "platform/text.h"

namespace varnel::exchange {
namespace {

constexpr std::size_t SHOWN_BODY_BYTES = 200;
constexpr std::string_view ANSWER = "The exchange's answer";

Json read_body(const std::string& body) {
    try {
        return read_answer(body, ANSWER);
    } catch (const std::runtime_error& unread) {
        // Only an answer that did not parse can fail to be text: the reader
        // takes nothing but UTF-8. Which it was decides the market sentence.
        try {
            require_utf8(body, ANSWER);
        } catch (const std::runtime_error& not_text) {
            // The answer is not UTF-8, so what() says that, while the reader's own parse sentence
            // is kept for the order client's reads.
            throw InfoFailure(InfoFailure::Kind::not_text, not_text.what(), unread.what());
        }
        // The answer is valid text that still did not parse, so the reader's sentence serves both
        // roles.
        throw InfoFailure(InfoFailure::Kind::not_json, unread.what(), unread.what());
    }
}

}  // namespace

InfoFailure::InfoFailure(Kind kind, const std::string& sentence, std::string reader_sentence)
    : std::runtime_error(sentence), kind_(kind), reader_sentence_(std::move(reader_sentence)) {}

std::string not_answering(long status) {
    return "The exchange is not answering (" + std::to_string(status) + "). Try again in a minute; nothing was sent.";
}

Json ask_info(std::string_view base, const Json& question) {
    HttpRequest request;
    request.url = std::string(base) + "/info";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_line(question);
    request.timeout = INFO_TIMEOUT;
    request.who = "The exchange";
    const HttpResponse response = http_post(request);
    // This is checked before the 2xx range so that 500 and above become server_error, not refused.
    if (response.status >= 500) throw InfoFailure(InfoFailure::Kind::server_error, not_answering(response.status));
    if (response.status < 200 || response.status > 299) {
        const std::string text = "The exchange answered with status " + std::to_string(response.status);
        const std::string start = printable(response.body, SHOWN_BODY_BYTES);
        // An empty printable start drops the colon: a bare 302 yields "The exchange answered with
        // status 302."
        throw InfoFailure(InfoFailure::Kind::refused, start.empty() ? text + "." : text + ": " + start);
    }
    return read_body(response.body);
}

}  // namespace varnel::exchange
