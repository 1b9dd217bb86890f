// The second check reading a model's answer. The first byte picks the form:
// the answer's text inside a well-formed chat answer (what the model says),
// or the whole body of a chat, responses or Claude answer (what the server
// sends). The verdict must come out as a yes or no with a reason that can be
// written into the proposal, or the call fails with a sentence of ours.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "support.h"
#include "trade/models.h"

using namespace varnel;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* const providers[] = {"own", "own", "spacexai", "claude"};
    const int form = data[0] % 4;
    std::string body = rest;
    if (form == 0) {
        Json message = Json::object();
        message["content"] = rest;  // dump_line writes bytes that are not UTF-8 as U+FFFD
        body = dump_line(Json{{"choices", Json::array({Json{{"message", message}}})}});
    }
    const fuzzing::FixedAnswer answer(200, body);
    try {
        const models::Verdict verdict = models::allow("long BTC", providers[form], "m", "http://127.0.0.1:9/v1", "k");
        const Json record = Json{{"allow", verdict.allowed}, {"reason", verdict.reason}};
        (void)dump_line(record);
        (void)dump_indented(record);
    } catch (const Json::exception&) {
        require(false, "the JSON library's failure escaped");
    } catch (const std::runtime_error& e) {
        fuzzing::require_sentence(e.what());
    }
    return 0;
}
