/*
 * Checks before a send that the configured key is an API wallet of the configured account, by
 * asking the exchange's userRole information API. Roles are cached for the whole process under a
 * mutex, keyed by wallet address and information API base, and only agent, user and vault answers
 * are cached. The constructor derives the key's address and takes a cached role when there is one.
 * Otherwise it starts the read on its own thread, so the read overlaps the send's other reads.
 * require and require_for_close wait for that read through await_role, then apply _role_refusal to
 * the role and account.
 */
#include "trade/wallet_guard.h"

#include <algorithm>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "exchange/market.h"
#include "platform/eth_key.h"
#include "platform/text.h"
#include "platform/thread_safety.h"
#include "platform/threads.h"
#include "records/paper_book.h"
#include "records/store.h"

namespace varnel::wallet_guard {
namespace {

// --- the remembered roles -----------------------------------------------

struct RoleMemory {
    Mutex mutex;
    // Maps "wallet base-url" keys to the last settled role read for them.
    std::map<std::string, Role, std::less<>> roles GUARDED_BY(mutex);
};

RoleMemory& memory() {
    // A function-local static, made on first use and shared by every guard and thread.
    static RoleMemory m;
    return m;
}

std::string memory_key(std::string_view wallet, std::string_view network) {
    // Keyed by base URL, so network names that reach the same API share one entry.
    return std::string(wallet) + " " + market::base_url(network);
}

std::optional<Role> remembered(std::string_view wallet, std::string_view network) {
    RoleMemory& m = memory();
    MutexLock lock(m.mutex);
    const auto it = m.roles.find(memory_key(wallet, network));
    if (it == m.roles.end()) return std::nullopt;
    return it->second;
}

// --- the exchange's answer ----------------------------------------------------

Json user_role_request(std::string_view address) {
    Json request = Json::object();
    request["type"] = "userRole";
    // The address is sent in lower case.
    request["user"] = ascii_lower(address);
    return request;
}

// The role of a userRole answer. Throws a sentence for any other shape.
Role role_of(const Json& answer) {
    const auto fail = [] {
        throw std::runtime_error("The exchange's answer has an unexpected shape: the role is missing.");
    };
    if (!answer.is_object()) fail();
    const auto role = answer.find("role");
    if (role == answer.end() || !role->is_string()) fail();
    // Roles other than "agent" leave agent_of empty.
    Role r{role->get<std::string>(), ""};
    if (r.role == "agent") {
        const auto data = answer.find("data");
        if (data == answer.end() || !data->is_object()) fail();
        const auto user = data->find("user");
        // An agent answer without a 0x address for its user is refused as a wrong shape, not read
        // as an agent of nobody.
        if (user == data->end() || !user->is_string() || !is_0x_address(user->get_ref<const std::string&>())) fail();
        r.agent_of = ascii_lower(user->get_ref<const std::string&>());
    }
    return r;
}

const Json& as_record(const Json& value) {
    // A config or secrets value that is not an object reads as empty, so the finds below are
    // always valid.
    static const Json EMPTY = Json::object();
    return value.is_object() ? value : EMPTY;
}

}  // namespace

Role read_role(std::string_view address, std::string_view network) {
    return role_of(market::info(user_role_request(address), network));
}

// Only a settled role is kept: "missing" changes when the wallet is approved.
void remember(std::string_view wallet, std::string_view network, const Role& role) {
    // Anything else, such as "missing" or "subAccount", would be stale once the wallet is
    // approved, so it is dropped.
    if (role.role != "agent" && !is_main_role(role.role)) return;
    RoleMemory& m = memory();
    MutexLock lock(m.mutex);
    m.roles[memory_key(wallet, network)] = role;
}

bool is_main_role(std::string_view role) { return role == "user" || role == "vault"; }

bool is_0x_address(std::string_view text) { return text.starts_with("0x") && address_bytes(text).has_value(); }

std::optional<std::string> _role_refusal(std::string_view role, std::string_view agent_of, std::string_view account) {
    if (is_main_role(role)) return std::string(MAIN_KEY);
    // The comparison ignores case; an agent of the configured account, and any other role,
    // including an empty one, gets no refusal.
    if (role == "agent" && ascii_lower(agent_of) != ascii_lower(account)) {
        const auto shortened = [](std::string_view address) {
            // Keeps the first six characters and adds an ellipsis: "0x2222ab…" becomes "0x2222…".
            return ascii_lower(address.substr(0, std::min<std::size_t>(address.size(), 6))) + "\u2026";
        };
        return "This API wallet trades for " + shortened(agent_of) + ", not for your account " +
               shortened(account) + ". Nothing was sent.";
    }
    return std::nullopt;
}

WalletGuard::WalletGuard(const Json& config_in, const Json& secrets_in) {
    const Json& config = as_record(config_in);
    const Json& secrets = as_record(secrets_in);
    if (paper::enabled(config)) return;  // nothing is signed on paper: no key to guard
    const auto key = secrets.find("api_wallet_key");
    // Without a key, wallet_ stays empty and both require calls return at once.
    if (key == secrets.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return;
    try {
        wallet_ = Wallet::from_hex(key->get_ref<const std::string&>()).address();
    } catch (const std::exception&) {
        return;  // the broker refuses it, with its own sentence
    }
    const auto account = config.find("account_address");
    // A missing account leaves account_ empty, so any agent then fails the comparison.
    if (account != config.end() && account->is_string()) account_ = trim_unicode_space(account->get<std::string>());
    network_ = store::network_of(config);
    // A cache hit sets the role directly and leaves pending_ invalid, so await_role has nothing to
    // wait for.
    if (const std::optional<Role> known = remembered(wallet_, network_)) {
        role_ = known->role;
        agent_of_ = known->agent_of;
        return;
    }
    // The lambda captures copies, not this, so the thread reads no member while the guard is in
    // use.
    pending_ = std::async(std::launch::async, [wallet = wallet_, network = network_] {
        name_this_thread("wallet-role");
        const Role role = read_role(wallet, network);
        remember(wallet, network, role);
        return std::make_pair(role.role, role.agent_of);
    });
}

// A future from std::async waits in its destructor, so destroying the guard blocks until a running
// read ends.
WalletGuard::~WalletGuard() = default;

std::optional<std::string> WalletGuard::await_role() {
    if (!pending_.valid()) return std::nullopt;
    try {
        // get() can be called only once; afterwards pending_ is invalid, so a second call returns
        // nothing and keeps the role already set.
        std::tie(role_, agent_of_) = pending_.get();
    } catch (const std::exception& e) {
        std::string cause = without_final_stop(e.what());
        // Drops a trailing "Nothing was sent" (16 characters) from the cause, since require's own
        // sentence ends with it.
        if (cause.size() > 19 && cause.ends_with("Nothing was sent")) {
            cause = without_final_stop(cause.substr(0, cause.size() - 16));
        }
        return cause;
    }
    return std::nullopt;
}

void WalletGuard::require() {
    // No usable key means nothing to check here.
    if (wallet_.empty()) return;
    if (const std::optional<std::string> cause = await_role()) {
        throw NotReady("Varnel could not confirm that this key is an API wallet of your account (" + *cause +
                       "). Nothing was sent.");
    }
    if (auto refusal = _role_refusal(role_, agent_of_, account_)) throw NotReady(*refusal);
}

void WalletGuard::require_for_close() {
    if (wallet_.empty()) return;
    if (await_role()) return;  // unread: role_ stays empty, which refuses nothing
    if (auto refusal = _role_refusal(role_, agent_of_, account_)) throw NotReady(*refusal);
}

// The temporary guard reads and checks at once, so nothing overlaps its read.
void require_api_wallet(const Json& config, const Json& secrets) { WalletGuard(config, secrets).require(); }

void _forget_roles() {
    RoleMemory& m = memory();
    MutexLock lock(m.mutex);
    m.roles.clear();
}

}  // namespace varnel::wallet_guard
