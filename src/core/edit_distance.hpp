// How far apart two names are, for "did you mean" hints on mistyped
// configuration keys and command-line options. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zelvane {

// Edits (insert, delete, substitute one byte, or swap two adjacent ones)
// that turn `a` into `b`: the optimal string alignment distance, in which
// "dsn" is one edit from "dns".
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest `name`, when it is at most two edits away and not
// `name` itself; the first of equally near ones.
std::optional<std::string_view> nearest_name(std::string_view name, std::span<const std::string_view> candidates);

}  // namespace zelvane
