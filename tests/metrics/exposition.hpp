// Reads a Prometheus text exposition back into its samples, for tests that
// check what a scrape says.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace zelvane::test {

// Every sample of an exposition, by its name and labels as written.
using Series = std::map<std::string, double>;

inline Series parse_exposition(const std::string& text) {
    Series out;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

}  // namespace zelvane::test
