#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zelvane::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
}

Key new_key() {
    Key k{EVP_EC_gen("P-256")};
    if (!k) die("EVP_EC_gen");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("X509_add_ext");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, valid from `from_days` to `to_days`
// around now, signed by `issuer`/`issuer_key` (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, long from_days, long to_days, X509* issuer, EVP_PKEY* issuer_key,
               const char* san, bool ca, long serial) {
    Cert cert{X509_new()};
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelvane tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    if (ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, san);
    }
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) die("X509_sign");
    return cert;
}

std::string cert_pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out{data, static_cast<std::size_t>(n)};
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out{data, static_cast<std::size_t>(n)};
    BIO_free(bio);
    return out;
}

constexpr const char* k_good_names = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

const TestPki& TestPki::get() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "zelvane test CA", -1, 30, nullptr, nullptr, nullptr, true, 1);
    ca_pem_ = cert_pem(ca.get());

    struct Leaf {
        TestCert kind;
        const char* san;
        long from, to;
        bool self_signed;
    };
    std::string loopback = "DNS:localhost";
    for (int i = 1; i <= 254; ++i) loopback += ",IP:127.0.0." + std::to_string(i);
    const Leaf leaves[] = {
        {TestCert::Good, k_good_names, -1, 30, false},
        {TestCert::WrongHost, "IP:127.0.0.2,DNS:other.example", -1, 30, false},
        {TestCert::Expired, k_good_names, -10, -1, false},
        {TestCert::SelfSigned, k_good_names, -1, 30, true},
        {TestCert::Loopback, loopback.c_str(), -1, 30, false},
    };
    long serial = 2;
    for (const auto& s : leaves) {
        Key k = new_key();
        Cert c = s.self_signed
                     ? make_cert(k.get(), "localhost", s.from, s.to, nullptr, nullptr, s.san, false, serial++)
                     : make_cert(k.get(), "localhost", s.from, s.to, ca.get(), ca_key.get(), s.san, false, serial++);
        leaves_[static_cast<int>(s.kind)] = CertAndKey{cert_pem(c.get()), key_pem(k.get())};
    }

    const auto path =
        std::filesystem::temp_directory_path() / ("zelvane-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream{path} << ca_pem_;
    ca_file_ = path.string();
    // Removed when the process ends normally.
    static const std::string to_remove = ca_file_;
    std::atexit([] { std::filesystem::remove(to_remove); });
}

CertAndKey TestPki::leaf(TestCert kind) const { return leaves_[static_cast<int>(kind)]; }

}  // namespace zelvane::test
