// Base64 (RFC 4648): the standard alphabet with padding for HTTP Basic
// credentials, and the strict unpadded URL-safe decoder of DoH GET.
#pragma once

#include "core/bytes.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace zelvane::base64 {

// Standard alphabet, "=" padded.
std::string encode(std::string_view data);

// Strict base64url without padding: only the canonical encoding is accepted.
// Errors: "Invalid symbol 61, offset 4.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 2.", "Invalid padding".
struct DecodeError {
    std::string text;
};
boost::system::result<Bytes, DecodeError> decode_url_nopad(std::string_view text);

}  // namespace zelvane::base64
