// Certificates for the tests' TLS peers, made at run time with OpenSSL: one
// private CA and leaf certificates for 127.0.0.1, ::1 and localhost signed by
// it, plus the faulty kinds a client must reject. Made once per process.
#pragma once

#include <string>

namespace zelvane::test {

enum class TestCert {
    Good,        // CA-signed; SANs IP:127.0.0.1, IP:::1, DNS:localhost
    WrongHost,   // CA-signed; SANs for other names and addresses only
    Expired,     // CA-signed, valid names, expired yesterday
    SelfSigned,  // valid names, signed by itself: no trusted issuer
    Loopback,    // CA-signed; SANs IP:127.0.0.1 to IP:127.0.0.254, DNS:localhost
};

struct CertAndKey {
    std::string cert_pem;  // the leaf, then the chain up to the CA's child
    std::string key_pem;
};

class TestPki {
public:
    static const TestPki& get();

    CertAndKey leaf(TestCert kind) const;
    const std::string& ca_pem() const { return ca_pem_; }
    // A PEM file holding the CA certificate alone (for SSL_CERT_FILE).
    const std::string& ca_file() const { return ca_file_; }

    TestPki();

private:
    std::string ca_pem_;
    std::string ca_file_;
    CertAndKey leaves_[5];
};

}  // namespace zelvane::test
