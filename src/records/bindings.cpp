/*
 * Reads and writes stop_bindings.json as a map from record id to Binding. all() parses leniently:
 * an entry without a string network, a string account and an integer since_ms is skipped, and an
 * optional member of the wrong type is dropped. save() writes the whole map back in one file. Each
 * change (bind, set_backstop, set_trail, forget) reads the whole file, edits one entry and
 * rewrites it, so no state is kept between calls. id_of_order and same_place only look at values
 * already read.
 */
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
    // A missing name, or one that is not a regular file such as a folder, gives an empty map; the
    // error_code overload keeps is_regular_file from throwing.
    if (!std::filesystem::is_regular_file(_path(), ec)) return out;
    const Json parsed = parse_or_discarded(read_file(_path()));
    // Only a top-level object is read; any other parse result gives no bindings at all.
    if (!parsed.is_object()) return out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        const auto network = entry.find("network");
        const auto account = entry.find("account");
        const auto since = entry.find("since_ms");
        // since_ms must be a JSON integer: 1.5 or "1" skips the whole entry, not just that member.
        if (network == entry.end() || !network->is_string() || account == entry.end() || !account->is_string() ||
            since == entry.end() || !since->is_number_integer()) {
            continue;
        }
        Binding binding{network->get<std::string>(), account->get<std::string>(), since->get<std::int64_t>()};
        // Each optional member is kept only when it has the right type; a wrong type leaves the
        // default and keeps the binding.
        if (const auto cloid = entry.find("cloid"); cloid != entry.end() && cloid->is_string()) {
            binding.cloid = cloid->get<std::string>();
        }
        if (const auto size = entry.find("size"); size != entry.end() && size->is_number()) {
            binding.size = size->get<double>();
        }
        if (const auto price = entry.find("entry"); price != entry.end() && price->is_number()) {
            binding.entry = price->get<double>();
        }
        // A backstop is kept only when cloid, trigger and size all have the right types; a missing
        // or non-integer placed_ms reads as 0 rather than dropping it.
        if (const auto kept = entry.find("backstop"); kept != entry.end() && kept->is_object()) {
            const Json& cloid = member_of(*kept, "cloid");
            const Json& trigger = member_of(*kept, "trigger");
            const Json& size = member_of(*kept, "size");
            if (cloid.is_string() && trigger.is_number() && size.is_number()) {
                const Json& placed = member_of(*kept, "placed_ms");
                binding.backstop = Backstop{cloid.get<std::string>(), trigger.get<double>(), size.get<double>(),
                                            placed.is_number_integer() ? placed.get<std::int64_t>() : 0};
            }
        }
        if (const auto trail = entry.find("trail"); trail != entry.end() && trail->is_object()) {
            const auto number = [&](const char* key) -> std::optional<double> {
                const Json& value = member_of(*trail, key);
                return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
            };
            const auto whole = [&](const char* key) -> std::int64_t {
                const Json& value = member_of(*trail, key);
                return value.is_number_integer() ? value.get<std::int64_t>() : 0;
            };
            Trail read{number("distance"), number("percent"), number("best"), whole("journaled_ms"),
                       whole("backstop_ms")};
            // A trail with neither distance nor percent is dropped; for example {"best": 100}
            // alone leaves binding.trail empty.
            if (read.distance || read.percent) binding.trail = read;
        }
        // The object key is the record id; parsed keys are unique, so each id is set once.
        out[it.key()] = std::move(binding);
    }
    return out;
}

void save(const Bindings& bindings) {
    Json record = Json::object();
    for (const auto& [id, binding] : bindings) {
        Json entry = Json::object(
            {{"network", binding.network}, {"account", binding.account}, {"since_ms", binding.since_ms}});
        // Optional members are written only when set, the reverse of all(): an empty cloid is left
        // out and reads back as empty.
        if (!binding.cloid.empty()) entry["cloid"] = binding.cloid;
        if (binding.size) entry["size"] = *binding.size;
        if (binding.entry) entry["entry"] = *binding.entry;
        if (binding.backstop) {
            entry["backstop"] = Json::object({{"cloid", binding.backstop->cloid},
                                              {"trigger", binding.backstop->trigger},
                                              {"size", binding.backstop->size},
                                              {"placed_ms", binding.backstop->placed_ms}});
        }
        if (binding.trail) {
            Json trail = Json::object();
            if (binding.trail->distance) trail["distance"] = *binding.trail->distance;
            if (binding.trail->percent) trail["percent"] = *binding.trail->percent;
            if (binding.trail->best) trail["best"] = *binding.trail->best;
            // The two timestamps are always written, even at 0, and all() reads them back with 0
            // as the default.
            trail["journaled_ms"] = binding.trail->journaled_ms;
            trail["backstop_ms"] = binding.trail->backstop_ms;
            entry["trail"] = std::move(trail);
        }
        record[id] = std::move(entry);
    }
    // The folder is made before the file is replaced. Every save rewrites the whole file from the
    // map.
    make_private_folder(store::HOME());
    replace_private_file(_path(), dump_indented(record) + "\n");
}

void bind(const std::string& id, const Binding& binding) {
    // Read, change, write: an existing binding with the same id is replaced whole, not merged.
    Bindings bindings = all();
    bindings[id] = binding;
    save(bindings);
}

std::optional<std::string> id_of_order(const Bindings& bindings, std::string_view cloid) {
    // An empty id never matches, so a stop bound with an empty cloid is never found here. When
    // several bindings share a cloid, the first in id order wins.
    if (cloid.empty()) return std::nullopt;
    for (const auto& [id, binding] : bindings) {
        if (binding.cloid == cloid) return id;
    }
    return std::nullopt;
}

bool set_backstop(const std::string& id, const std::optional<Backstop>& backstop) {
    Bindings bindings = all();
    const auto it = bindings.find(id);
    // An unknown id leaves the file untouched.
    if (it == bindings.end()) return false;
    it->second.backstop = backstop;
    save(bindings);
    return true;
}

bool set_trail(const std::string& id, const std::optional<Trail>& trail) {
    Bindings bindings = all();
    const auto it = bindings.find(id);
    if (it == bindings.end()) return false;
    it->second.trail = trail;
    save(bindings);
    return true;
}

void forget(const std::string& id) {
    Bindings bindings = all();
    // The file is rewritten only when the id was there.
    if (bindings.erase(id) == 0) return;
    save(bindings);
}

bool same_place(const Binding& binding, const std::string& network, const std::string& account) {
    // The network must match exactly; the account matches ignoring ASCII case, so "0xAB" matches
    // "0xab".
    return binding.network == network && ascii_lower(binding.account) == ascii_lower(account);
}

}  // namespace varnel::bindings
