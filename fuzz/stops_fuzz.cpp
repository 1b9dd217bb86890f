// Arbitrary text as stops.json: reading it never crashes; the list (or the
// other JSON it holds) can be shown, and adding and removing a hidden stop
// either works, leaving a list that reads back, or fails with a sentence.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "records/stops.h"
#include "records/store.h"
#include "support.h"

using namespace varnel;
using fuzzing::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::use_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    make_private_folder(store::HOME());
    replace_file(store::HOME() / "stops.json", text);
    Json all;
    try {
        all = stops::all_stops();
    } catch (const std::runtime_error& e) {
        fuzzing::require_sentence(e.what());  // text that is not UTF-8
        return 0;
    }
    (void)dump_indented(all);  // as the state record and the next save write it
    (void)dump_line(all);
    try {
        const Json record = stops::add(Json::parse(R"({"coin": "BTC", "side": "long", "stop": 1.5})"));
        const Json after = stops::all_stops();
        require(after.is_array() && !after.empty() && after.back() == record, "the new hidden stop was not saved last");
        const std::string id = record["id"].get<std::string>();
        stops::remove(id);
        std::size_t kept = 0;
        for (const Json& r : after) kept += r["id"] != id;
        const Json left = stops::all_stops();
        require(left.is_array() && left.size() == kept, "remove did not drop exactly the records with that id");
    } catch (const std::runtime_error& e) {
        fuzzing::require_sentence(e.what());
    }
    return 0;
}
