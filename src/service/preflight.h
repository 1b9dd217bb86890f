#pragma once
// The setup checklist, served by GET /api/preflight, which does not take the
// desk lock. The commonest reasons a first order fails are knowable before
// anything is sent: the account address is the API wallet's own, the wallet
// was never approved for the account on this network, the account holds
// nothing there, or the key is a main wallet's key. These checks name each
// of them from the settings, the keys and three reads of the exchange's
// information API; nothing here signs or sends an order, and no model is
// called. The guard that refuses such a key at each send is
// trade/wallet_guard.h.
#include "platform/json_text.h"

namespace varnel::preflight {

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
//   wallet_role    the wallet's role on that network (userRole); a main
//                  wallet's key fails with wallet_guard::MAIN_KEY
//   address_mixup  the account address is not an API wallet's address
//   check_model    auto mode's check provider and what it needs, present
//   home_folder    the home folder is the user's and no other user may change it
//   secrets_file   secrets.json is readable by the user alone
//   home_files     no other user owns or may write a file Varnel acts on
//                  (config.toml, stops.json, stop_bindings.json,
//                  orders.jsonl, journal.md)
// The reads run in parallel on the configured network, each bounded
// by the information API's time-out. A read that fails makes its checks
// "warn" with the reason; this function never throws for that. A wallet role
// read here is remembered for the send guard (wallet_guard::remember). Safe
// from any thread.
[[nodiscard]] Json checklist(const Json& config, const Json& secrets);

// The checklist for the settings and keys as stored now. Reads the files
// without the desk lock (every save replaces a whole file at once).
// Never throws: settings that cannot be read fail the network check with the
// reason and leave the other checks "warn".
[[nodiscard]] Json checklist();

}  // namespace varnel::preflight
