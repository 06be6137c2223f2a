// Reading the file: the texts for unreadable input, and a whole load.
#include "config/config.hpp"
#include "env_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelvane::config {
namespace {

namespace fs = std::filesystem;

class Load : public testing::Test {
protected:
    // The directory name joins the process id and the test name, so test processes running side by
    // side, and the tests within one process, do not write into each other's files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zelvane-config-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps the bytes as given, invalid UTF-8 included. The stream is a temporary: it
    // is flushed and closed at the end of its statement, so the file is complete before the
    // returned path is loaded.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path dir_;
    EnvGuard env_;
};

TEST_F(Load, UnreadableFiles) {
    const auto missing = (dir_ / "missing.toml").string();
    // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it here. The next file
    // breaks off after two bytes of a three-byte sequence.
    const auto bad_utf8 = write("latin1.toml", "[server]\nlisten = \"caf\xe9\"\n");
    const auto truncated = write("cut.toml", "[server]\nlisten = \"\xe2\x82\"\n");
    // A directory has a path that exists, yet its contents cannot be read as a file, so it gives
    // error 21 where the missing path gives error 2. The UTF-8 cases have no system error number
    // to show.
    const std::pair<std::string, std::string> cases[] = {
        {missing, "failed to read config file " + missing + ": No such file or directory (os error 2)"},
        {dir_.string(), "failed to read config file " + dir_.string() + ": Is a directory (os error 21)"},
        {bad_utf8, "failed to read config file " + bad_utf8 + ": stream did not contain valid UTF-8"},
        {truncated, "failed to read config file " + truncated + ": stream did not contain valid UTF-8"},
    };
    for (const auto& [path, message] : cases) {
        auto result = AppConfig::load(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().message(), message);
        // The path and the reason both stand in the top message, so no separate cause is expected.
        EXPECT_TRUE(result.error().causes().empty());
    }
}

TEST_F(Load, MapsTheFileAndReportsItsErrors) {
    const auto good = write("good.toml",
                            "[server]\nlisten = \"127.0.0.1:8080\"\n[dns]\nlisten = \"127.0.0.1:5300\"\n"
                            "[upstream]\nstrategy = \"round-robin\"\n"
                            "resolvers = [{ name = \"r\", url = \"http://127.0.0.1:9/dns-query\" }]\n"
                            "[cache]\nenabled = false\nmax_entries = 10\nmax_ttl_secs = 60\n");
    auto loaded = AppConfig::load(good);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // There are two levels of failure: an unreadable or unmappable file makes the result itself an
    // error, while a refused value sits in refusal beside a usable record. Both have to be looked
    // at before the load counts as accepted.
    EXPECT_FALSE(loaded->refusal);
    // Points into loaded, which must stay alive and unassigned while config is used.
    const AppConfig* config = &loaded->config;
    EXPECT_EQ(config->server.listen, "127.0.0.1:8080");
    EXPECT_EQ(config->dns.listen, config::ListenAddresses{"127.0.0.1:5300"});
    EXPECT_EQ(config->upstream.resolvers, (std::vector<ResolverEntry>{{"r", "http://127.0.0.1:9/dns-query"}}));
    EXPECT_EQ(config->cache.max_entries, 10U);
    EXPECT_EQ(config->cache.max_ttl_secs, 60U);

    // An empty file is read without trouble and fails in the mapping, so its message carries
    // neither the path nor the "failed to read" prefix.
    auto empty = AppConfig::load(write("empty.toml", ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "missing field `server`");

    // "listen = " takes nine characters, so the value starts at column 10, and its four digits get
    // four carets.
    auto bad = AppConfig::load(write("bad.toml", "[server]\nlisten = 8080\n"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "TOML parse error at line 2, column 10\n  |\n2 | listen = 8080\n  |          ^^^^\n"
              "invalid type: integer `8080`, expected a string");
}

// A refused value comes back beside the record rather than in place of it:
// the startup logs the texts as written (the environment's included) and
// loads the TLS pair before it reports the allow list.
TEST_F(Load, ARefusalKeepsWhatCameBeforeIt) {
    // The allow entry is the one bad value; the strategy and the TLS pair pass their checks, which
    // come first.
    const auto path = write("refused.toml",
                            "[server]\nlisten = \"127.0.0.1:8080\"\nallow = [\"nowhere\"]\n"
                            "tls_certificate = \"/c.pem\"\ntls_private_key = \"/k.pem\"\n"
                            "[upstream]\nstrategy = \"failover\"\nresolvers = [[\"r\", \"http://127.0.0.1:9/\"]]\n"
                            "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n");
    auto allow = AppConfig::load(path);
    ASSERT_TRUE(allow) << allow.error().message();
    ASSERT_TRUE(allow->refusal);
    EXPECT_EQ(allow->refusal->check, Refusal::Check::Allow);
    // The parsed strategy is already filled in, although the load ended in a refusal.
    EXPECT_EQ(allow->config.upstream.selection, UpstreamStrategy::Failover);
    EXPECT_EQ(allow->config.server.tls_certificate, "/c.pem");
    EXPECT_EQ(allow->config.server.tls_private_key, "/k.pem");

    ::setenv("DOH_UPSTREAM_STRATEGY", "", 1);
    // Same file, but the empty variable now replaces "failover". The strategy check refuses first,
    // so the bad allow entry is not the one reported.
    auto strategy = AppConfig::load(path);
    ASSERT_TRUE(strategy) << strategy.error().message();
    ASSERT_TRUE(strategy->refusal);
    EXPECT_EQ(strategy->refusal->check, Refusal::Check::Strategy);
    EXPECT_EQ(strategy->refusal->error.message(),
              R"(unknown upstream strategy: "" (expected "round-robin" or "failover"))");
    EXPECT_EQ(strategy->config.server.listen, "127.0.0.1:8080");
    // The record holds the environment's text, not the file's, so a log of it shows what was
    // really refused.
    EXPECT_EQ(strategy->config.upstream.strategy, "");
    EXPECT_EQ(strategy->config.upstream.resolvers, (std::vector<ResolverEntry>{{"r", "http://127.0.0.1:9/"}}));
}

TEST_F(Load, ShippedDefaultLoads) {
    auto loaded = AppConfig::load(ZELVANE_SOURCE_DIR "/config/default.toml");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->refusal);
    // A misspelt key would not fail the mapping; it would turn up in this list.
    EXPECT_EQ(loaded->unknown_keys, std::vector<UnknownKey>{});
    const AppConfig* config = &loaded->config;
    // The shipped (and installed) file turns resolver health and hedging on.
    EXPECT_TRUE(config->upstream.health);
    EXPECT_TRUE(config->upstream.hedge);
    EXPECT_FALSE(config->cache.enabled);
}

// The configuration installed for the service is the same but for the
// answer cache, which it turns on.
TEST_F(Load, InstalledConfigurationTurnsTheCacheOn) {
    auto installed_file = AppConfig::load(ZELVANE_SOURCE_DIR "/dist/zelvane.toml");
    ASSERT_TRUE(installed_file) << installed_file.error().message();
    // A refused value would still give a successful load, so this is checked apart from the ASSERT
    // above.
    EXPECT_FALSE(installed_file->refusal);
    EXPECT_EQ(installed_file->unknown_keys, std::vector<UnknownKey>{});
    const AppConfig* installed = &installed_file->config;
    auto example_file = AppConfig::load(ZELVANE_SOURCE_DIR "/config/default.toml");
    ASSERT_TRUE(example_file);
    const AppConfig* example = &example_file->config;
    EXPECT_TRUE(installed->cache.enabled);
    EXPECT_EQ(installed->cache.max_entries, 10000u);
    // Compared with the example file rather than with literals, so the two files must be changed
    // together.
    EXPECT_EQ(installed->upstream.resolvers, example->upstream.resolvers);
    EXPECT_EQ(installed->upstream.health, example->upstream.health);
    EXPECT_EQ(installed->server.listen, example->server.listen);
    EXPECT_EQ(installed->dns.listen, example->dns.listen);
    // ... and serves its metrics on loopback, where the example has none.
    EXPECT_EQ(installed->metrics.listen, "127.0.0.1:9153");
    EXPECT_EQ(example->metrics.listen, std::nullopt);
}

}  // namespace
}  // namespace zelvane::config
