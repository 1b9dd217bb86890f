// The cost of one state record (GET /api/state without the HTTP around it):
// every call reads the settings, the keys, the hidden stops and the journal's
// tail afresh, with a short journal and with one of 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal.h"
#include "platform/files.h"
#include "server.h"
#include "store.h"

namespace {

void state_record(benchmark::State& state) {
    static char home[] = "/tmp/varnel-bench-state-XXXXXX";
    static const bool made = [] {
        ::setenv("HOME", ::mkdtemp(home), 1);
        return true;
    }();
    (void)made;
    std::filesystem::remove_all(varnel::store::HOME());
    (void)varnel::server::_state();  // the first run creates the files
    if (state.range(0) > 0) {
        std::string text;
        while (text.size() < static_cast<std::size_t>(state.range(0))) {
            text += "\n## 2026-01-01 00:00 UTC \u2014 note\n\npnl: 1.5\nsome words of the day\n";
        }
        varnel::append_file(varnel::journal::path(), text);
    }
    for (auto _ : state) benchmark::DoNotOptimize(varnel::server::_state());
    state.SetLabel(state.range(0) > 0 ? "journal of 1 MiB" : "short journal");
}
BENCHMARK(state_record)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
