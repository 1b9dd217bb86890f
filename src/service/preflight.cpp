/*
 * Builds the setup checklist the page shows: a list of named checks, each with a status of ok,
 * warn or fail and a sentence, along with the API wallet's address and the account's mode. The
 * settings and secrets are first read into Network, Account and WalletCheck without asking the
 * exchange anything. Then up to three exchange reads (the account's state, the account's role and
 * the wallet's role) start at once on threads of their own. Their Outcomes feed the checks that
 * need them. On paper trading only the paper book is read, and the home folder checks end every
 * list.
 */
#include "service/preflight.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exchange/account.h"
#include "exchange/market.h"
#include "platform/eth_key.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "records/home.h"
#include "records/home_files.h"
#include "records/paper_book.h"
#include "records/records_lock.h"
#include "records/store.h"
#include "trade/models.h"
#include "trade/wallet_guard.h"

namespace varnel::preflight {
namespace {

using wallet_guard::Role;

// Used by mixup_check for both ways an API wallet's address can end up entered as the account
// address.
constexpr std::string_view MIXUP =
    "The account address is the API wallet's address. Enter the address of the account that holds the funds.";

// --- settings --------------------------------------------------------------

struct Check {
    // The check's key in the answer; the page finds each row by it.
    std::string name;
    // "ok", "warn" or "fail" for every check built in this file.
    std::string status;
    std::string text;
};

Json check_record(const Check& c) {
    Json record = Json::object();
    record["name"] = c.name;
    record["status"] = c.status;
    record["text"] = c.text;
    return record;
}

// The configured network: where orders go, read by the one rule
// (store::network_of), and the setting as written, for a check that names a
// spelling other than "testnet" or "mainnet"; a given value that is not text
// is named in `problem`.
struct Network {
    // Kept as written so that network_check can quote an unexpected spelling.
    std::string name = "testnet";     // as written, when it is text
    std::string reached = "testnet";  // "testnet" or "mainnet"
    std::optional<std::string> problem;
    // Sentences name the network orders actually reach, never the spelling as written.
    [[nodiscard]] const std::string& shown() const { return reached; }
};

Network network_of(const Json& config) {
    Network n;
    n.reached = store::network_of(config);
    const auto it = config.find("network");
    // An absent setting and one that is not given are treated the same way: name stays "testnet",
    // and reached comes from store::network_of.
    if (it == config.end() || !given(*it)) return n;
    if (!it->is_string()) {
        // The name takes the network reached, so it never holds a value that was not text;
        // network_check answers from problem before it looks at the name.
        n.name = n.reached;
        n.problem = "The setting network must be text in config.toml.";
        return n;
    }
    n.name = it->get<std::string>();
    return n;
}

// How much of a text from outside (the exchange, a setting) is quoted.
constexpr std::size_t SHOWN_BYTES = 60;

// The account address, trimmed, when it is 0x and 40 hex digits.
struct Account {
    // Set only once the trimmed text passes the 0x check; checks that need an address test this
    // field first.
    std::optional<std::string> address;  // as entered (trimmed)
    Check check;
};

Account account_of(const Json& config) {
    Account a;
    // The default fail sentence covers a setting that is absent, not given, or blank after
    // trimming.
    a.check = {"account", "fail", "Enter your account address: the address of the account that holds the funds."};
    const auto it = config.find("account_address");
    if (it == config.end() || !given(*it)) return a;
    if (!it->is_string()) {
        a.check.text = "The account address in config.toml must be text.";
        return a;
    }
    const std::string address = trim_unicode_space(it->get<std::string>());
    if (address.empty()) return a;
    if (!wallet_guard::is_0x_address(address)) {
        a.check.text = "The account address must be 0x followed by 40 hex digits.";
        return a;
    }
    // The address is kept as entered; wherever it is compared, ascii_lower is applied to it first.
    a.address = address;
    a.check = {"account", "ok", "The account address is " + address + "."};
    return a;
}

// The API wallet's address from the stored key. The key is used as stored,
// exactly as the order broker uses it, and no part of it reaches a sentence.
struct WalletCheck {
    std::optional<std::string> address;
    Check check;
};

WalletCheck wallet_of(const Json& secrets) {
    WalletCheck w;
    w.check = {"api_key", "fail",
               "Add your API wallet's private key: create an API wallet on the exchange's API page and save its "
               "key in Varnel."};
    const auto it = secrets.find("api_wallet_key");
    // No key, or a key that is not given, keeps the default sentence asking for one.
    if (it == secrets.end() || !given(*it)) return w;
    if (!it->is_string()) {
        w.check.text = "The API wallet key in secrets.json must be text.";
        return w;
    }
    try {
        w.address = Wallet::from_hex(it->get_ref<const std::string&>()).address();
    } catch (const std::invalid_argument& e) {
        // Only std::invalid_argument passes its own sentence through; any other std::exception
        // gets a fixed sentence.
        w.check.text = e.what();  // the key layer's sentence, which holds no part of the key
        return w;
    } catch (const std::exception&) {
        w.check.text = "The API wallet key could not be read as a private key.";
        return w;
    }
    // The check turns ok only after the key has produced an address.
    w.check = {"api_key", "ok", "The API wallet key is a valid private key. The wallet's address is " + *w.address +
                                    "."};
    return w;
}

// --- the exchange's answers ---------------------------------------------------

// One outside read, started now on a thread of its own.
template <class T>
std::future<T> start(std::function<T()> read) {
    // std::launch::async starts a new thread now instead of deferring the read until get, so reads
    // started one after another overlap.
    return std::async(std::launch::async, [read = std::move(read)] {
        name_this_thread("preflight-read");
        return read();
    });
}

// A finished read: the value, or the sentence it failed with.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string failure;
};

template <class T>
Outcome<T> outcome_of(std::optional<std::future<T>>& pending) {
    Outcome<T> out;
    // A read that was never started (no address to read) gives an Outcome with no value and an
    // empty failure. Each check tests the address before it reads that failure.
    if (!pending) return out;
    try {
        // get waits for the thread and rethrows what the read threw; only std::exception is caught
        // here.
        out.value = pending->get();
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

// --- the checks ---------------------------------------------------------------

Check network_check(const Network& network) {
    // The cases are tested in order: a setting that is not text, exactly "testnet", exactly
    // "mainnet", then any other spelling, which is quoted after printable cuts it to SHOWN_BYTES.
    if (network.problem) return {"network", "fail", *network.problem};
    if (network.name == "testnet") return {"network", "ok", "Orders go to testnet, where the money is not real."};
    if (network.name == "mainnet") return {"network", "warn", "Orders on mainnet use real money."};
    return {"network", "warn",
            "The network setting " + json_quote(printable(network.name, SHOWN_BYTES, '?')) +
                " is not \"testnet\", so orders go to mainnet. Orders on mainnet use real money."};
}

// Dollars and cents with the thousands grouped: $1,234.50.
std::string money(double value) {
    // The number is formatted with two decimals first; the commas are then inserted, counting left
    // from the point.
    std::string digits = format_fixed(value, 2);
    const std::size_t point = digits.find('.');
    // i steps left three digits at a time from the point, and a comma goes in only when a digit
    // stands before the group. For 1234567.5: "1234567.50", point 7, a comma at 4, then at 1,
    // giving "1,234,567.50". For -123.00 the digit test finds '-' and no comma goes in.
    for (std::size_t i = point; i > 3 && std::isdigit(static_cast<unsigned char>(digits[i - 4])); i -= 3) {
        digits.insert(i - 3, ",");
    }
    return "$" + digits;
}

// The verdict is chosen in order: no mode, positive equity, an account the exchange calls missing,
// then an empty account, with a hint that depends on the network reached.
Check funds_verdict(const Network& network, const account::Reading& state, const Outcome<Role>& account_role) {
    const std::string net = network.shown();
    const double equity = state.equity;
    // Without the mode, a unified account's spot USDC is not counted: say so
    // rather than call the account empty.
    if (!state.mode) return {"funds", "warn", "The account's perpetual account holds " + money(equity) + " on " + net + "."};
    // std::isfinite keeps NaN and infinities from counting as funds.
    if (std::isfinite(equity) && equity > 0) {
        return {"funds", "ok", "The account holds " + money(equity) + " on " + net + "."};
    }
    // The account's own role read is what tells an unknown account apart from an empty one.
    if (account_role.value && account_role.value->role == "missing") {
        return {"funds", "warn",
                "The exchange does not know this account on " + net +
                    ". Check the address, or put funds into the account on " + net + " first."};
    }
    if (net == "testnet") {
        return {"funds", "fail",
                "This account holds nothing on testnet. Get testnet funds from the exchange's faucet, then check "
                "again."};
    }
    return {"funds", "fail", "This account holds nothing on mainnet. Deposit funds into it, then check again."};
}

// The funds check names the account's mode and where its equity comes from.
Check funds_check(const Account& account, const Network& network, const Outcome<account::Reading>& state,
                  const Outcome<Role>& account_role) {
    // An account address is needed before the state is looked at, so a read that was never started
    // never shows its empty failure.
    if (!account.address) return {"funds", "warn", "Not checked: enter a valid account address first."};
    if (!state.value) {
        return {"funds", "warn", "Could not read the account on " + network.shown() + ": " + state.failure};
    }
    Check check = funds_verdict(network, *state.value, account_role);
    // The mode sentence is appended to every verdict, warnings included.
    check.text += " " + account::mode_sentence(*state.value);
    return check;
}

Check wallet_role_check(const WalletCheck& wallet, const Account& account, const Network& network,
                        const Outcome<Role>& role) {
    const std::string net = network.shown();
    // The wallet address is tested before the role, for the same reason as in funds_check.
    if (!wallet.address) return {"wallet_role", "warn", "Not checked: add a valid API wallet key first."};
    if (!role.value) {
        return {"wallet_role", "warn", "Could not read the API wallet's role on " + net + ": " + role.failure};
    }
    const Role& r = *role.value;
    if (r.role == "agent") {
        // The entered account address is lowered before it is compared with the account the
        // exchange names for the agent.
        if (account.address && ascii_lower(*account.address) == r.agent_of) {
            return {"wallet_role", "ok", "The API wallet is approved for this account on " + net + "."};
        }
        // With no account address entered, the approved account is named so that it can be copied
        // in.
        if (!account.address) {
            return {"wallet_role", "warn",
                    "This API wallet is approved for the account " + r.agent_of + " on " + net +
                        ". Enter that address if the account is yours."};
        }
        return {"wallet_role", "fail",
                "This API wallet is approved for another account, " + r.agent_of + ", on " + net +
                    ". Enter that account's address, or approve this wallet for your account."};
    }
    if (r.role == "missing") {
        return {"wallet_role", "fail",
                "This API wallet is not approved for this account on " + net +
                    ". Approve it on the exchange's API page, then check again."};
    }
    // A role that wallet_guard calls a main role means the stored key is the account's own key,
    // and the check fails with its sentence.
    if (wallet_guard::is_main_role(r.role)) return {"wallet_role", "fail", std::string(wallet_guard::MAIN_KEY)};
    // Any role not matched above is quoted, cut to SHOWN_BYTES, and gives a warning.
    return {"wallet_role", "warn",
            "The exchange gives this wallet the role " + json_quote(printable(r.role, SHOWN_BYTES, '?')) + " on " + net +
                ", which is not an API wallet's role."};
}

Check mixup_check(const WalletCheck& wallet, const Account& account, const Outcome<Role>& account_role) {
    // A matching case-folded address fails the check when both addresses are known.
    if (account.address && wallet.address && ascii_lower(*account.address) == *wallet.address) {
        return {"address_mixup", "fail", std::string(MIXUP)};
    }
    // An API wallet's address holds nothing and reads back empty: the same mistake.
    if (account_role.value && account_role.value->role == "agent") {
        // This test needs only the account's role read, so the check can fail even when no wallet
        // key is stored.
        return {"address_mixup", "fail", std::string(MIXUP)};
    }
    // The check warns only when neither mistake was found and an address is missing.
    if (!account.address || !wallet.address) {
        return {"address_mixup", "warn", "Not checked: needs a valid account address and a valid API wallet key."};
    }
    return {"address_mixup", "ok", "The account address is not an API wallet's address."};
}

// A text setting of the model table; not given is "". A given value that is
// not text fails with a sentence naming it.
std::string model_setting(const Json& table, const char* key) {
    const auto it = table.find(key);
    // A setting that is absent or not given reads as "", the same as an empty text.
    if (it == table.end() || !given(*it)) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("The setting model.") + key + " must be text in config.toml.");
    return it->get<std::string>();
}

Check check_model_check(const Json& config, const Json& secrets) {
    // The whole check runs inside a try, so a failing setting or models call becomes a fail row
    // and no other row is lost.
    try {
        Json table = Json::object();
        if (const auto it = config.find("model"); it != config.end() && given(*it)) {
            if (!it->is_object()) return {"check_model", "fail", "The setting model must be a table in config.toml."};
            table = *it;
        }
        const std::string provider = model_setting(table, "check_provider");
        const std::string lower = ascii_lower(provider);
        // The provider is compared in lower case, so "None", "NONE" and an empty setting all mean
        // no check model is set.
        if (lower.empty() || lower == "none") {
            return {"check_model", "ok",
                    "No check model is set, so you approve each trade yourself; auto mode needs one."};
        }
        const std::string model = model_setting(table, "check_model");
        const std::string base_url = model_setting(table, "check_base_url");
        // The key is looked up under the provider's name as written, not the lowered copy.
        const std::string key = models::check_key(secrets, provider);
        // The model rules name the primary model's key; the check has its own.
        if (lower == "own" && !model.empty() && !base_url.empty() && key.empty()) {
            return {"check_model", "fail", "Set VARNEL_CHECK_KEY, or save a check key in the app."};
        }
        // Any problem that models::setup_problem reports becomes the fail sentence as it stands.
        if (auto problem = models::setup_problem(provider, model, base_url, key)) {
            return {"check_model", "fail", *problem};
        }
        // Both texts are quoted after printable cuts them to SHOWN_BYTES; no model is called here.
        std::string text = "Auto mode asks " + json_quote(printable(provider, SHOWN_BYTES, '?'));
        if (!model.empty()) text += " (model " + json_quote(printable(model, SHOWN_BYTES, '?')) + ")";
        return {"check_model", "ok", text + " for a second check. It was not called now."};
    } catch (const std::exception& e) {
        return {"check_model", "fail", e.what()};
    }
}

Check home_check(home::Finding finding) {
    // The finding's fields are moved into the check, since the Finding is taken by value.
    return {std::move(finding.name), std::move(finding.status), std::move(finding.text)};
}

Json answer(const std::optional<std::string>& wallet_address, const std::vector<Check>& checks) {
    Json record = Json::object();
    // The wallet address is null when no valid key gave one; the checks are listed in the order
    // given.
    record["wallet_address"] = wallet_address ? Json(*wallet_address) : Json(nullptr);
    Json list = Json::array();
    for (const Check& c : checks) list.push_back(check_record(c));
    record["checks"] = std::move(list);
    return record;
}

// A config or secrets value that is not a record reads as an empty one, so every find below sees
// nothing set.
const Json& as_record(const Json& value) {
    // The static object outlives every call, so the reference returned stays valid.
    static const Json EMPTY = Json::object();
    return value.is_object() ? value : EMPTY;
}

// On paper nothing is signed or sent, so the key, the account and the
// wallet's approval are not needed, and the money is the paper account's.
Json paper_checklist(const Json& config, const Json& secrets) {
    std::string funds;
    std::string funds_status = "ok";
    try {
        // The records lock is held only while the book is read.
        const records::RecordsHold held;
        const paper::Book book = paper::load(config);
        funds = "The paper account holds $" + format_fixed(book.balance, 2) + " in cash (it started with $" +
                format_fixed(book.start_balance, 2) + ").";
    } catch (const std::exception& e) {
        funds = e.what();
        funds_status = "fail";
    }
    const std::string not_needed = "Not needed on paper: nothing is signed or sent to the exchange.";
    // The rows keep the names and order of the live list, so the page shows the same rows on
    // paper.
    return answer(std::nullopt, {
                                    {"network", "ok",
                                     "Paper trading: trades fill at mainnet's live prices on this computer, and "
                                     "nothing is sent to the exchange. Turning it off returns to " +
                                         store::configured_network(config) + "."},
                                    {"account", "ok", not_needed},
                                    {"funds", funds_status, funds},
                                    {"api_key", "ok", not_needed},
                                    {"wallet_role", "ok", not_needed},
                                    {"address_mixup", "ok", not_needed},
                                    check_model_check(config, secrets),
                                    home_check(home::folder_check()),
                                    home_check(home::secrets_check()),
                                    home_check(home::files_check()),
                                });
}

}  // namespace

Json checklist(const Json& config_in, const Json& secrets_in) {
    const Json& config = as_record(config_in);
    const Json& secrets = as_record(secrets_in);
    // Paper is tested first, so no key or address is read and the exchange is never asked.
    if (paper::enabled(config)) {
        Json record = paper_checklist(config, secrets);
        record["account_mode"] = "paper";
        return record;
    }
    const Network network = network_of(config);
    const Account account = account_of(config);
    const WalletCheck wallet = wallet_of(secrets);

    // The reads do not depend on one another, so they run together.
    const std::string& net = network.reached;
    std::optional<std::future<account::Reading>> state;
    std::optional<std::future<Role>> account_role;
    std::optional<std::future<Role>> wallet_role;
    if (account.address) {
        // The lowered address is used for both the state read and the role read.
        const std::string address = ascii_lower(*account.address);
        state = start<account::Reading>([address, net] {
            return account::read(address, net, [&] { return market::account(address, net); });
        });
        account_role = start<Role>([address, net] { return wallet_guard::read_role(address, net); });
    }
    if (wallet.address) {
        const std::string address = *wallet.address;
        wallet_role = start<Role>([address, net] { return wallet_guard::read_role(address, net); });
    }
    // Each call waits on its read in turn. All the reads have already started, so the total wait
    // is that of the slowest read, not the sum of all three.
    const Outcome<account::Reading> state_read = outcome_of(state);
    const Outcome<Role> account_role_read = outcome_of(account_role);
    const Outcome<Role> wallet_role_read = outcome_of(wallet_role);
    // Only a role read that succeeded is remembered; a failed read leaves whatever wallet_guard
    // already holds.
    if (wallet.address && wallet_role_read.value) wallet_guard::remember(*wallet.address, net, *wallet_role_read.value);

    Json record = answer(wallet.address, {
                                      network_check(network),
                                      account.check,
                                      funds_check(account, network, state_read, account_role_read),
                                      wallet.check,
                                      wallet_role_check(wallet, account, network, wallet_role_read),
                                      mixup_check(wallet, account, account_role_read),
                                      check_model_check(config, secrets),
                                      home_check(home::folder_check()),
                                      home_check(home::secrets_check()),
                                      home_check(home::files_check()),
                                  });
    // account_mode is null when the account was not read or its mode is unknown.
    record["account_mode"] = state_read.value && state_read.value->mode ? Json(*state_read.value->mode) : Json(nullptr);
    return record;
}

// Builds the checklist from the stored settings and secrets.
Json checklist() {
    store::Loaded loaded;
    try {
        loaded = store::load();
    } catch (const std::exception& e) {
        // When the settings cannot be read, the network row carries the error and the exchange is
        // not asked.
        std::vector<Check> checks = {{"network", "fail", std::string("Could not read the settings: ") + e.what()}};
        // The six rows that depend on the settings keep their usual names and warn, so the page
        // still finds every row.
        for (const char* name : {"account", "funds", "api_key", "wallet_role", "address_mixup", "check_model"}) {
            checks.push_back({name, "warn", "Not checked: the settings could not be read."});
        }
        // The home folder checks run whether or not the settings could be read.
        checks.push_back(home_check(home::folder_check()));
        checks.push_back(home_check(home::secrets_check()));
        checks.push_back(home_check(home::files_check()));
        // This answer has no wallet address and no account_mode member.
        return answer(std::nullopt, checks);
    }
    return checklist(loaded.config, loaded.secrets);
}

}  // namespace varnel::preflight
