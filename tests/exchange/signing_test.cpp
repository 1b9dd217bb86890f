// How an action is signed: every signing vector of the exchange's fact sheet
// (MessagePack, action hash, EIP-712 digest, signature on both networks) and
// the complete signed body of an order.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/signing.h"
#include "exchange/wire.h"
#include "platform/eth_key.h"

namespace varnel::signing_test {
namespace {

// Most vectors sign with KEY_A and the nk_ vectors with KEY_B. A vector's key decides every
// expected r, s and v, so moving a row to the other key means replacing all of its signatures.
constexpr const char* KEY_A = "0x0123456789012345678901234567890123456789012345678901234567890123";
// KEY_A is also the wallet behind every signed_body check below, whose expected signatures are
// copied from KEY_A rows of the table.
constexpr const char* KEY_B = "0x822e9959e022b78423eb653a62ea0020cd283e71a2a8133a6ff2aeffaf373cff";

// The expected result of signing one connection id on one network: the digest built from it and
// the signature over that digest. Each hex value is written with the 0x prefix that hex_0x prints.
struct Signed {
    // Mainnet and testnet rows differ here for the same connection id, so the network flag enters
    // the digest and not the action hash.
    const char* digest;
    // First half of the signature as 0x-prefixed hex, compared as a whole string, so leading zeros
    // must be kept.
    const char* r;
    // Second half of the signature, written and compared in the same form as r.
    const char* s;
    // Recovery value, compared as a plain integer; every row in the table holds 27 or 28.
    int v;
};

// One signing case traced from end to end: an action with its nonce, vault and expiry, then the
// MessagePack bytes the action must pack to, then the action hash (the connection id), then a
// digest and signature for each network.
struct Vector {
    const char* name;
    // Hex private key handed to Wallet::from_hex; always KEY_A or KEY_B in this table.
    const char* key;
    const char* action;  // JSON, keys in hash order
    // Enters the connection id alongside the action; several rows use zero, and the nk_ rows share
    // one value.
    std::uint64_t nonce;
    // When set, it changes the connection id but not the packed action. l1_dummy and
    // l1_dummy_vault share their MessagePack bytes yet hash differently, as do nk_base and
    // nk_vault.
    std::optional<std::string_view> vault;
    // Likewise enters only the hash. nk_base and nk_expires pack to identical bytes with different
    // connection ids, and nk_both sets vault and expiry together for a fourth id.
    std::optional<std::uint64_t> expires_after;
    // Expected packing as bare lowercase hex with no 0x prefix, which is why the test strips the
    // first two characters of hex_0x's output before comparing.
    const char* msgpack;
    // Expected action_hash result with its 0x prefix; it is also the input to both networks'
    // digests.
    const char* connection_id;
    // Expected outcome when agent_digest is given true for the network flag.
    Signed mainnet;
    // Expected outcome with the flag false: the same connection id gives a different digest and
    // therefore a different signature.
    Signed testnet;
};

// Sections 11 and 13.6 of the exchange's fact sheet: the official SDK's
// tests, the independent SDK's tests and the derived order and cancel vectors.
const std::vector<Vector> VECTORS = {
    {"phantom_agent_production", KEY_A, R"({"type":"order","orders":[{"a":4,"b":true,"p":"1670.1","s":"0.0147","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})",
     1677777606040, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16104a162c3a170a6313637302e31a173a6302e30313437a172c2a17481a56c696d697481a3746966a3496f63a867726f7570696e67a26e61",
     "0x0fcbeda5ae3c4950a548021552a4fea2226858c4453571bf3f24ba017eac2908",
     {"0xbe5eb0697b77c2acfeaa07a3d4913ae5d06489c63bfd143c5d3d66540a196c43",
      "0xe302c107c0048633293299b066317048f69f685aa4f536fe56c050efaf04996c",
      "0x70e01d4d26e3d724fb8f8ab54b3f2544a37ea1b092f83532349405274f3f3962", 28},
     {"0xeb995f6f09994a13de522ce0cc454871e81500e01de770e09d9fa6f5d2742601",
      "0x54d5cc489d4fa822a2788ecbdfe19d8dd478b9373cf0024b19aeb8452dc15474",
      "0x0eef26897cba04c5670c683b27c3601deb3189295a5670dda0b7cb97efe1b860", 28}},
    {"l1_dummy", KEY_A, R"({"type":"dummy","num":100000000000})",
     0, std::nullopt, std::nullopt,
     "82a474797065a564756d6d79a36e756dcf000000174876e800",
     "0xf528daee6a0bd11407b483cfcd9a48c56884180b70ee86f124053e5fc1bf4d57",
     {"0xe0aabfac88a47d3e7028b6ba6a94b30c8afcfffac26cbce788cf362b1312eafa",
      "0x053749d5b30552aeb2fca34b530185976545bb22d0b3ce6f62e31be961a59298",
      "0x755c40ba9bf05223521753995abb2f73ab3229be8ec921f350cb447e384d8ed8", 27},
     {"0xc05ce2df9d9d18fab3570746cc27e1136a4020a28561171a24f60c2258989224",
      "0x542af61ef1f429707e3c76c5293c80d01f74ef853e34b76efffcb57e574f9510",
      "0x17b8b32f086e8cdede991f1e2c529f5dd5297cbe8128500e00cbaf766204a613", 28}},
    {"l1_order", KEY_A, R"({"type":"order","orders":[{"a":1,"b":true,"p":"100","s":"100","r":false,"t":{"limit":{"tif":"Gtc"}}}],"grouping":"na"})",
     0, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16101a162c3a170a3313030a173a3313030a172c2a17481a56c696d697481a3746966a3477463a867726f7570696e67a26e61",
     "0x884f2c32bb6dbdd65f6033e32fb28c0cb6f5b345db0f6471fd3366d85c9252c1",
     {"0xa5cfed1f2d7948de30aecacc7fea3c5e05c1e759020e96239847879b906f801e",
      "0xd65369825a9df5d80099e513cce430311d7d26ddf477f5b3a33d2806b100d78e",
      "0x2b54116ff64054968aa237c20ca9ff68000f977c93289157748a3162b6ea940e", 28},
     {"0x606be2d25f68768f876dc04a2c3c86ceafd2d6a3c3cbb963454462d6734ebfa6",
      "0x82b2ba28e76b3d761093aaded1b1cdad4960b3af30212b343fb2e6cdfa4e3d54",
      "0x6b53878fc99d26047f4d7e8c90eb98955a109f44209163f52d8dc4278cbbd9f5", 27}},
    {"l1_order_cloid", KEY_A, R"({"type":"order","orders":[{"a":1,"b":true,"p":"100","s":"100","r":false,"t":{"limit":{"tif":"Gtc"}},"c":"0x00000000000000000000000000000001"}],"grouping":"na"})",
     0, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739187a16101a162c3a170a3313030a173a3313030a172c2a17481a56c696d697481a3746966a3477463a163d92230783030303030303030303030303030303030303030303030303030303030303031a867726f7570696e67a26e61",
     "0x0ba500cedd8f4ba6ded620a0b1cd04f124d9ba745e2e2893fcc763bcc1444af5",
     {"0x54a60f6e5107c3ebbd5600ce51c5c208b66c4acdaddf159d34f380f4985f4a3f",
      "0x041ae18e8239a56cacbc5dad94d45d0b747e5da11ad564077fcac71277a946e3",
      "0x3c61f667e747404fe7eea8f90ab0e76cc12ce60270438b2058324681a00116da", 27},
     {"0x40529778f312dd898fe2e3b86a6f8ad38db2e4fb6e2d8012349b6021407c5328",
      "0xeba0664bed2676fc4e5a743bf89e5c7501aa6d870bdb9446e122c9466c5cd16d",
      "0x7f3e74825c9114bc59086f1eebea2928c190fdfbfde144827cb02b85bbe90988", 28}},
    {"l1_dummy_vault", KEY_A, R"({"type":"dummy","num":100000000000})",
     0, "0x1719884eb866cb12b2287399b15f7db5e7d775ea", std::nullopt,
     "82a474797065a564756d6d79a36e756dcf000000174876e800",
     "0xde9e09a7a3da45cc694096d4bfdcd89bc1b892d05497c5ecc1f56c335945184c",
     {"0xfc2d745b97fc2d89fbca951d3665f56f14e8b2fa19d21dbd137ab115fcd5b4f1",
      "0x003c548db75e479f8012acf3000ca3a6b05606bc2ec0c29c50c515066a326239",
      "0x4d402be7396ce74fbba3795769cda45aec00dc3125a984f2a9f23177b190da2c", 28},
     {"0xae91fb8ce73153ef15612f60dea044c325a342b9a8b0cbd0df8d3c8c66bef395",
      "0xe281d2fb5c6e25ca01601f878e4d69c965bb598b88fac58e475dd1f5e56c362b",
      "0x7ddad27e9a238d045c035bc606349d075d5c5cd00a6cd1da23ab5c39d4ef0f60", 27}},
    {"l1_tpsl_order", KEY_A, R"({"type":"order","orders":[{"a":1,"b":true,"p":"100","s":"100","r":false,"t":{"trigger":{"isMarket":true,"triggerPx":"103","tpsl":"sl"}}}],"grouping":"na"})",
     0, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16101a162c3a170a3313030a173a3313030a172c2a17481a77472696767657283a869734d61726b6574c3a9747269676765725078a3313033a47470736ca2736ca867726f7570696e67a26e61",
     "0x430a86fb9876e901920d931f5bb20c9d011f6389bd179f39a73c09e6219adcad",
     {"0x012ce9a26d8326e9de0e2e76709c076b94cec6b137031928ec7334c8f3c4028f",
      "0x98343f2b5ae8e26bb2587daad3863bc70d8792b09af1841b6fdd530a2065a3f9",
      "0x6b5bb6bb0633b710aa22b721dd9dee6d083646a5f8e581a20b545be6c1feb405", 27},
     {"0x28f89042e8188e26f18fb164d9c705db8dcfd6a7e74e793d4917a318dd45f799",
      "0x971c554d917c44e0e1b6cc45d8f9404f32172a9d3b3566262347d0302896a2e4",
      "0x206257b104788f80450f8e786c329daa589aa0b32ba96948201ae556d5637eac", 28}},
    {"create_sub_account", KEY_A, R"({"type":"createSubAccount","name":"example"})",
     0, std::nullopt, std::nullopt,
     "82a474797065b06372656174655375624163636f756e74a46e616d65a76578616d706c65",
     "0x9a7b5272baf65d28b0589bd50863a42ac35897553a6beb274e625b6faf7d6bb1",
     {"0x4423e9ec1018e626f959974e00f3715aa1d91ad58815ae8f11f8c7283e70973c",
      "0x51096fe3239421d16b671e192f574ae24ae14329099b6db28e479b86cdd6caa7",
      "0x0b71f7d293af92d3772572afb8b102d167a7cef7473388286bc01f52a5c5b423", 27},
     {"0x1467a6a95a4a57ea2b1cb7af29b52aa9922df169c5ee945f641d10ccee9d6c21",
      "0xa699e3ed5c2b89628c746d3298b5dc1cca604694c2c855da8bb8250ec8014a5b",
      "0x53f1b8153a301c72ecc655b1c315d64e1dcea3ee58921fd7507e35818fcc1584", 28}},
    {"sub_account_transfer", KEY_A, R"({"type":"subAccountTransfer","subAccountUser":"0x1d9470d4b963f552e6f671a81619d395877bf409","isDeposit":true,"usd":10})",
     0, std::nullopt, std::nullopt,
     "84a474797065b27375624163636f756e745472616e73666572ae7375624163636f756e7455736572d92a307831643934373064346239363366353532653666363731613831363139643339353837376266343039a969734465706f736974c3a37573640a",
     "0xd12f71eba9e3e792812bfdf01a6a92f4d4016bb0541e850b41f770891c0cc447",
     {"0x16d4f3be13b4dfbbe7015924637e6b2cbf8f63eb3c21538c3f5ad73a4b5022c4",
      "0x43592d7c6c7d816ece2e206f174be61249d651944932b13343f4d13f306ae602",
      "0x71a926cb5c9a7c01c3359ec4c4c34c16ff8107d610994d4de0e6430e5cc0f4c9", 28},
     {"0x16771266fdd99cee549b98d7e3aa30dcace521c450372abf12c3f804a3e96304",
      "0xe26574013395ad55ee2f4e0575310f003c5bb3351b5425482e2969fa51543927",
      "0x0efb08999196366871f919fd0e138b3a7f30ee33e678df7cfaf203e25f0a4278", 28}},
    {"schedule_cancel_none", KEY_A, R"({"type":"scheduleCancel"})",
     0, std::nullopt, std::nullopt,
     "81a474797065ae7363686564756c6543616e63656c",
     "0xa2887a3147b6542306b61d311a056fd1753913d63cc904f30cba61712a98f4ae",
     {"0xb2501a589d58456ff3fcb01a4b5e82f70745856837c35dc88c9dc8eb0262cd4f",
      "0x6cdfb286702f5917e76cd9b3b8bf678fcc49aec194c02a73e6d4f16891195df9",
      "0x6557ac307fa05d25b8d61f21fb8a938e703b3d9bf575f6717ba21ec61261b2a0", 27},
     {"0x7ed5032a58c1a14bffb06942a63f6ea3cbc688352cb7cf0b76c26ec80c6a16ee",
      "0xc75bb195c3f6a4e06b7d395acc20bbb224f6d23ccff7c6a26d327304e6efaeed",
      "0x342f8ede109a29f2c0723bd5efb9e9100e3bbb493f8fb5164ee3d385908233df", 28}},
    {"schedule_cancel_time", KEY_A, R"({"type":"scheduleCancel","time":123456789})",
     0, std::nullopt, std::nullopt,
     "82a474797065ae7363686564756c6543616e63656ca474696d65ce075bcd15",
     "0x4be18e445114437c5d1d9dd35a09f5601a3cc34ed4ac94a0281251b9bd8f6832",
     {"0x9393b4b91056b0153438d4e16380db88f41a0e56d8d9e508084748b19e475598",
      "0x609cb20c737945d070716dcc696ba030e9976fcf5edad87afa7d877493109d55",
      "0x16c685d63b5c7a04512d73f183b3d7a00da5406ff1f8aad33f8ae2163bab758b", 28},
     {"0x40daefeaa4ffca7e11aa99be35f1afc0a15ec5137f3240f778284d8bd6d42639",
      "0x4e4f2dbd4107c69783e251b7e1057d9f2b9d11cee213441ccfa2be63516dc5bc",
      "0x706c656b23428c8ba356d68db207e11139ede1670481a9e01ae2dfcdb0e1a678", 27}},
    {"nk_base", KEY_B, R"({"type":"order","orders":[{"a":0,"b":true,"p":"30000","s":"0.1","r":false,"t":{"limit":{"tif":"Gtc"}}}],"grouping":"na"})",
     1234567890, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16100a162c3a170a53330303030a173a3302e31a172c2a17481a56c696d697481a3746966a3477463a867726f7570696e67a26e61",
     "0x25367e0dba84351148288c2233cd6130ed6cec5967ded0c0b7334f36f957cc90",
     {"0xcc75e280af3b69b8300145bcab1391410ee7ca49605f05e52cf7f1c5709c8334",
      "0x61078d8ffa3cb591de045438a1ae2ed299b271891d1943a33901e7cfb3a31ed8",
      "0x0e91df4f9841641d3322dad8d932874b74d7e082cdb5b533f804964a6963aef9", 28},
     {"0x896c4d8162f44055459294c8c024118bd661cd5da3ac7dad4784885e6aac53f3",
      "0x6b0283a894d87b996ad0182b86251cc80d27d61ef307449a2ed249a508ded1f7",
      "0x6f884e79f4a0a10af62db831af6f8e03b3f11d899eb49b352f836746ee9226da", 27}},
    {"nk_vault", KEY_B, R"({"type":"order","orders":[{"a":0,"b":true,"p":"30000","s":"0.1","r":false,"t":{"limit":{"tif":"Gtc"}}}],"grouping":"na"})",
     1234567890, "0x1234567890123456789012345678901234567890", std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16100a162c3a170a53330303030a173a3302e31a172c2a17481a56c696d697481a3746966a3477463a867726f7570696e67a26e61",
     "0x214e2ea3270981b6fd18174216691e69f56872663139d396b10ded319cb4bb1e",
     {"0x09ad7a1ed44c7547506754fbeadd9db2708c19b49afdc5e387cb898a9d926f75",
      "0x77151b3ae29b83c8affb3791568c6452019ba8c30019236003abb1efcd809433",
      "0x55668c02f6ad4a1c335ce99987b7545984c4edc1765fe52cf115a423dc8279bb", 27},
     {"0x7710bb19cbc5d6ed2a69f68620c34ab2c4456f593cb515b6cfe2ca331a8d068c",
      "0x294a6cf713483c129be9af5c7450aca59c9082f391f02325715c0d04b7f48ac1",
      "0x119cfd947dcd2da1d1064a9d08bcf07e01fc9b72dd7cca69a988c74249e300f0", 27}},
    {"nk_expires", KEY_B, R"({"type":"order","orders":[{"a":0,"b":true,"p":"30000","s":"0.1","r":false,"t":{"limit":{"tif":"Gtc"}}}],"grouping":"na"})",
     1234567890, std::nullopt, 1234567890ull,
     "83a474797065a56f72646572a66f72646572739186a16100a162c3a170a53330303030a173a3302e31a172c2a17481a56c696d697481a3746966a3477463a867726f7570696e67a26e61",
     "0xc30b002ba3775e4c31c43c1dfd3291dfc85c6ae06c6b9f393991de86cad5fac7",
     {"0xdc3803ef75a4076e68bfa75c1dc970a3f66ffb65898d0fe5eaedbb781f9a0260",
      "0x162a52128fb58bc6adb783e3d36913c53127851144fc45c5603a51e97b9202fd",
      "0x469571eb0a2101a32f81f9584e15fd35c723a6089e106f4f33798dbccf7cd416", 28},
     {"0xb10e94821094e2d358093879faaa7cba9b3679ddb4019cc2c35daaa4f7e9e274",
      "0x5094989a7c0317db6553f21dd7f90d43415e8bd01af03829de249d4ea0aa5f66",
      "0x491d04966e81662bd4e70d607fac30e71803c01733f4f66ff7299b0470675b8b", 27}},
    {"nk_both", KEY_B, R"({"type":"order","orders":[{"a":0,"b":true,"p":"30000","s":"0.1","r":false,"t":{"limit":{"tif":"Gtc"}}}],"grouping":"na"})",
     1234567890, "0x1234567890123456789012345678901234567890", 1234567890ull,
     "83a474797065a56f72646572a66f72646572739186a16100a162c3a170a53330303030a173a3302e31a172c2a17481a56c696d697481a3746966a3477463a867726f7570696e67a26e61",
     "0x2d62412aa0fc57441b5189841d81554a6a9680bf07204e1454983a9ca44f0744",
     {"0x1d96539af8772c93f88b3ba39f8dfd39df6cec76160d932581fdad0c8a8fb926",
      "0x78fcca006d7fdfaf1f66978ef7a60280246fc3e7a5b39a68a1656c3e42c58bf1",
      "0x61a09957de7f0886c2bdffb7a94e3a257bf240796883ea6ceaf4d0be37055cdd", 27},
     {"0x4c561c6931e6c38681d60932c8614a99ac1ba6b28255e4e36f2646fb7d87fb30",
      "0x3a0bbbd9fadca54f58a2b7050899cecb97f68b2f693c63e91ca60510427326d7",
      "0x60f75f12cae7b9dc18b889406192afcaf13f40d2f8c68cc01f7f83f3fb5deb23", 27}},
    {"market_open_buy_eth", KEY_A, R"({"type":"order","orders":[{"a":1,"b":true,"p":"1999.1","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})",
     1700000000000, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16101a162c3a170a6313939392e31a173a4302e3035a172c2a17481a56c696d697481a3746966a3496f63a867726f7570696e67a26e61",
     "0x662d5e9e714f97b183f9d6018dfdf66ad134e57380b89f91dd6f2d5fd9865af0",
     {"0x3605a5087614e7c5057957afe9e3398c06e1b5e219c4b60e86ec1ac95bef0ddb",
      "0x1d746dc5d6b841d17f6c56bdd6371b5b978191f56d1a000d8bdceec6f3b31758",
      "0x2e750f376b64b78aab55364f6597af5559d6ba5ac0eb3b15699e3431831fcac7", 28},
     {"0x180e800d4b355e2d759c7332346164aa3ad84e3a760e94287a0539fa1f609cb2",
      "0xb67d451d76f3b272114a11b8110c0d41678a0ffbb895456ded019ebea3700c25",
      "0x50129dfd1b0d033dec5c651f0bf3f2d76dc7ff85742afa876d8969404f7a9a8e", 27}},
    {"market_close_short_atom", KEY_A, R"({"type":"order","orders":[{"a":2,"b":true,"p":"9.8053","s":"0.45","r":true,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})",
     1700000000001, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739186a16102a162c3a170a6392e38303533a173a4302e3435a172c3a17481a56c696d697481a3746966a3496f63a867726f7570696e67a26e61",
     "0x6d35bd5d6c4585b02b2a1a010c28f21abf732299454dc9de6f6016a3218be5ba",
     {"0xfd24b35fc742cbfa9b91f7b4c28ac33f14a3397dfdb18b399f9cb217565165ba",
      "0x0e25b5e2ee1a2be72545413d3241d6d74318e476b7661b3707322c895fb20ce8",
      "0x51555e94f21b782a15a6462960582c75f208af6e501caeb95d1768888e881f0d", 27},
     {"0xca20a985dce3532f6a7971c79f955bd696e358a9045dd643443cef8a3dd5a858",
      "0x47de34305daffa18968b2dfa9cce8319fc4735e8c54207868511bb72dbfbe9c4",
      "0x08ea6f814666c6933af0a774bdb25722f8573d858bc5f096004b21549ee154ed", 28}},
    {"market_open_buy_eth_expires", KEY_A, R"({"type":"order","orders":[{"a":1,"b":true,"p":"1999.1","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})",
     1700000000000, std::nullopt, 1700000060000ull,
     "83a474797065a56f72646572a66f72646572739186a16101a162c3a170a6313939392e31a173a4302e3035a172c2a17481a56c696d697481a3746966a3496f63a867726f7570696e67a26e61",
     "0xe8800c519ea941faaee3c1cd9f93136ab86e592ae9394fca5883b3bdcaf77f9b",
     {"0x3dfc17edc5d3977bb4c7dfaf6d38a1c2ef455bf8b297c63aa22a36e662d3b75d",
      "0x56d21bceba9a9a7cc9a8231de1d9d88d600eed2519a443b959c92a6fe3a22ad3",
      "0x4dc80c6137fc7a545dc423b101920df1920975e5189d162aed89ca0e56eab096", 27},
     {"0x70e4eaa0fdfd08753bbbfc7faf4bb4bc36966371e74d28aa20a5b69190b3932d",
      "0x91612ac92016a0f060d63cf1a7b32975f4ce6dd323f13469e7f92876eace1cc4",
      "0x4331c0845051d4d1fad1202769625c2beec1c50ca7ecd496ceb4575761e7ed53", 27}},
    // Section 13.6: cancels and a stop-market order, with and without expiresAfter.
    {"cancel_by_cloid", KEY_A, R"({"type":"cancelByCloid","cancels":[{"asset":0,"cloid":"0x000000000000000000000000000000ab"}]})",
     1700000000000, std::nullopt, std::nullopt,
     "82a474797065ad63616e63656c4279436c6f6964a763616e63656c739182a5617373657400a5636c6f6964d92230783030303030303030303030303030303030303030303030303030303030306162",
     "0xf08310e11f12a9f526afa7f00b645b49190e27e8cc648eb107c254074c5fa00c",
     {"0x47a5d3a3c444f30efd6278a6db6717549924fc26c4da13920ef8c717b22c1309",
      "0x051bc2fd49cca9eaafa304764d661be15ebef4073e7b23b19182a054a1adad61",
      "0x4d58265a8b35c547137e0d6ae6a67cb0461fde5804e0031eb6776f753321f0bd", 27},
     {"0xe51b3d621ec8a531323d19e3123a26ecde81a677aeee20d8363e50f4759e262a",
      "0x76cdbf53f870079d609d3b47e541c77764e5fcd7d84a395ae84f6eacbcf6fc02",
      "0x21ea9ef9b01f02be34beeb26492a53262413c3644a843d3c4d9c84154a41dee8", 28}},
    {"cancel_oid", KEY_A, R"({"type":"cancel","cancels":[{"a":0,"o":123456789}]})",
     1700000000000, std::nullopt, std::nullopt,
     "82a474797065a663616e63656ca763616e63656c739182a16100a16fce075bcd15",
     "0xdb71705050659e5985b6f2be3929a51c19b8b8216089fb39e31a8c7e67c3cdb3",
     {"0x07ba4b6a1786785b256eae80d8d09aac30418995cafe03b0a35fcc8385a5dc23",
      "0xb310cce7be049df255902a1a096f2f79332c1611adcf3983151728e43c2db8a1",
      "0x313fd44c6ae32b8173269dc8597ce68e411d4ccfac3c82b73f032ad1bc52f940", 28},
     {"0x2a8ceef14f7846b5323a07b84e31f1fadd1a9600800c743cf13394e205b6a578",
      "0x7ed2cd4d56239218cefb882fee7b274f0213db230075a3869896d53170a473dc",
      "0x6f940ccac6e378821877045d863e19d785c4025f51ce3189735ef9d3dc9c7c40", 28}},
    {"stop_market_sell_btc", KEY_A, R"({"type":"order","orders":[{"a":0,"b":false,"p":"53100","s":"0.01","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"59000","tpsl":"sl"}},"c":"0x000000000000000000000000000000cd"}],"grouping":"na"})",
     1700000000000, std::nullopt, std::nullopt,
     "83a474797065a56f72646572a66f72646572739187a16100a162c2a170a53533313030a173a4302e3031a172c3a17481a77472696767657283a869734d61726b6574c3a9747269676765725078a53539303030a47470736ca2736ca163d92230783030303030303030303030303030303030303030303030303030303030306364a867726f7570696e67a26e61",
     "0x4e21bb10826d327adac7a4dd1305c561bb005d2bbfb89e0198cdb150ddfa584e",
     {"0x4346b6cc0391537f34c41d2c388bcec64402b84702c81224eff07a496865e9ae",
      "0x5e3a68aebb495860ebfe6babe4939670d8e25e7982ed2b065d1fc767297fc3d7",
      "0x58bb7adde65bf2518403e16ad9be59b2deda14ecf7915f16d279c075ce2b860a", 28},
     {"0xf7e154b43111ed9c6d693c66833f4397af8a8f39f64dc801baaff375aeba0047",
      "0x4f892674703b9ab3a50226318ec6c17f61483f0b1da9cf6540eac8d15b74b334",
      "0x1f7f81c95559a5109c46537054140994b5d578fbfd33e9fdf8f69c62e0e64dc0", 27}},
    {"stop_market_sell_btc_expires", KEY_A, R"({"type":"order","orders":[{"a":0,"b":false,"p":"53100","s":"0.01","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"59000","tpsl":"sl"}},"c":"0x000000000000000000000000000000cd"}],"grouping":"na"})",
     1700000000000, std::nullopt, 1700000030000ull,
     "83a474797065a56f72646572a66f72646572739187a16100a162c2a170a53533313030a173a4302e3031a172c3a17481a77472696767657283a869734d61726b6574c3a9747269676765725078a53539303030a47470736ca2736ca163d92230783030303030303030303030303030303030303030303030303030303030306364a867726f7570696e67a26e61",
     "0x77808330d7811d2fb2090a0fa096f652ee0c6a45eb9b616ee4fed2a57ba219e3",
     {"0x775cb4fd1fe2d6ed92f0b5cae332e28c6fcea5148e18b67e36a4681735b15db3",
      "0x538a2254a7d2ab6b081fad370bf458ceee88d8f3f0b4d781d44aabe705d44672",
      "0x651f1d8ca13e253b8fb99bdc7ea8f0547d8204df64834c42b3a59266336ee2a6", 28},
     {"0xe75ef9c91b1430794b9b635105c49bd6eff5894680e8bed6957f4e5db10a9fad",
      "0x1ae3709708ad076971de82d593a7c94f349228be328e64f7ba0ecf38048b29fc",
      "0x4b5e37d6844e677c996c11848ca518f632d9ddd70cb6ff18ca2b999d6dd8b0be", 28}},
};

