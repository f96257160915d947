#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvia::test {

// Sets environment variables for a test and puts the old values back: at restore(), which a
// fixture calls where its tear-down needs it, or at the end of its life.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { restore(); }

    // An empty value removes the variable.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        put(name, value);
    }

    // A home of the test's own below `root`: HOME at root/home, made here, and the XDG data and
    // configuration folders beside it.
    void setHomeBelow(const std::filesystem::path& root)
    {
        std::filesystem::create_directories(root / "home");
        set("HOME", (root / "home").string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
    }

    void restore()
    {
        if (saved_.empty())
            return;
        for (const auto& [name, value] : saved_)
            put(name, value);
        saved_.clear();
        ::tzset();
    }

private:
    static void put(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvia::test
