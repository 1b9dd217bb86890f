// The order client reading the exchange's answers: the market list (meta), the
// mids (allMids), the account's positions (clearinghouseState) and the order's
// own answer. The first byte picks an open or a close; the rest holds the four
// answers in that order, split at NUL bytes. A call returns an answer that can
// be written as JSON, sends nothing, or fails with a sentence of ours.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exchange/exchange_client.h"
#include "platform/eth_key.h"
#include "platform/json_text.h"
#include "support.h"

using namespace varnel;
using fuzzing::require;

namespace {

// The exchange SDK's test key: any valid key will do, nothing leaves.
constexpr std::string_view KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";

std::array<std::string, 4> answers_of(std::string_view text) {
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t end = i + 1 < out.size() ? text.find('\0') : std::string_view::npos;
        out[i] = std::string(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto answers = answers_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    // The client reads the market list, the mids and the position on threads
    // of its own: the transport only reads what it was given.
    const ScopedTransport transport([&answers](const HttpRequest& request) {
        if (request.url.ends_with("/exchange")) return HttpResponse{200, answers[3]};
        if (request.body.find("\"meta\"") != std::string::npos) return HttpResponse{200, answers[0]};
        if (request.body.find("\"allMids\"") != std::string::npos) return HttpResponse{200, answers[1]};
        return HttpResponse{200, answers[2]};
    });
    exchange::forget_markets();
    const exchange::Client client(Wallet::from_hex(KEY), "http://127.0.0.1:9", "testnet",
                                  "0x1111111111111111111111111111111111111111");
    try {
        if (data[0] % 2 == 0) {
            (void)dump_line(client.market_open("BTC", data[0] % 4 == 0, 0.01, 0.05));
        } else {
            const auto answer = client.market_close("BTC", std::nullopt, data[0] % 4 == 1 ? 1.0 : 0.5, 0.05);
            if (answer) (void)dump_line(*answer);
        }
    } catch (const Json::exception&) {
        require(false, "the JSON library's failure escaped");
    } catch (const std::runtime_error& e) {
        fuzzing::require_sentence(e.what());
    }
    return 0;
}
