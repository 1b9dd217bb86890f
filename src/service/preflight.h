#pragma once
// The setup checklist, and the guard that keeps a main wallet's key from
// signing. The commonest reasons a first order fails are knowable before
// anything is sent: the account address is the API wallet's own, the wallet
// was never approved for the account on this network, the account holds
// nothing there, or the key is a main wallet's key. These checks name each
// of them from the settings, the keys and three reads of the exchange's
// information API; nothing here signs or sends an order, and no model is
// called.
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/json_text.h"

namespace varnel::preflight {

// The refusal when the key belongs to an account rather than an API wallet.
inline constexpr std::string_view MAIN_KEY =
    "This looks like a main wallet's key. Varnel needs an API wallet key: it can trade but cannot withdraw. "
    "Remove this key.";

// The checklist for these settings and keys:
//   {"wallet_address": "0x..." (the API wallet's address; never the key or
//    any part of it) | null, "checks": [{"name", "status", "text"}, ...]}
// with the checks in this order, each "ok", "warn" or "fail" and one
// sentence for the person:
//   network        the configured network, stated plainly
//   account        the account address: set, 0x and 40 hex digits
//   funds          the account's equity on that network by its mode
//                  (account::read: userAbstraction, clearinghouseState,
//                  spotClearinghouseState), naming the mode, and whether the
//                  exchange knows the account (userRole); "warn" when the
//                  mode could not be read
// and after the checks "account_mode": the mode as the exchange names it,
// null when unread.
//   api_key        the API wallet key: set, and a valid private key
//   wallet_role    the wallet's role on that network (userRole)
//   address_mixup  the account address is not an API wallet's address
//   check_model    auto mode's check provider and what it needs, present
//   home_folder    the home folder is the user's and no other user may change it
//   secrets_file   secrets.json is readable by the user alone
// The reads run in parallel on the configured network, each bounded
// by the information API's time-out. A read that fails makes its checks
// "warn" with the reason; this function never throws for that. A wallet role
// read here is remembered for require_api_wallet. Safe from any thread.
[[nodiscard]] Json checklist(const Json& config, const Json& secrets);

// The checklist for the settings and keys as stored now. Reads the files
// without the service lock (every save replaces a whole file at once).
// Never throws: settings that cannot be read fail the network check with the
// reason and leave the other checks "warn".
[[nodiscard]] Json checklist();

// The send guard: refuses a key that could withdraw, or that trades for
// another account, before anything is signed. Made before the send's other
// reads so that its own read runs together with them; require() then waits
// for it. Throws NotReady from require():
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

private:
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

}  // namespace varnel::preflight
