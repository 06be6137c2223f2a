// The server TLS pair across reloads and ticket key rotations: which context
// a new handshake gets, and that a bad pair leaves the one in use alone.
#include "tls/server_tls.hpp"

#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace zelvane::tls {
namespace {

namespace fs = std::filesystem;
using test::TestCert;
using test::TestPki;

class ServerTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvane-tls-unit-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        files_ = {(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
        write(TestCert::Good);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(TestCert kind) {
        const auto pair = TestPki::get().leaf(kind);
        std::ofstream{files_.certificate} << pair.cert_pem;
        std::ofstream{files_.private_key} << pair.key_pem;
    }
    static long serial(const std::shared_ptr<ServerContext>& context) {
        return ASN1_INTEGER_get(X509_get_serialNumber(SSL_CTX_get0_certificate(context->native().native_handle())));
    }

    fs::path dir_;
    CertificateFiles files_;
};

TEST_F(ServerTlsTest, ReloadSwapsForNewHandshakesAndABadPairChangesNothing) {
    auto loaded = ServerTls::load(files_);
    ASSERT_TRUE(loaded) << loaded.error().reason;
    auto& tls = **loaded;
    EXPECT_TRUE(std::regex_match(tls.not_after(), std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"})) << tls.not_after();
    const auto held = tls.current(Front::Doh);  // as a connection set up now holds it
    const auto dot = tls.current(Front::Dot);
    EXPECT_NE(held, dot);  // each front its own ALPN list
    EXPECT_EQ(serial(held), 2);

    write(TestCert::Loopback);
    const auto reloaded = tls.reload();
    ASSERT_TRUE(reloaded) << reloaded.error().reason;
    EXPECT_EQ(*reloaded, tls.not_after());
    EXPECT_EQ(serial(tls.current(Front::Doh)), 6);
    EXPECT_EQ(serial(tls.current(Front::Dot)), 6);
    EXPECT_EQ(serial(held), 2);  // the earlier connection keeps its pair

    const auto in_use = tls.current(Front::Doh);
    std::ofstream{files_.private_key} << TestPki::get().leaf(TestCert::Good).key_pem;
    const auto failed = tls.reload();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().path, files_.private_key);
    EXPECT_EQ(failed.error().key, "tls_private_key");
    EXPECT_EQ(tls.current(Front::Doh), in_use);

    fs::remove(files_.certificate);
    ASSERT_FALSE(tls.reload());
    EXPECT_EQ(tls.current(Front::Doh), in_use);

    // New ticket keys come with new contexts, from the pair in use even
    // though its files are gone.
    tls.rotate_ticket_keys();
    EXPECT_NE(tls.current(Front::Doh), in_use);
    EXPECT_EQ(serial(tls.current(Front::Doh)), 6);
}

}  // namespace
}  // namespace zelvane::tls
