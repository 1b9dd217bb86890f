#pragma once
// The records lock: held around each read-modify-write of the home folder's
// files (the hidden stops, their bindings, the journal, the order log's
// settling) and never across an outside call, so that the stop watcher,
// which takes only this lock, never waits behind an exchange or a model.
// Where both are taken, the desk lock (session::desk_lock()) comes first.
#include "platform/thread_safety.h"

namespace varnel::records {

[[nodiscard]] Mutex& records_lock();

// Holds the records lock for its scope, where the thread-safety analysis sees it.
class SCOPED_CAPABILITY RecordsHold {
public:
    RecordsHold() ACQUIRE(records_lock()) { records_lock().lock(); }
    ~RecordsHold() RELEASE() { records_lock().unlock(); }
    RecordsHold(const RecordsHold&) = delete;
    RecordsHold& operator=(const RecordsHold&) = delete;
};

}  // namespace varnel::records
