#include "config/unknown_keys.hpp"

#include "core/log.hpp"

namespace zelvane::config {

void log_unknown_keys(std::span<const UnknownKey> keys) {
    constexpr std::string_view k_target = "zelvane::config";
    for (const auto& k : keys) {
        if (k.did_you_mean) {
            ZLOG_WARN(k_target, "unknown configuration key", log::kv("key", k.key), log::kv("line", k.line),
                      log::kv("did_you_mean", *k.did_you_mean));
        } else {
            ZLOG_WARN(k_target, "unknown configuration key", log::kv("key", k.key), log::kv("line", k.line));
        }
    }
}

}  // namespace zelvane::config
