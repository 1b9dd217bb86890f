#pragma once
// The price line's mids (GET /api/prices): the four markets' mid prices on a
// network, from the stop watcher's price feed while it runs there with fresh
// prices, else from one allMids read that every caller shares and that
// serves them all for BOARD_KEEP_MS, so that ten open pages make one read,
// not forty. A read that fails keeps the last mids with their age.
//
// Safe from many threads at once: callers that arrive while a read is under
// way wait for that read instead of making their own.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/thread_safety.h"
#include "watcher/watcher.h"

namespace varnel::watcher {

// How long one read serves every caller, and how long a failed one holds
// back the next.
inline constexpr std::int64_t BOARD_KEEP_MS = 3000;

struct BoardSources {
    // The watcher's fresh mids of the coins on the network, or nothing.
    // None: every answer comes from a read.
    std::function<std::optional<FeedMids>(const std::string& network, const std::vector<std::string>& coins)> feed;
    // One allMids read on the network; throws a sentence for the person.
    // None: through the information API (market::info).
    std::function<Json(const std::string& network)> read;
};

class PriceBoard {
public:
    // Ages are measured by `clock`, which must outlive the board.
    explicit PriceBoard(BoardSources sources, MonotonicClock& clock = real_clock());

    // {"network", "mids": {"BTC": number or null, "ETH", "SOL", "HYPE"},
    //  "from": "watcher" (its price feed) or "read" (a shared allMids read),
    //  "source": the watcher's "websocket" or "polling", null for a read,
    //  "at_ms": epoch ms when the oldest of them was had, "age_ms",
    //  "failure": null, or the sentence of the last read when it failed and
    //  older mids are shown}.
    // Throws the read's failure when it fails and no mids were ever read
    // on the network.
    [[nodiscard]] Json prices(const std::string& network) EXCLUDES(mutex_);

private:
    struct Kept {
        std::optional<Json> mids;  // the four markets', of the last read that succeeded
        std::int64_t read_at = 0;  // on the clock
        std::string failure;       // of the last read, when it failed
        std::int64_t failed_at = 0;
        bool reading = false;
    };

    BoardSources sources_;  // set once, in the constructor
    MonotonicClock& clock_;
    Mutex mutex_;
    std::condition_variable done_;  // a read ended
    std::map<std::string, Kept> kept_ GUARDED_BY(mutex_);
};

// GET /api/prices: the process's board, for the network the settings name
// (mainnet on paper), fed by the process's watcher. Reads config.toml, which
// is replaced whole: no lock needed.
[[nodiscard]] Json price_line();

}  // namespace varnel::watcher
