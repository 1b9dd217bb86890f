// The market data client reading the exchange's answers. The first byte picks
// the question (market snapshot, candles, account summary, the account's
// fills summed for the day, its mode and spot USDC); the rest is the answer's
// body. The result must be writable as JSON, the candles must pass
// through the 4-hour-low test, or the call fails with a sentence of ours.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exchange/account.h"
#include "exchange/market.h"
#include "support.h"
#include "trade/engine.h"

using namespace varnel;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzzing::FixedAnswer answer(200, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    try {
        Json result;
        switch (data[0] % 5) {
            case 0:
                result = market::snapshot("BTC");
                break;
            case 1: {
                result = market::candles("BTC", "4h", 0);
                Json plan = Json::object();
                plan["side"] = "short";
                plan["coin"] = "BTC";
                plan["four_hour_low"] = true;
                plan["conditions"] = Json::array({"price loses the 4-hour low"});
                const Json snap = Json{{"coin", "BTC"}, {"mark", 100.0}};
                (void)engine::_conditions_met(plan, snap, "mainnet", [&] { return result; });
                break;
            }
            case 3: {
                result = market::user_fills("mainnet", "0x1", 0);
                const account::Day day = account::day_of(result);
                (void)dump_line(Json{day.realized, day.closed_pnl, day.fees});
                break;
            }
            case 4: {
                std::string mode;
                try {
                    mode = market::user_abstraction("0x1", "mainnet");
                } catch (const std::runtime_error& e) {
                    fuzzing::require_sentence(e.what());
                }
                result = Json{mode, market::spot_usdc("0x1", "mainnet")};
                break;
            }
            default:
                result = market::account("0x1", "mainnet");
        }
        (void)dump_line(result);
    } catch (const Json::exception&) {
        require(false, "the JSON library's failure escaped");
    } catch (const std::runtime_error& e) {
        fuzzing::require_sentence(e.what());
    }
    return 0;
}
