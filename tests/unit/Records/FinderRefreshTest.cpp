#include "RecordsFixture.h"

#include "CoreLib/App/Workspace.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

namespace quorvia::test {
namespace {

class FinderRefresh : public RecordsFixture {};

// Folders are touched, so that file managers list them again; a placeholder (whose preview
// arrived) is only forgotten by the kernel and keeps the document's date.
TEST_F(FinderRefresh, TouchesEachPathOffTheMainThreadButAPlaceholderAndCompletesOnceAfterFailures)
{
    namespace fs = std::filesystem;
    const fs::path folder = root / "mnt" / "Acme" / "A";
    fs::create_directories(folder);
    const fs::path placeholder = folder / "plan.txt.quorvia";
    std::ofstream(placeholder) << "note";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(placeholder, old);
    fs::last_write_time(folder, old);

    Workspace workspace(*registry);
    std::atomic<int> completions{0};
    std::atomic<bool> completedOnMain{true};
    workspace.refreshPaths({"", placeholder.string(), folder.string(), (root / "mnt" / "missing").string()}, [&] {
        completedOnMain = isMainThread();
        ++completions;
    });
    ASSERT_TRUE(mainQueue->runUntil([&] { return completions.load() == 1; }, 10));
    EXPECT_FALSE(completedOnMain);
    EXPECT_GT(fs::last_write_time(folder), old);
    EXPECT_EQ(fs::last_write_time(placeholder), old);
    EXPECT_TRUE(recorder->contains("vfs.invalidatePath /Acme/A/plan.txt.quorvia"));
    // The kernel is asked to forget both drive paths; the empty entry is skipped.
    EXPECT_TRUE(recorder->contains("vfs.invalidatePath /Acme/A"));
    EXPECT_TRUE(recorder->contains("vfs.invalidatePath /missing"));

    // Off the main thread, since the drive's answer needs it.
    workspace.refreshRootPath();
    EXPECT_TRUE(mainQueue->runUntil([&] { return recorder->contains("vfs.invalidatePath /"); }, 10));

    std::atomic<bool> tenantDone{false};
    workspace.refreshTenantPath("no-such-tenant", [&] { tenantDone = true; });
    ASSERT_TRUE(mainQueue->runUntil([&] { return tenantDone.load(); }, 10));
}

}  // namespace
}  // namespace quorvia::test
