#include "records/bindings.h"

#include "platform/files.h"
#include "platform/text.h"
#include "records/store.h"

namespace varnel::bindings {
namespace {

std::filesystem::path _path() { return store::HOME() / "stop_bindings.json"; }

}  // namespace

Bindings all() {
    Bindings out;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(_path(), ec)) return out;
    const Json parsed = parse_or_discarded(read_file(_path()));
    if (!parsed.is_object()) return out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        const auto network = entry.find("network");
        const auto account = entry.find("account");
        const auto since = entry.find("since_ms");
        if (network == entry.end() || !network->is_string() || account == entry.end() || !account->is_string() ||
            since == entry.end() || !since->is_number_integer()) {
            continue;
        }
        out[it.key()] = Binding{network->get<std::string>(), account->get<std::string>(), since->get<std::int64_t>()};
    }
    return out;
}

void save(const Bindings& bindings) {
    Json record = Json::object();
    for (const auto& [id, binding] : bindings) {
        record[id] = Json::object(
            {{"network", binding.network}, {"account", binding.account}, {"since_ms", binding.since_ms}});
    }
    make_private_folder(store::HOME());
    replace_private_file(_path(), dump_indented(record) + "\n");
}

void bind(const std::string& id, const Binding& binding) {
    Bindings bindings = all();
    bindings[id] = binding;
    save(bindings);
}

void forget(const std::string& id) {
    Bindings bindings = all();
    if (bindings.erase(id) == 0) return;
    save(bindings);
}

bool same_place(const Binding& binding, const std::string& network, const std::string& account) {
    return binding.network == network && ascii_lower(binding.account) == ascii_lower(account);
}

}  // namespace varnel::bindings
