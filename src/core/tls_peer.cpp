/*
 * Tries the name as an IP literal first; that parse alone decides which identity goes into the
 * connection's verify parameters.
 */
#include "core/tls_peer.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

namespace zelvane {

boost::system::error_code expect_peer(SSL* ssl, const std::string& name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return boost::asio::error::invalid_argument;
        return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Certificate check and SNI take the same name, and a refused host skips the SNI call. OpenSSL
    // copies the string, so the const_cast leads to no write.
    if (SSL_set1_host(ssl, name.c_str()) != 1 ||
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str())) != 1) {
        return boost::asio::error::invalid_argument;
    }
    return {};
}

}  // namespace zelvane
