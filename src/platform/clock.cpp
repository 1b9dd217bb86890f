#include "platform/clock.h"

#include <chrono>

namespace varnel {

std::int64_t epoch_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace varnel
