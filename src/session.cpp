#include "session.h"

namespace varnel::session {

Json& LAST() {
    static Json slot = Json::object();
    return slot;
}

std::timed_mutex& service_lock() {
    static std::timed_mutex lock;
    return lock;
}

}  // namespace varnel::session
