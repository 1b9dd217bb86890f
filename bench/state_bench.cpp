// The cost of one state record (GET /api/state without the HTTP around it),
// as the answer's text: kept from the last request while the home folder is
// unchanged, and made afresh (the settings, the keys, the hidden stops and
// the journal's tail read again), with a short journal and with one of 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_cache.h"
#include "platform/files.h"
#include "records/journal.h"
#include "records/store.h"
#include "service/state_record.h"
#include "trade/session.h"

namespace {

void state_record(benchmark::State& state) {
    static char home[] = "/tmp/varnel-bench-state-XXXXXX";
    static const bool made = [] {
        ::setenv("HOME", ::mkdtemp(home), 1);
        return true;
    }();
    (void)made;
    const varnel::session::DeskLockHold held;  // as GET /api/state runs
    std::filesystem::remove_all(varnel::store::HOME());
    (void)varnel::server::_state();  // the first run creates the files
    if (state.range(0) > 0) {
        std::string text;
        while (text.size() < static_cast<std::size_t>(state.range(0))) {
            text += "\n## 2026-01-01 00:00 UTC \u2014 note\n\npnl: 1.5\nsome words of the day\n";
        }
        varnel::append_file(varnel::journal::path(), text);
    }
    const bool afresh = state.range(1) > 0;
    for (auto _ : state) {
        if (afresh) varnel::file_cache::_drop_everything();
        benchmark::DoNotOptimize(varnel::server::_state_text());
    }
    state.SetLabel(std::string(state.range(0) > 0 ? "journal of 1 MiB" : "short journal") +
                   (afresh ? ", made afresh" : ", kept"));
}
BENCHMARK(state_record)->Args({0, 0})->Args({1 << 20, 0})->Args({0, 1})->Args({1 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

// Writing the record out as the answer's one-line JSON.
void state_answer_text(benchmark::State& state) {
    const varnel::session::DeskLockHold held;
    const varnel::Json record = varnel::server::_state();
    for (auto _ : state) benchmark::DoNotOptimize(varnel::dump_line(record));
    state.SetLabel(std::to_string(varnel::dump_line(record).size()) + " bytes");
}
BENCHMARK(state_answer_text)->Unit(benchmark::kMicrosecond);

}  // namespace
