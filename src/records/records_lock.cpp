#include "records/records_lock.h"

namespace varnel::records {

Mutex& records_lock() {
    // Never destroyed: a detached recovery may still hold it while the process ends.
    static auto* shared = new Mutex;
    return *shared;
}

}  // namespace varnel::records
