// The one dispatch of a request, and the replay that drives it over a byte
// string for fuzzing. The event loop takes the same steps between its reads
// and writes; the lane a request runs on is therefore chosen, and clamped,
// here alone.
#include "platform/detail/http_steps.h"

namespace varnel {

namespace http_detail {

HeadStep Dispatch::head(std::string_view received, Head& head) const {
    switch (parse_head(received, head)) {
        case HeadResult::incomplete: return {};
        case HeadResult::malformed:
            return {HeadStep::Next::answer, error_answer(400, "The request is not valid HTTP.")};
        case HeadResult::too_large:
            return {HeadStep::Next::answer, error_answer(431, "The request headers are too large.")};
        case HeadResult::ok: break;
    }
    if (const auto refused = refusal(head, port_)) return {HeadStep::Next::answer, error_answer(403, *refused)};
    Framing framing = frame_body(head);
    if (framing.answer) return {HeadStep::Next::answer, std::move(framing.answer)};
    return {HeadStep::Next::body, std::nullopt, framing.body_length};
}

bool Dispatch::body_fits(std::size_t held, std::size_t length) const {
    return held + length <= options_.limits.body_memory;
}

bool Dispatch::lane_has_room(std::size_t waiting) const { return waiting < options_.limits.lane_queue; }

Started Dispatch::start(IncomingRequest& request) const {
    request.lane = 0;
    std::size_t lane = options_.lane(request);
    if (lane > lanes()) lane = 0;
    if (lane == 0) {
        try {
            return {0, options_.handler(request)};
        } catch (const RunOnLane& later) {
            lane = later.lane >= 1 && later.lane <= lanes() ? later.lane : lanes();
        } catch (...) {
            return {};  // the handler's own failure: the connection closes without an answer
        }
        if (lane == 0) return {};  // no lane to wait on
    }
    request.lane = lane;
    return {lane, std::nullopt};
}

std::optional<Answer> Dispatch::on_lane(const IncomingRequest& request) const {
    try {
        return options_.handler(request);
    } catch (...) {
        // the handler's own failure, or a RunOnLane that only the loop's own
        // thread may throw: the connection closes without an answer
        return std::nullopt;
    }
}

}  // namespace http_detail

std::optional<std::string> _answer_bytes(std::string_view bytes, std::uint16_t port,
                                        const HttpServerOptions& options) {
    using namespace http_detail;
    const Dispatch dispatch(options, port);
    const auto framed = [](const std::optional<Answer>& answer) -> std::optional<std::string> {
        if (!answer) return std::nullopt;
        return _answer_head(*answer) + answer->body;
    };
    Head head;
    const HeadStep step = dispatch.head(bytes, head);
    switch (step.next) {
        case HeadStep::Next::more: return std::nullopt;  // closed before the head ended
        case HeadStep::Next::answer: return framed(step.answer);
        case HeadStep::Next::body: break;
    }
    // Nothing else is held, and no request waits for a lane.
    if (!dispatch.body_fits(0, step.body_length)) return framed(busy_answer());
    IncomingRequest request = incoming(head, bytes.substr(head.size, step.body_length));
    const Started started = dispatch.start(request);
    if (started.lane == 0) return framed(started.answer);
    if (!dispatch.lane_has_room(0)) return framed(busy_answer());
    return framed(dispatch.on_lane(request));
}

}  // namespace varnel
