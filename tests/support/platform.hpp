#pragma once

// What the tests need from the operating system, in one form for POSIX and Windows.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::test {

// Sets (or, with nullopt, removes) an environment variable of this process; the value is UTF-8
// text (on Windows it is set through the wide API, so accented folders survive).
void set_environment(const std::string& name, const std::optional<std::string>& value);
// The variable's value as UTF-8 text, or nullopt when it is not set.
std::optional<std::string> environment(const std::string& name);

// Sets a variable for the life of this object, then puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Why the file is readable by someone other than its owner, or nullopt when it is not: on POSIX
// its mode must be 0600; on Windows its DACL must be protected (nothing inherited) with entries
// for the current user only.
std::optional<std::string> owner_only_problem(const std::filesystem::path& file);

}  // namespace quorvel::test
