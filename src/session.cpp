#include "session.h"

namespace varnel::session {

Json& LAST() {
    static Json slot = Json::object();
    return slot;
}

std::mutex& service_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace varnel::session
