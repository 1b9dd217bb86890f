/*
 * Builds, from a flag v of 0 or 1, the two versions of settings, keys and stop lists, which differ
 * in every field set here and greatly in size.
 */
#pragma once
// The two versions of settings, keys and hidden stops that the kill test's
// saver writes in turn.
#include <string>

#include "platform/json_text.h"
#include "records/store.h"

namespace varnel::kill_test {

inline Json config_version(int v) {
    Json config = store::DEFAULT();
    config["network"] = v ? "mainnet" : "testnet";
    config["account_address"] = v ? "0x1111111111111111111111111111111111111111" : "";
    config["guardrails"]["max_leverage"] = v ? 1 : 3;
    config["model"]["check_model"] = std::string(v ? 3000 : 10, 'm');  // versions of different lengths
    return config;
}

inline Json secrets_version(int v) {
    Json secrets = Json::object();
    secrets["api_wallet_key"] = v ? "0x" + std::string(64, 'a') : "0x" + std::string(64, 'b');
    if (v) secrets["model"] = std::string(5000, 'k');
    return secrets;
}

inline Json stops_version(int v) {
    Json stops = Json::array();
    // One record for v=0 and forty for v=1; the id digit is i % 10, so records 0 and 10 share the
    // id "00000000".
    for (int i = 0; i < (v ? 40 : 1); ++i) {
        Json record = Json::object();
        record["id"] = std::string(8, static_cast<char>('0' + i % 10));
        record["coin"] = "BTC";
        record["side"] = "long";
        // Size and stop grow with i: record 3 has size 0.04 and stop 59003.
        record["size"] = 0.01 * (i + 1);
        record["stop"] = 59000.0 + i;
        record["take_profit"] = nullptr;
        record["entry"] = 60000.0;
        stops.push_back(record);
    }
    return stops;
}

}  // namespace varnel::kill_test
