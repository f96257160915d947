#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

// The record of a scripted run: one line per event of the scripted services, kept in memory and,
// when a file is given, appended to it at once (tests outside the process read it).
class SessionRecorder {
public:
    SessionRecorder() = default;
    explicit SessionRecorder(std::filesystem::path file);

    void record(const std::string& event);
    std::vector<std::string> events() const;
    bool contains(const std::string& event) const;
    void clear();

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards events_ and the file
    std::vector<std::string> events_;
};

}  // namespace quorvia
