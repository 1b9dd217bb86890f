#pragma once
// The program's one failure type of its own: nothing was sent. The text is one
// sentence for the person. Every other failure is a standard exception whose
// what() is likewise a sentence the page can show as it stands.
#include <stdexcept>
#include <string>

namespace varnel {

class NotReady : public std::runtime_error {
public:
    explicit NotReady(const std::string& sentence) : std::runtime_error(sentence) {}
};

}  // namespace varnel
