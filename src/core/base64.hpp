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

// Why a text is not canonical unpadded base64url: the fault, to branch on,
// and its text.
class DecodeError {
public:
    enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
    DecodeError() = default;  // boost::system::result::error() needs it
    DecodeError(Kind kind, std::string text) : kind_{kind}, text_{std::move(text)} {}
    Kind kind() const { return kind_; }
    // "Invalid symbol 61, offset 4.", "Invalid input length: 5",
    // "Invalid last symbol 66, offset 2.", "Invalid padding".
    const std::string& message() const { return text_; }

private:
    Kind kind_ = Kind::InvalidSymbol;
    std::string text_;
};

// Strict base64url without padding: only the canonical encoding is accepted.
boost::system::result<Bytes, DecodeError> decode_url_nopad(std::string_view text);

}  // namespace zelvane::base64