// Runs every vector through the whole chain in order: pack, hash, digest, sign. Because each stage
// is checked against its own expected value, a failure points at the first stage that drifted, and
// SCOPED_TRACE tags each failure with the vector's name and network.
TEST(ExchangeSigning, EveryVectorOfTheFactSheetHashesAndSignsExactly) {
    // Pins the table at 21 rows, so a row dropped while editing fails here rather than quietly
    // shrinking what is checked.
    ASSERT_EQ(VECTORS.size(), 21u);
    for (const Vector& v : VECTORS) {
        SCOPED_TRACE(v.name);
        // The test relies on parsing keeping the keys in the order written, since the expected
        // bytes, and so every later value, depend on that order.
        const Json action = Json::parse(v.action);
        // msgpack_bytes returns the raw packed bytes in a std::string; they are viewed as unsigned
        // bytes so hex_0x can print them.
        const std::string packed = exchange::msgpack_bytes(action);
        // substr(2) drops the "0x" that hex_0x adds, matching the table's unprefixed msgpack
        // column.
        EXPECT_EQ(hex_0x(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size())).substr(2),
                  v.msgpack);
        // action_hash combines the action with the nonce and the optional vault and expiry.
        // Checking the packing and the hash separately tells a packing fault apart from a hashing
        // one.
        const Hash32 connection_id = exchange::action_hash(action, v.nonce, v.vault, v.expires_after);
        EXPECT_EQ(hex_0x(connection_id), v.connection_id);
        // Built once per vector; both networks sign with this same wallet.
        const Wallet wallet = Wallet::from_hex(v.key);
        // Mainnet first, then testnet; the one connection id must give each network its own
        // digest.
        for (const bool mainnet : {true, false}) {
            SCOPED_TRACE(mainnet ? "mainnet" : "testnet");
            const Signed& want = mainnet ? v.mainnet : v.testnet;
            // Only the connection id and the network flag feed the digest; the nonce, vault and
            // expiry reach it through the connection id.
            const Hash32 digest = exchange::agent_digest(connection_id, mainnet);
            EXPECT_EQ(hex_0x(digest), want.digest);
            // Exact r and s can match only if signing one digest with one key always yields the
            // same signature, which every row here requires.
            const Signature signature = wallet.sign(digest);
            EXPECT_EQ(hex_0x(signature.r), want.r);
            EXPECT_EQ(hex_0x(signature.s), want.s);
            // An off-by-one recovery value would fail only here, since r and s are checked
            // separately above.
            EXPECT_EQ(signature.v, want.v);
        }
    }
}

