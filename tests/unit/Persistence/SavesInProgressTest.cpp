#include "CoreLib/Persistence/SavesInProgress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

// A copy of a file is of one closed save only when no save of it was open when the copy began
// and none began while it was made; saves of other files, and saves closed before, do not count.
TEST(SavesInProgressTest, AWatchIsQuietOnlyWhenNoSaveOfItsFileWasOpenOrBegan)
{
    const fs::path folder = fs::temp_directory_path() / ("quorvia-saves-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    std::ofstream(folder / "watched") << "closed save";
    std::ofstream(folder / "other") << "another file";
    const auto watched = *SavesInProgress::identityOf(folder / "watched");
    const auto other = *SavesInProgress::identityOf(folder / "other");
    ASSERT_NE(watched, other);

    struct Case {
        const char* name;
        std::function<void()> before;  // before the watch begins
        std::function<void()> during;  // while the copy is made
        bool quiet;
    };
    const Case cases[] = {
        {"nothing", [] {}, [] {}, true},
        {"a save closed before", [&] { SavesInProgress::begin(watched); SavesInProgress::end(watched); }, [] {}, true},
        {"a save of another file", [&] { SavesInProgress::begin(other); }, [&] { SavesInProgress::begin(other); }, true},
        {"a save open", [&] { SavesInProgress::begin(watched); }, [] {}, false},
        {"a save begun and closed", [] {}, [&] { SavesInProgress::begin(watched); SavesInProgress::end(watched); }, false},
        {"a save begun", [] {}, [&] { SavesInProgress::begin(watched); }, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        each.before();
        {
            SavesInProgress::Watch watch(watched);
            each.during();
            EXPECT_EQ(watch.quiet(), each.quiet);
        }
        // Every save of the case ends: the next case starts with none open.
        while (SavesInProgress::inProgress(watched))
            SavesInProgress::end(watched);
        while (SavesInProgress::inProgress(other))
            SavesInProgress::end(other);
        SavesInProgress::Watch after(watched);
        EXPECT_TRUE(after.quiet());
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quorvia::test
