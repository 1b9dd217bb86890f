#pragma once
// The dispatch: one complete request in, its answer out. Reads the body,
// finds the route, takes the desk lock for the routes that run under it
// (routes.h names them), and turns a failure into its status and sentence.
#include <memory>
#include <string>

#include "platform/http_server.h"
#include "service/server.h"

namespace varnel::server {

// What every request of one service shares.
struct Shared {
    Options options;
    // "http://127.0.0.1:{port}": set once the port is bound, before the
    // first request is served.
    std::string address;
};

// The HTTP layer's options that answer by the shared route table.
[[nodiscard]] HttpServerOptions dispatch_options(const std::shared_ptr<Shared>& shared);

}  // namespace varnel::server
