#pragma once

#include <string>

namespace quorvel::test {

// The output and exit status of a shell command (standard error included).
struct CommandOutput {
    int status = -1;
    std::string output;
};

// Runs `command` with /bin/sh and collects what it prints.
CommandOutput run_shell(const std::string& command);

// `text` in single quotes, safe as one shell word.
std::string shell_quote(const std::string& text);

}  // namespace quorvel::test
