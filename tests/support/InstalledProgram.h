#pragma once

#include "CoreLib/Base/Resources.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvia::test {

// The client as a package installs it (bin/quorvia beside share/quorvia) in a test's folder,
// first on PATH while it lives: tests run from the build folder, whose program is never the one
// started at login.
class InstalledProgramOnPath {
public:
    explicit InstalledProgramOnPath(const std::filesystem::path& prefix) : program_(prefix / "bin" / "quorvia")
    {
        std::filesystem::create_directories(installedResourcesDirectory(program_));
        std::filesystem::create_directories(program_.parent_path());
        std::ofstream(program_) << "#!/bin/sh\n";
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        if (const char* path = std::getenv("PATH"))
            previous_ = path;
        ::setenv("PATH", (program_.parent_path().string() + ":" + previous_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~InstalledProgramOnPath()
    {
        if (previous_)
            ::setenv("PATH", previous_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    InstalledProgramOnPath(const InstalledProgramOnPath&) = delete;
    InstalledProgramOnPath& operator=(const InstalledProgramOnPath&) = delete;

    const std::filesystem::path& program() const { return program_; }

private:
    std::filesystem::path program_;
    std::optional<std::string> previous_;
};

}  // namespace quorvia::test
