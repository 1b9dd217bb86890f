#pragma once
// Shared test helpers: a clean home folder and a fake HTTP transport.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/http.h"
#include "records/store.h"

namespace varnel::testing {

// Empties ~/.varnel (the test process's own temporary HOME).
inline void clear_home() {
    std::error_code ec;
    std::filesystem::remove_all(store::HOME(), ec);
}

// What a call throws, or "" when it does not.
inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The NotReady a call throws, or one with status 0 and "(no refusal)" when it
// throws nothing; another failure is rethrown.
inline NotReady refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const NotReady& refused) {
        return refused;
    }
    return NotReady("(no refusal)", 0);
}

// Records every request and answers from a script. A rule matches when its
// url and body fragments are both found in the request (empty matches all);
// the first matching rule answers. An unmatched request gets status 599.
// The script lives in shared state, so a call still running on another thread
// after the test's FakeHttp is gone stays safe.
class FakeHttp {
public:
    struct Rule {
        std::string url_part;
        std::string body_part;
        std::function<HttpResponse(const HttpRequest&)> answer;
        std::chrono::milliseconds delay{0};
    };

    FakeHttp() : state_(std::make_shared<State>()), scope_([state = state_](const HttpRequest& r) {
                     return state->handle(r);
                 }) {}

    // Answers with a fixed status and body.
    void on(std::string url_part, std::string body_part, long status, std::string body,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        on(std::move(url_part), std::move(body_part),
           [status, body = std::move(body)](const HttpRequest&) { return HttpResponse{status, body}; }, delay);
    }
    // Answers with a function (which may throw to act as a transport failure).
    void on(std::string url_part, std::string body_part, std::function<HttpResponse(const HttpRequest&)> answer,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard lock(state_->mutex);
        state_->rules.push_back({std::move(url_part), std::move(body_part), std::move(answer), delay});
    }

    // The same, ahead of every rule given before: a test's own answer over its fixture's.
    void on_first(std::string url_part, std::string body_part, long status, std::string body) {
        std::lock_guard lock(state_->mutex);
        state_->rules.insert(state_->rules.begin(),
                             {std::move(url_part), std::move(body_part),
                              [status, body = std::move(body)](const HttpRequest&) { return HttpResponse{status, body}; },
                              std::chrono::milliseconds(0)});
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Rule> rules;
        std::vector<HttpRequest> requests;

        HttpResponse handle(const HttpRequest& request) {
            Rule rule;
            bool found = false;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
                for (const auto& r : rules) {
                    if (request.url.find(r.url_part) != std::string::npos &&
                        request.body.find(r.body_part) != std::string::npos) {
                        rule = r;
                        found = true;
                        break;
                    }
                }
            }
            if (!found) return HttpResponse{599, "no scripted answer"};
            if (rule.delay.count() > 0) std::this_thread::sleep_for(rule.delay);
            return rule.answer(request);
        }
    };

    std::shared_ptr<State> state_;
    ScopedTransport scope_;
};

}  // namespace varnel::testing
