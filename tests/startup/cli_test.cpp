// The command line read into what the service does: the configuration path,
// --check-config, and a warning for each argument not taken as given.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane::cli {
namespace {

Command parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "zelvane");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse(argv);
}

TEST(CommandLine, ParseTable) {
    using Kind = Warning::Kind;
    const std::string fallback = "config/default.toml";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Command expected;
    };
    const Case cases[] = {
        {"nothing", {}, {fallback, false, {}}},
        {"a path", {"--config", "a.toml"}, {"a.toml", false, {}}},
        {"the equals form", {"--config=a.toml"}, {"a.toml", false, {}}},
        {"check after the path", {"--config", "a.toml", "--check-config"}, {"a.toml", true, {}}},
        {"check before the path", {"--check-config", "--config", "a.toml"}, {"a.toml", true, {}}},
        {"check alone", {"--check-config"}, {fallback, true, {}}},
        {"--config without its value",
         {"--check-config", "--config"},
         {fallback, true, {{Kind::MissingValue, "--config"}}}},
        {"the value is the next argument, whatever it reads",
         {"--config", "--check-config"},
         {"--check-config", false, {}}},
        {"the first --config decides",
         {"--config", "a.toml", "--config", "b.toml", "--config=c.toml"},
         {"a.toml",
          false,
          {{Kind::IgnoredArgument, "--config"},
           {Kind::IgnoredArgument, "b.toml"},
           {Kind::IgnoredArgument, "--config=c.toml"}}}},
        {"a mistyped option, its path left over",
         {"--cnofig", "a.toml"},
         {fallback, false, {{Kind::UnknownOption, "--cnofig", "--config"}, {Kind::IgnoredArgument, "a.toml"}}}},
        {"near --check-config",
         {"--check-conf"},
         {fallback, false, {{Kind::UnknownOption, "--check-conf", "--check-config"}}}},
        {"a flag given a value",
         {"--check-config=yes"},
         {fallback, false, {{Kind::UnknownOption, "--check-config=yes", "--check-config"}}}},
        {"nothing near", {"--verbose"}, {fallback, false, {{Kind::UnknownOption, "--verbose"}}}},
        {"not options of ours",
         {"serve", "-v", "--", "-"},
         {fallback,
          false,
          {{Kind::IgnoredArgument, "serve"},
           {Kind::IgnoredArgument, "-v"},
           {Kind::IgnoredArgument, "--"},
           {Kind::IgnoredArgument, "-"}}}},
        // Answered before the service starts; nothing to warn about here.
        {"info options", {"--version", "--help"}, {fallback, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Command got = parsed(c.args);
        EXPECT_EQ(got.config_path, c.expected.config_path);
        EXPECT_EQ(got.check_only, c.expected.check_only);
        EXPECT_EQ(got.warnings, c.expected.warnings);
    }
}

}  // namespace
}  // namespace zelvane::cli
