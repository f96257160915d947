#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvia::test {

// A temporary home folder with XDG folders of its own, for processes the test starts. Removed
// at the end, after a forced unmount of any drive still mounted below it.
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path cacheHome() const { return root_ / "cache"; }
    std::filesystem::path stateHome() const { return root_ / "state"; }
    std::filesystem::path runtimeDirectory() const { return root_ / "run"; }
    // The client's data directory and its log folder.
    std::filesystem::path appData() const;
    std::filesystem::path logsDirectory() const { return appData() / "logs"; }

    // This process's environment with HOME and the XDG folders pointing here.
    std::map<std::string, std::string> environment() const;

private:
    std::filesystem::path root_;
};

// Whether a FUSE file system is mounted exactly at `folder` (from the mount table, without
// touching the folder itself).
bool isFuseMountedAt(const std::filesystem::path& folder);

// Every FUSE mount point at or below `folder`.
std::vector<std::filesystem::path> fuseMountsBelow(const std::filesystem::path& folder);

}  // namespace quorvia::test