// Builds the market_open_buy_eth action from an Order, then checks both the action's text and the
// whole signed body for it.
TEST(ExchangeSigning, TheSignedBodyIsTheFactSheetsCompleteExample) {
    // Only asset, side, price and size are set. The expected text shows what the rest default to:
    // r false, an Ioc limit, and grouping "na".
    exchange::Order order;
    order.asset = 1;
    order.is_buy = true;
    // Price and size are strings that appear in the action unchanged, so how they are formatted is
    // up to the caller and is part of what gets signed.
    order.price = "1999.1";
    order.size = "0.05";
    const Json action = exchange::order_action(order);
    // dump() must give the keys in the order a, b, p, s, r, t, which is the vector's own action
    // text; a different order would pack to different bytes and sign differently.
    EXPECT_EQ(action.dump(),
              R"({"type":"order","orders":[{"a":1,"b":true,"p":"1999.1","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})");
    // true selects mainnet. The expected r, s and v are the market_open_buy_eth mainnet row. With
    // no vault or expiry both keys are still present, as null, after the signature.
    EXPECT_EQ(exchange::signed_body(Wallet::from_hex(KEY_A), action, 1700000000000, true),
              R"({"action":{"type":"order","orders":[{"a":1,"b":true,"p":"1999.1","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"},"nonce":1700000000000,"signature":{"r":"0x1d746dc5d6b841d17f6c56bdd6371b5b978191f56d1a000d8bdceec6f3b31758","s":"0x2e750f376b64b78aab55364f6597af5559d6ba5ac0eb3b15699e3431831fcac7","v":28},"vaultAddress":null,"expiresAfter":null})");

    // A reduce-only close keeps the same key order with "r" true.
    order.asset = 2;
    // Now the market_close_short_atom order: asset 2, with is_buy left true from above.
    order.price = "9.8053";
    order.size = "0.45";
    // Only the r flag changes; the Ioc limit and the key order stay as before.
    order.reduce_only = true;
    EXPECT_EQ(exchange::order_action(order).dump(),
              R"({"type":"order","orders":[{"a":2,"b":true,"p":"9.8053","s":"0.45","r":true,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"})");
}

