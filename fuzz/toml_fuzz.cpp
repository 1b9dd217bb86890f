// The settings file, both ways in. With a first byte of 0 the rest is taken
// as config.toml: loading must never fail or crash (a file it cannot read
// counts as empty). Otherwise the rest is taken as a JSON value that the
// settings route could put into the record (as it does a request's fields).
// Either way the record must save and load back as it was (a null as the
// text None), or be refused with a sentence before anything is written; a
// second save writes the same bytes as the first.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "platform/toml.h"
#include "records/store.h"
#include "support.h"

using namespace varnel;
using fuzzing::require;

namespace {

// What the reader gives back for a value written to config.toml.
Json as_read_back(Json value) {
    if (value.is_null()) return "None";
    for (auto it = value.begin(); value.is_structured() && it != value.end(); ++it) *it = as_read_back(*it);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::use_private_home();
    make_private_folder(store::HOME());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto file = store::HOME() / "config.toml";
    Json config;
    if (data[0] == 0) {
        replace_file(file, rest);
        config = store::load().config;
    } else {
        const Json value = parse_or_discarded(rest);
        if (value.is_discarded()) return 0;
        replace_file(file, "");
        config = store::DEFAULT();
        config["model"]["check_model"] = value;
        config["extra"] = value;
    }
    const std::string before = read_file(file);
    try {
        store::save_config(config);
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        fuzzing::require_sentence(message);
        require(message.ends_with(" Nothing was saved."), "a refusal that does not say nothing was saved");
        require(read_file(file) == before, "a refused save changed config.toml");
        return 0;
    }
    const std::string first = read_file(file);
    (void)parse_toml(first);  // throws, and so crashes the run, when the reader refuses it
    const Json back = store::load().config;
    require(same_data(back, as_read_back(config)), "config.toml did not read back as the record saved");
    store::save_config(back);
    require(read_file(file) == first, "a second save wrote different text");
    return 0;
}
