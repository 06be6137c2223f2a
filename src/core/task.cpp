#include "core/task.hpp"

#include "core/log.hpp"

namespace zelvane {

std::string exception_text(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_task_failure(std::string_view target, std::string_view task, std::exception_ptr e) {
    if (!e) return;
    // The target varies by caller, so the per-call-site level cache of the
    // macros does not apply; failures are rare enough to ask the filter.
    if (!log::detail::compute_enabled(log::Level::Error, target)) return;
    const std::string text = exception_text(e);
    log::emit(log::Level::Error, target, "task failed", log::kv("task", task), log::kv("error", text));
}

}  // namespace zelvane
