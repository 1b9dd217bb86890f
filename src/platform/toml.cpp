/*
 * Parses TOML with toml++ and converts the node tree recursively into Json. Tables are rebuilt in
 * the order their keys appear in the text, dates and times become their TOML text, other values
 * map to the matching Json kind, and depth is bounded. Parse errors come back as
 * std::runtime_error carrying line and column.
 */
#include "platform/toml.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <toml++/toml.h>
#include <vector>

namespace varnel {
namespace {

// Pads to two digits: 7 gives "07".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string date_text(const toml::date& d) {
    std::string year = std::to_string(d.year);
    // Years are padded to four digits, so 800 gives "0800".
    return std::string(year.size() < 4 ? 4 - year.size() : 0, '0') + year + "-" + two(d.month) + "-" + two(d.day);
}

std::string time_text(const toml::time& t) {
    std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    if (t.nanosecond) {
        std::string frac = std::to_string(t.nanosecond);
        // Nanoseconds are padded to nine digits and their trailing zeros dropped: 500000000 gives
        // ".5", 1000 gives ".000001".
        frac = std::string(9 - frac.size(), '0') + frac;
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out;
}

std::string date_time_text(const toml::date_time& dt) {
    std::string out = date_text(dt.date) + "T" + time_text(dt.time);
    if (dt.offset) {
        const int minutes = dt.offset->minutes;
        if (minutes == 0) return out + "Z";
        const int magnitude = minutes < 0 ? -minutes : minutes;
        // Offsets are in minutes: -480 gives "-08:00".
        out += (minutes < 0 ? "-" : "+") + two(magnitude / 60) + ":" + two(magnitude % 60);
    }
    return out;
}

// Deeper than any settings file needs; deeper still would exhaust the stack
// of the recursive conversion and of every later reader of the record.
constexpr int MAX_DEPTH = 256;

Json convert(const toml::node& node, int depth);

Json convert_table(const toml::table& table, int depth) {
    // Depth rises by one for every table and array level, but it is checked here, on entering a
    // table.
    if (depth > MAX_DEPTH) {
        throw std::runtime_error("Invalid TOML: values nested more than " + std::to_string(MAX_DEPTH) +
                                 " levels deep.");
    }
    // toml++ keeps a sorted map; the keys' source positions give the file order back.
    std::vector<std::pair<const toml::key*, const toml::node*>> members;
    for (auto&& [key, value] : table) members.emplace_back(&key, &value);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        // Keys are ordered by the line, then the column, where each appears in the text.
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    Json out = Json::object();
    for (const auto& [key, value] : members) out[std::string(key->str())] = convert(*value, depth + 1);
    return out;
}

Json convert(const toml::node& node, int depth) {
    if (auto t = node.as_table()) return convert_table(*t, depth);
    if (auto a = node.as_array()) {
        Json out = Json::array();
        for (const auto& item : *a) out.push_back(convert(item, depth + 1));
        return out;
    }
    if (auto v = node.as_string()) return v->get();
    if (auto v = node.as_integer()) return v->get();
    if (auto v = node.as_floating_point()) return v->get();
    if (auto v = node.as_boolean()) return v->get();
    if (auto v = node.as_date()) return date_text(v->get());
    if (auto v = node.as_time()) return time_text(v->get());
    if (auto v = node.as_date_time()) return date_time_text(v->get());
    // Any other node kind becomes null.
    return nullptr;
}

}  // namespace

Json parse_toml(std::string_view text) {
    try {
        // The document root is a table and starts at depth 0.
        return convert_table(toml::parse(text), 0);
    } catch (const toml::parse_error& e) {
        // The position of the parse error, taken from toml++'s source region.
        const auto& at = e.source().begin;
        throw std::runtime_error("Invalid TOML at line " + std::to_string(at.line) + ", column " +
                                 std::to_string(at.column) + ": " + std::string(e.description()));
    }
}

}  // namespace varnel
