// The boundary of a task nobody awaits. An exception means a bug: the
// completion handler given to co_spawn catches everything that escaped the
// task and logs it at ERROR ("task failed", with the task's name and the
// exception's text), so it never reaches the worker's run loop.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zelvane {

// What the exception says: what() for a std::exception, else "unknown
// exception". Empty for a null pointer.
std::string exception_text(std::exception_ptr e);

// Logs "task failed" under `target` when `e` is set. Both views must outlive
// the task (string literals and k_target constants do).
void log_task_failure(std::string_view target, std::string_view task, std::exception_ptr e);

// co_spawn(ex, task(), TaskFailureLogger{k_target, "UDP receive loop"});
struct TaskFailureLogger {
    std::string_view target;
    std::string_view task;
    void operator()(std::exception_ptr e) const { log_task_failure(target, task, e); }
};

}  // namespace zelvane
