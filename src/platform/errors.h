#pragma once
// The program's one failure type of its own: nothing was sent. The text is one
// sentence for the person. Every other failure is a standard exception whose
// what() is likewise a sentence the page can show as it stands.
#include <stdexcept>
#include <string>

namespace varnel {

class NotReady : public std::runtime_error {
public:
    // `status`: what the service answers for it; 400 unless the refusal has a
    // status of its own (409 for a trade that changed under the page).
    explicit NotReady(const std::string& sentence, unsigned status = 400)
        : std::runtime_error(sentence), status_(status) {}
    [[nodiscard]] unsigned status() const { return status_; }

private:
    unsigned status_;
};

}  // namespace varnel
