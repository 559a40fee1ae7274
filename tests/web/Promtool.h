#pragma once
// A metrics page as a test reads it: one series' value, and Prometheus's own check of the whole,
// `promtool check metrics` (Debian's prometheus package), which parses the text format and lints
// names, types and help texts.
#include "support/TempDir.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace telq::test {

// The value of one series (its name and labels exactly as written), nullopt when absent.
inline std::optional<double> seriesValue(const std::string& page, const std::string& series) {
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(series + " "))
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

// Its exit status and what it said; nullopt when promtool is not installed.
inline std::optional<std::pair<int, std::string>> promtoolCheck(const std::string& page,
                                                                const std::string& dir) {
    std::string tool;
    for (const char* at : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (::access(at, X_OK) == 0)
            tool = at;
    if (tool.empty())
        return std::nullopt;
    const std::string in = dir + "/metrics.txt";
    writeFile(in, page);
    const std::string command = tool + " check metrics < '" + in + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return std::pair{-1, std::string("popen failed")};
    std::string said;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        said.append(buf, n);
    const int status = ::pclose(p);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

} // namespace telq::test
