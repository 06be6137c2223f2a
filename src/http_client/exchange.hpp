// What one try of an upstream exchange comes to, at every layer of the
// client (dialling, HTTP/1.1, HTTP/2): the answer, or a Failure with a code
// to branch on and the cause for the logs. HttpClient hands the try's
// Failure on as its exchange's, with the URL and the requests spent.
#pragma once

#include "core/bytes.hpp"
#include "core/failure.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace zelvane::http_client {

struct Answer {
    unsigned status = 0;
    std::string location;
    Bytes body;  // kept only for 2xx answers
};

// Every layer of the client fails with the one failure of core/failure.hpp.
using zelvane::Failure;
using zelvane::FailureKind;

using Attempt = boost::system::result<Answer, Failure>;

}  // namespace zelvane::http_client
