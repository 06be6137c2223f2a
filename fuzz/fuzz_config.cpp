// Feeds arbitrary bytes to the TOML mapping, the checks of what it maps and
// the resolver-list parser.
// Beyond not crashing, checks the promises of the error texts: never empty,
// and a positioned text always has its five lines with carets on the fourth.
#include "config/check.hpp"
#include "config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};

    std::vector<zelvane::config::UnknownKey> unknown;
    auto config = zelvane::config::AppConfig::parse(text, &unknown);
    if (!config) {
        const std::string message = config.error().message();  // error() returns a copy
        if (message.empty()) std::abort();
        if (message.starts_with("TOML parse error at line ")) {
            std::size_t lines = 1, pos = 0;
            std::size_t line_starts[5] = {};
            while (lines < 5 && (pos = message.find('\n', pos)) != std::string_view::npos) {
                line_starts[lines++] = ++pos;
            }
            if (lines < 5) std::abort();
            const auto carets = std::string_view{message}.substr(line_starts[3], line_starts[4] - line_starts[3] - 1);
            if (carets.find('^') == std::string_view::npos) std::abort();
        }
    } else {
        (void)zelvane::config::check(*config);
        // Each names a key at a line of the text.
        for (const auto& key : unknown) {
            if (key.key.empty() || key.line == 0) std::abort();
        }
    }

    for (const auto& entry : zelvane::config::parse_resolver_list(text)) {
        // Trimming never leaves White_Space at the ends; spot-check ASCII.
        for (const auto& part : {std::string_view{entry.name}, std::string_view{entry.url}}) {
            if (!part.empty() && (part.front() == ' ' || part.back() == ' ')) std::abort();
        }
    }
    return 0;
}
