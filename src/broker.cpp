// Stand-in until the order broker lands: refuses every order.
#include "broker.h"

namespace varnel::broker {

Json send_open(const Json&, const Json&, const Json&) {
    throw NotReady("The order broker is not part of this build. Nothing was sent.");
}

Json send_close(const Json&, const Json&, std::string_view, std::optional<double>, double) {
    throw NotReady("The order broker is not part of this build. Nothing was sent.");
}

}  // namespace varnel::broker
