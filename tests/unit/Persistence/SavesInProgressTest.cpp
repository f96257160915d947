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

// What waits for a file's saves to be closed runs once, when the last open save of that file
// ends (at once when none is open); the end of another file's save does not wake it.
TEST(SavesInProgressTest, WhatWaitsForTheCloseRunsOnceWhenTheLastSaveOfItsFileEnds)
{
    const SavesInProgress::FileIdentity watched{1, 424242}, other{1, 434343};
    struct Case {
        const char* name;
        int open;        // saves of the file open when the wait begins
        bool otherEnds;  // a save of another file ends meanwhile
    };
    const Case cases[] = {{"none open", 0, false}, {"one open", 1, false}, {"two open", 2, true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        for (int i = 0; i < each.open; ++i)
            SavesInProgress::begin(watched);
        int runs = 0;
        SavesInProgress::whenClosed(watched, [&] { ++runs; });
        if (each.otherEnds) {
            SavesInProgress::begin(other);
            SavesInProgress::end(other);
        }
        for (int i = 0; i < each.open; ++i) {
            EXPECT_EQ(runs, 0) << "woken with " << each.open - i << " save(s) still open";
            SavesInProgress::end(watched);
        }
        EXPECT_EQ(runs, 1);
        // A later save and its close do not run it again.
        SavesInProgress::begin(watched);
        SavesInProgress::end(watched);
        EXPECT_EQ(runs, 1);
    }
}

}  // namespace
}  // namespace quorvia::test
