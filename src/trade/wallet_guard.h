#pragma once
// The send guard: keeps a key that could withdraw, or that trades for another
// account, from signing. It asks the exchange's information API for the
// wallet's role (userRole) and remembers a settled answer; the setup
// checklist reads the same roles and feeds the same memory.
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/json_text.h"

namespace varnel::wallet_guard {

// The refusal when the key belongs to an account rather than an API wallet.
inline constexpr std::string_view MAIN_KEY =
    "This looks like a main wallet's key. Varnel needs an API wallet key: it can trade but cannot withdraw. "
    "Remove this key.";

// What a userRole answer says of an address: its role ("user", "agent",
// "vault", "subAccount", "missing", ...) and, for an agent, the account it
// trades for (lower case).
struct Role {
    std::string role;
    std::string agent_of;
};

// The userRole read of `address` on `network`. Throws the read's own failure,
// or a sentence when the answer has another shape (an agent's account that is
// not 0x and 40 hex digits included).
[[nodiscard]] Role read_role(std::string_view address, std::string_view network);

// Keeps a wallet's settled role (agent, user, vault) by wallet address and
// the information API's base, for every later guard; any other role changes
// when the wallet is approved or the address first receives funds, and is
// not kept. The key itself is never kept. Safe from any thread.
void remember(std::string_view wallet, std::string_view network, const Role& role);

// "user" or "vault": the key of an account, which could withdraw.
[[nodiscard]] bool is_main_role(std::string_view role);

// 0x and 40 hex digits, either case.
[[nodiscard]] bool is_0x_address(std::string_view text);

// The guard of one send. Made before the send's other reads so that its own
// read runs together with them; require() then waits for it. Throws NotReady
// from require():
//   MAIN_KEY when the wallet's userRole on the configured network is "user"
//     or "vault";
//   "This API wallet trades for 0x2222…, not for your account 0x5e9e….
//     Nothing was sent." for an agent of another account;
//   "Varnel could not confirm that this key is an API wallet of your account
//     ({cause}). Nothing was sent." when the read fails.
// A role of "agent" or a main role is read once per wallet and network and
// remembered for the life of the process (the account is compared at each
// send); a "missing" role is not remembered and passes, since the exchange
// refuses an unapproved signer itself. A key that is missing or not a
// private key passes: the order broker refuses it with its own sentence. Safe
// from any thread; one object serves one send.
class WalletGuard {
public:
    WalletGuard(const Json& config, const Json& secrets);
    ~WalletGuard();
    WalletGuard(const WalletGuard&) = delete;
    WalletGuard& operator=(const WalletGuard&) = delete;
    void require();
    // The guard of a reduce-only close: the same refusals as require() for a
    // role that was read (or remembered), but a read that failed lets the
    // close go, since a close can only make the account hold less and the
    // exchange refuses a signer that may not trade it. Call once, instead of
    // require().
    void require_for_close();

private:
    // Waits for the role read, if one is running; the failure's cause
    // (without its final stop or "Nothing was sent") when it failed.
    std::optional<std::string> await_role();

    std::string wallet_;
    std::string account_;
    std::string network_;
    std::string role_;
    std::string agent_of_;
    std::future<std::pair<std::string, std::string>> pending_;
};

// A WalletGuard made and required at once.
void require_api_wallet(const Json& config, const Json& secrets);

// The refusal for a wallet's role when it trades for `account`, or nothing. Pure.
[[nodiscard]] std::optional<std::string> _role_refusal(std::string_view role, std::string_view agent_of,
                                                       std::string_view account);

// Forgets every remembered role (tests only).
void _forget_roles();

}  // namespace varnel::wallet_guard