// With an expiry, the body carries it as a number and is signed over it: the
// fact sheet's body with expiresAfter, and the same order without one.
TEST(ExchangeSigning, AnExpiringBodyCarriesExpiresAfterAndTheSignatureOfTheExpiringVector) {
    // Every body in this test is signed with KEY_A.
    const Wallet wallet = Wallet::from_hex(KEY_A);
    // The stop_market_sell_btc action: a reduce-only sell with a market trigger and a client order
    // id after t, parsed from the vector's own text so its key order is the vector's.
    const Json stop = Json::parse(
        R"({"type":"order","orders":[{"a":0,"b":false,"p":"53100","s":"0.01","r":true,"t":{"trigger":{"isMarket":true,"triggerPx":"59000","tpsl":"sl"}},"c":"0x000000000000000000000000000000cd"}],"grouping":"na"})");
    // Passing the expiry should give the stop_market_sell_btc_expires mainnet signature. The body
    // is parsed back so its fields can be checked one at a time.
    const Json with = Json::parse(exchange::signed_body(wallet, stop, 1700000000000, true, 1700000030000ull));
    // The expiry is carried as a JSON number, not a string.
    EXPECT_EQ(with["expiresAfter"], 1700000030000ull);
    EXPECT_EQ(with["signature"]["r"], "0x538a2254a7d2ab6b081fad370bf458ceee88d8f3f0b4d781d44aabe705d44672");
    EXPECT_EQ(with["signature"]["s"], "0x651f1d8ca13e253b8fb99bdc7ea8f0547d8204df64834c42b3a59266336ee2a6");
    EXPECT_EQ(with["signature"]["v"], 28);
    // Without the fifth argument the body holds null and signs as stop_market_sell_btc, whose r
    // differs from the one above, so checking r alone shows that the expiry changed the signature.
    const Json without = Json::parse(exchange::signed_body(wallet, stop, 1700000000000, true));
    EXPECT_TRUE(without["expiresAfter"].is_null());
    EXPECT_EQ(without["signature"]["r"], "0x5e3a68aebb495860ebfe6babe4939670d8e25e7982ed2b065d1fc767297fc3d7");

    // The derived market order with an expiry, on the testnet, key order kept.
    exchange::Order order;
    // The same order as the first body test, now on testnet with an expiry, matching the testnet
    // row of market_open_buy_eth_expires (v 27).
    order.asset = 1;
    order.is_buy = true;
    order.price = "1999.1";
    order.size = "0.05";
    // The whole string is compared, so this also pins expiresAfter as the last key, after
    // vaultAddress, and written as a bare number.
    EXPECT_EQ(exchange::signed_body(wallet, exchange::order_action(order), 1700000000000, false, 1700000060000ull),
              R"({"action":{"type":"order","orders":[{"a":1,"b":true,"p":"1999.1","s":"0.05","r":false,"t":{"limit":{"tif":"Ioc"}}}],"grouping":"na"},"nonce":1700000000000,"signature":{"r":"0x91612ac92016a0f060d63cf1a7b32975f4ce6dd323f13469e7f92876eace1cc4","s":"0x4331c0845051d4d1fad1202769625c2beec1c50ca7ecd496ceb4575761e7ed53","v":27},"vaultAddress":null,"expiresAfter":1700000060000})");
}

