// A DoH upstream whose answers are as large as asked: the echo answer for the
// query (its ID and question, so real clients accept it) followed by TXT
// records until the message reaches `answer_size` bytes. Real clients pick
// their own query IDs, so a fixed scripted body cannot answer them.
#pragma once

#include "core/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvane::test {

class BigAnswerUpstream {
public:
    explicit BigAnswerUpstream(std::size_t answer_size);
    ~BigAnswerUpstream();
    BigAnswerUpstream(const BigAnswerUpstream&) = delete;
    BigAnswerUpstream& operator=(const BigAnswerUpstream&) = delete;

    std::string url() const;
    // Requests answered so far.
    std::size_t request_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::test
