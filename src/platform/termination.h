#pragma once
// An orderly end on SIGTERM, SIGINT or SIGHUP: the signal only wakes a thread
// of ours, which finishes what must not be cut short and then ends the process.
#include <functional>

namespace varnel {

// Once per process: from now on the first of those signals runs `finish` on a
// thread of its own, then ends the process with status 0 without running
// static destructors (other threads still run). A second signal while
// `finish` runs is ignored. Throws std::runtime_error when the handlers
// cannot be installed.
void end_orderly_on_signal(std::function<void()> finish);

}  // namespace varnel
