/*
 * Answers the results route by returning results::read() unchanged.
 */
#include "service/results_route.h"

#include "trade/results.h"

namespace varnel::server {

Json _results() { return results::read(); }

}  // namespace varnel::server
