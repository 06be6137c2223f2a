// Asio's OpenSSL layer, compiled once like the rest of Asio (asio_impl.cpp),
// in its own library so that only TLS users link OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
