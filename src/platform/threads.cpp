/*
 * Names the calling thread with pthread_setname_np, cut first to 15 bytes.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <string>

namespace varnel {

void name_this_thread(std::string_view name) {
    const std::string kept(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace varnel
