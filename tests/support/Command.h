#pragma once
// Real clients the tests run when the machine has them.

#include <cstdio>
#include <string>

namespace fixtures {

struct CommandResult {
    int status = -1;  // as pclose gives it: 0 when the command succeeded
    std::string output;
};

// Runs a shell command; answers its exit status and what it wrote to its output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
    result.status = ::pclose(pipe);
    return result;
}

// Tests that run curl skip where it is not installed.
inline bool HasCurl() { return RunCommand("command -v curl >/dev/null 2>&1").status == 0; }

}  // namespace fixtures
