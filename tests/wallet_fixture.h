#pragma once
// The wallet and account the setup checks' and the wallet guard's tests read
// and sign with, and the exchange's answers about them.
#include <string>

#include "platform/json_text.h"
#include "records/store.h"

namespace varnel::wallet_fixture {

inline const std::string TEST_INFO = "https://api.hyperliquid-testnet.xyz/info";
inline const std::string MAIN_INFO = "https://api.hyperliquid.xyz/info";

// A published test key and its address.
inline const std::string KEY = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline const std::string WALLET = "0x14791697260e4c9a71f18484c9f997b308e59325";
// The account that holds the funds, as a person pastes it (mixed case).
inline const std::string ACCOUNT = "0x5E9ee1089755c3435139848e47E6635505d5A13a";
inline const std::string ACCOUNT_LOWER = "0x5e9ee1089755c3435139848e47e6635505d5a13a";
inline const std::string STRANGER = "0x9999999999999999999999999999999999999999";

inline std::string agent_of(const std::string& user) {
    return R"({"role": "agent", "data": {"user": ")" + user + R"("}})";
}
inline std::string role(const std::string& name) { return R"({"role": ")" + name + R"("})"; }

inline Json settings(const std::string& account, const Json& network = "testnet") {
    Json config = store::DEFAULT();
    config["network"] = network;
    config["account_address"] = account;
    return config;
}
inline Json keys(const Json& key) {
    Json secrets = Json::object();
    if (!key.is_null()) secrets["api_wallet_key"] = key;
    return secrets;
}

}  // namespace varnel::wallet_fixture