// Checks where a client order id lands in the action and that the result hashes and signs like the
// l1_order_cloid vector.
TEST(ExchangeSigning, AClientOrderIdGoesAfterTheOrderTypeAndSignsAsTheVectorWithACloid) {
    exchange::Order order;
    order.asset = 1;
    order.is_buy = true;
    order.price = "100";
    order.size = "100";
    // A 0x-prefixed hex string, carried into the order unchanged under the key c.
    order.cloid = "0x00000000000000000000000000000001";
    // Not const because the next step edits its time-in-force.
    Json action = exchange::order_action(order);
    EXPECT_EQ(action.dump(),
              R"({"type":"order","orders":[{"a":1,"b":true,"p":"100","s":"100","r":false,"t":{"limit":{"tif":"Ioc"}},"c":"0x00000000000000000000000000000001"}],"grouping":"na"})");
    // The vector's order rests (Gtc); with that one word changed it is the vector's action.
    action["orders"][0]["t"]["limit"]["tif"] = "Gtc";
    // The trailing vault and expiry arguments are left off. The result equals the l1_order_cloid
    // connection id, a row that sets neither, so leaving them off hashes the same as passing no
    // vault and no expiry.
    EXPECT_EQ(hex_0x(exchange::action_hash(action, 0)),
              "0x0ba500cedd8f4ba6ded620a0b1cd04f124d9ba745e2e2893fcc763bcc1444af5");
    // Signed for mainnet; the expected r, s and v are the l1_order_cloid mainnet row.
    const Signature signature = Wallet::from_hex(KEY_A).sign(exchange::agent_digest(exchange::action_hash(action, 0), true));
    EXPECT_EQ(hex_0x(signature.r), "0x041ae18e8239a56cacbc5dad94d45d0b747e5da11ad564077fcac71277a946e3");
    EXPECT_EQ(hex_0x(signature.s), "0x3c61f667e747404fe7eea8f90ab0e76cc12ce60270438b2058324681a00116da");
    EXPECT_EQ(signature.v, 27);
}

TEST(ExchangeSigning, FloatsGoIntoMessagePackAsFloat64EvenWhenWhole) {
    // Numbers are packed by their JSON type, not their value. A whole double keeps the nine-byte
    // float64 form instead of shrinking to an integer, which would change every hash that contains
    // it.
    EXPECT_EQ(exchange::msgpack_bytes(Json(2.0)), std::string("\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 9));
    // A small negative integer packs into a single byte.
    EXPECT_EQ(exchange::msgpack_bytes(Json(-1)), std::string("\xff", 1));
    // A vault such as "0x1234", far shorter than the vault addresses in the table, makes
    // action_hash throw invalid_argument instead of returning a hash.
    EXPECT_THROW((void)exchange::action_hash(Json::object(), 0, std::string_view("0x1234")), std::invalid_argument);
}

}  // namespace
}  // namespace varnel::signing_test
