// What a TLS client checks the server's certificate against, set on one
// connection before its handshake: an IP literal against the IP SANs, with no
// SNI (RFC 6066 section 3); a name against the DNS SANs, without partial
// wildcards, and sent as SNI. For every client of ours over OpenSSL (the
// HTTP client, DNS over TLS); compiled with the Asio SSL layer.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

#include <string>

namespace zelvane {

// invalid_argument when OpenSSL refuses the name.
boost::system::error_code expect_peer(SSL* ssl, const std::string& name);

}  // namespace zelvane
