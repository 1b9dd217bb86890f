// The worker lanes: a fixed pool of threads per lane, started with the lane's
// first request and living as long as the loop, so that a slow handler of one
// lane never holds up another lane nor the loop. A worker takes a connection
// whole from its lane's queue, runs the handler through the dispatch, sends
// what the socket takes at once, and hands the connection back to the loop.
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/detail/http_core.h"
#include "platform/threads.h"

namespace varnel {

void HttpServer::Core::make_lanes() {
    for (std::size_t size : options.lanes) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->number = lanes.size();
        lanes.back()->threads = size;
    }
}

void HttpServer::Core::start_workers(Lane& lane) {
    const std::shared_ptr<Core> core = self.lock();
    for (std::size_t i = 0; i < lane.threads; ++i) {
        try {
            std::thread([core, &lane] {
                name_this_thread("http-lane" + std::to_string(lane.number));
                work(core, lane);
            }).detach();
            ++workers;
            lane.started = true;
        } catch (const std::system_error&) {
            break;  // no thread to spare: the lane makes do with those it has, or tries again next time
        }
    }
}

bool HttpServer::Core::queue(Lane& lane, Owned& job) {
    {
        MutexLock lock(lane.mutex);
        if (!dispatch().lane_has_room(lane.jobs.size())) return false;
        lane.jobs.push_back(std::move(job));
    }
    lane.ready.notify_one();
    return true;
}

void HttpServer::Core::work(const std::shared_ptr<Core>& self, Lane& lane) {
    for (;;) {
        Owned c;
        {
            MutexLock lock(lane.mutex);
            while (lane.jobs.empty() && !self->stopping.load()) lane.ready.wait(lock.native());
            if (lane.jobs.empty()) return;
            c = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        c->set_answer(self->dispatch().on_lane(c->request));
        self->release_body(*c);
        if (c->answered && c->send_some() == Sent::failed) c->answered = false;
        self->hand_back(std::move(c));
    }
}

void HttpServer::Core::hand_back(Owned c) {
    {
        MutexLock lock(inbox_mutex);
        if (loop_running) {
            inbox.push_back(std::move(c));
            const std::uint64_t one = 1;
            (void)::write(wake, &one, sizeof one);
            return;
        }
    }
    finish_alone(*c);
}

void HttpServer::Core::end_lanes() {
    for (auto& lane : lanes) {
        MutexLock lock(lane->mutex);
        lane->ready.notify_all();
    }
}

}  // namespace varnel
