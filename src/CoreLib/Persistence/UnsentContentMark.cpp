#include "CoreLib/Persistence/UnsentContentMark.h"

#include "Platform/Log.h"

#include <atomic>
#include <exception>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace quorvia {

namespace fs = std::filesystem;

bool UnsentContentMark::write(const fs::path& dataDirectory)
{
    // Time and a counter: never the token of an earlier mark, in this run or a past one.
    static std::atomic<std::uint64_t> written{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string token = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
                              std::to_string(++written);
    std::ofstream mark(dataDirectory / kName, std::ios::binary | std::ios::trunc);
    mark << token;
    mark.flush();
    std::error_code ignored;
    fs::remove(dataDirectory / kRefusedName, ignored);  // new bytes: not refused yet
    if (mark)
        return true;
    QV_LOG_WARN(kLogContextPersistence, "Could not mark unsent content in {}.", dataDirectory.filename().string());
    return false;
}

bool UnsentContentMark::present(const fs::path& dataDirectory)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(dataDirectory / kName, ignored));
}

std::string UnsentContentMark::token(const fs::path& dataDirectory)
{
    // A mark that is no plain file, or fails to read, has no token: it still counts as a mark.
    std::error_code ignored;
    if (!fs::is_regular_file(dataDirectory / kName, ignored))
        return {};
    try {
        std::ifstream mark(dataDirectory / kName, std::ios::binary);
        return mark ? std::string(std::istreambuf_iterator<char>(mark), std::istreambuf_iterator<char>()) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

void UnsentContentMark::removeIfUnchanged(const fs::path& dataDirectory, const std::string& taken)
{
    if (taken.empty() || token(dataDirectory) != taken)
        return;
    std::error_code ignored;
    fs::remove(dataDirectory / kName, ignored);
    fs::remove(dataDirectory / kRefusedName, ignored);
}

void UnsentContentMark::markRefused(const fs::path& dataDirectory, const std::string& taken)
{
    if (taken.empty() || token(dataDirectory) != taken)
        return;
    std::ofstream refusal(dataDirectory / kRefusedName, std::ios::binary | std::ios::trunc);
    refusal << taken;
}

bool UnsentContentMark::refused(const fs::path& dataDirectory)
{
    std::error_code ignored;
    if (!present(dataDirectory) || !fs::exists(fs::symlink_status(dataDirectory / kRefusedName, ignored)))
        return false;
    // A refusal written after a later save took its own mark is that of older bytes: the new
    // ones were not refused. A mark without a readable token keeps whatever refusal it has.
    const std::string current = token(dataDirectory);
    if (current.empty())
        return true;
    std::ifstream refusal(dataDirectory / kRefusedName, std::ios::binary);
    const std::string refusedToken = refusal ? std::string(std::istreambuf_iterator<char>(refusal), std::istreambuf_iterator<char>())
                                             : std::string();
    return refusedToken.empty() || refusedToken == current;
}

void UnsentContentMark::remove(const fs::path& dataDirectory)
{
    std::error_code ignored;
    fs::remove(dataDirectory / kName, ignored);
    fs::remove(dataDirectory / kRefusedName, ignored);
}

std::vector<std::string> UnsentContentMark::markedFolders(const fs::path& downloads)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        if (present(it->path()))
            names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace quorvia
