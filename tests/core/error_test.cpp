/*
 * Checks how a chain of errors becomes text. Each context() call puts a new outer message over the
 * error so far; report() prints the outermost first and the others as causes, while message() and
 * causes() give the same parts separately. The layout depends on the number of causes: none, one
 * without a number, or several counted from 0.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelvane {
namespace {

TEST(ErrorReport, Layouts) {
    EXPECT_EQ(Error{"top"}.report(), "Error: top\n");
    EXPECT_EQ(Error{"Address already in use (os error 98)"}.context("failed to bind to 0.0.0.0:8080").report(),
              "Error: failed to bind to 0.0.0.0:8080\n\nCaused by:\n    Address already in use (os error 98)\n");
    // A multi-line single cause continues with 4 spaces.
    EXPECT_EQ(Error{"line one\nline two"}.context("failed to load config from x").report(),
              "Error: failed to load config from x\n\nCaused by:\n    line one\n    line two\n");
    // Numbered causes, right-aligned in 5 columns; continuations with 7 spaces.
    auto e = Error{"root\ncause"}.context("middle").context("top");
    // The number takes five columns and the colon with its space two, hence seven for the
    // continuation.
    EXPECT_EQ(e.report(), "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       cause\n");
    EXPECT_EQ(e.message(), "top");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "root\ncause"}));
}

TEST(ErrorReport, SystemErrorText) {
    EXPECT_EQ(system_error_text(EADDRINUSE), "Address already in use (os error 98)");
    EXPECT_EQ(system_error_text(boost::system::error_code{ENOENT, boost::system::system_category()}),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelvane
