// For the kill test: saves settings, keys and hidden stops in a loop, the two
// versions in turn, until it is killed. Writes one byte to its standard output
// once it has started, so the test knows the loop is under way.
#include <unistd.h>

#include "records/stops.h"
#include "records/store.h"
#include "versions.h"

int main() {
    using namespace varnel;
    const Json configs[] = {kill_test::config_version(0), kill_test::config_version(1)};
    const Json secrets[] = {kill_test::secrets_version(0), kill_test::secrets_version(1)};
    const Json stop_lists[] = {kill_test::stops_version(0), kill_test::stops_version(1)};
    const char started = '+';
    if (::write(1, &started, 1) != 1) return 1;
    for (int v = 1;; v ^= 1) {
        store::save_config(configs[v]);
        store::save_secrets(secrets[v]);
        stops::save(stop_lists[v]);
    }
}
