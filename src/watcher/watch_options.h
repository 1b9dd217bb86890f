#pragma once
// What a stop watcher is made with: where its prices come from, how it
// closes, its clock and its pace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json_text.h"

namespace varnel::watcher {

// Where a price came from.
enum class Source { websocket, polling };

// Closes (part of) a position in `coin` reduce-only under the client order
// id `cloid` and returns the exchange's answer: by default
// wallet_guard::require_api_wallet (a main wallet's key is refused, nothing
// sent) and then broker::send_close. A broker::Unanswered means the answer
// was lost: the watcher then asks the exchange what became of `cloid`.
using Sender = std::function<Json(const Json& config, const Json& secrets, std::string_view coin,
                                  std::optional<double> size, std::string_view cloid)>;

// Keeps one event, a JSON line with its line feed, in watch_events.jsonl;
// throws when it cannot.
using EventKeeper = std::function<void(const std::string& line)>;

struct Options {
    Sender send;                            // broker::send_close when empty
    // Ages, pauses and waits of the watcher and its price feed; it must
    // outlive the watcher. The real clock when null.
    MonotonicClock* clock = nullptr;
    bool use_socket = true;                 // false: prices by polling only
    std::chrono::milliseconds tick{1000};   // the pause between two checks of the runner
    EventKeeper keep_event;                 // appends to the file in the home folder when empty
};

}  // namespace varnel::watcher
