#include "RecordsFixture.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"

#include <fstream>
#include <set>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

class KeptNoticesTest : public RecordsFixture {
protected:
    // The note files as the set-aside queue left them.
    std::set<std::string> notesOnDisk()
    {
        registry->setAsideQueue().sync([] {});
        std::set<std::string> ids;
        std::error_code error;
        for (fs::recursive_directory_iterator it(*registry->context()->dataDirectoryURL() / KeptNotices::kFolder, error), end;
             !error && it != end; it.increment(error))
            if (it->is_regular_file())
                ids.insert(it->path().stem().string());
        return ids;
    }
    std::vector<KeptNotices::Untold> takeUntold()
    {
        std::optional<std::vector<KeptNotices::Untold>> taken;
        KeptNotices::takeUntold(*registry, [&](std::vector<KeptNotices::Untold> untold) { taken = std::move(untold); });
        // The queue's look has posted its answer to the main queue once a later task ran there.
        registry->setAsideQueue().sync([] {});
        mainQueue->runPending();
        EXPECT_TRUE(taken.has_value());
        return taken.value_or(std::vector<KeptNotices::Untold>());
    }
    static std::set<std::string> idsOf(const std::vector<KeptNotices::Untold>& untold)
    {
        std::set<std::string> ids;
        for (const auto& each : untold)
            ids.insert(each.note.id);
        return ids;
    }
};

// Two removals note their notices; each note goes only once its own notice was heard, and one
// nobody heard is told again, by itself, without touching the other.
TEST_F(KeptNoticesTest, ANoteGoesOnlyOnceHeardAndEachOnItsOwn)
{
    auto first = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", "/kept/one");
    auto second = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", "/kept/two");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(notesOnDisk(), (std::set<std::string>{first->id, second->id}));
    EXPECT_TRUE(takeUntold().empty()) << "both are being told by their removals";

    KeptNotices::told(*registry, *first, false);
    const auto again = takeUntold();
    EXPECT_EQ(idsOf(again), std::set<std::string>{first->id}) << "nobody heard it: told again";
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front().note.folder, fs::path("/kept/one"));
    EXPECT_EQ(again.front().note.why, "erased on the service");
    EXPECT_TRUE(takeUntold().empty()) << "not twice at once";

    KeptNotices::told(*registry, *second, true);
    EXPECT_EQ(notesOnDisk(), std::set<std::string>{first->id}) << "the other note stays";
    KeptNotices::told(*registry, again.front().note, true);
    EXPECT_TRUE(notesOnDisk().empty());
}

// A kill in the middle of a note's write leaves its hidden temporary file: it is no note, and it
// goes at the next telling, so that the notes folder does not outlive every note.
TEST_F(KeptNoticesTest, WhatAKillLeftOfANotesWriteGoes)
{
    const auto folder = *registry->context()->dataDirectoryURL() / KeptNotices::kFolder / "tenant-1a2b3";
    fs::create_directories(folder);
    std::ofstream(folder / ".0b1c.json.Ab12Cd") << "{\"why\": \"erased";
    EXPECT_TRUE(takeUntold().empty());
    EXPECT_TRUE(notesOnDisk().empty());
}

// A desktop whose windows stay open until the test answers them.
class HeldWindows : public AlertPresenter {
public:
    void present(const AlertRequest& request, Handler handler) override { open.emplace_back(request, std::move(handler)); }
    std::vector<std::pair<AlertRequest, Handler>> open;
};

// No notification server takes a notice nobody heard: a window shows it, and only the person's
// answer to that window is hearing it. Answered, the note goes and is never told again; left
// open, the note stays, and a server that appears tells it and removes it.
TEST_F(KeptNoticesTest, AWindowTellsWhatNoServerTookAndOnlyItsAnswerIsHearing)
{
    auto windows = std::make_shared<HeldWindows>();
    auto factories = registry->factories();
    factories.alertPresenter = [windows] { return windows; };
    registry->setFactories(factories);
    auto notices = registry->uiNotificationManager();
    const fs::path folder = root / "Quorvia Kept Files" / "erased" / "Acme";
    fs::create_directories(folder);
    std::ofstream(folder / "kept.txt") << "unsent";
    const auto tellPending = [&] {
        ServiceRemoval::tellPendingNotices(*registry);
        registry->setAsideQueue().sync([] {});
        mainQueue->runPending();
    };

    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the window answered" : "the window left open");
        windows->open.clear();
        auto note = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", folder);
        ASSERT_TRUE(note);
        KeptNotices::told(*registry, *note, false);  // a kill cut its telling short
        tellPending();
        ASSERT_EQ(windows->open.size(), 1u) << "no server: a window tells it";
        const auto& shown = windows->open.front().first;
        EXPECT_NE(shown.message.find(folder.string()), std::string::npos) << shown.message;
        EXPECT_NE(shown.message.find("kept.txt"), std::string::npos) << shown.message;
        EXPECT_EQ(notesOnDisk(), std::set<std::string>{note->id}) << "shown is not heard";

        if (answered) {
            windows->open.front().second(AlertResponse::FirstButton, {});
            EXPECT_TRUE(notesOnDisk().empty()) << "the person saw it";
            tellPending();
            EXPECT_EQ(windows->open.size(), 1u) << "heard, it is never told again";
            continue;
        }
        std::vector<QVUINotificationManager::KeptWork> delivered;
        notices->setKeptDelivery([&](const QVUINotificationManager::KeptWork& notice) {
            delivered.push_back(notice);
            notice.answered(true);
        });
        tellPending();
        notices->setKeptDelivery(nullptr);
        EXPECT_EQ(delivered.size(), 1u) << "a server that appears tells what the open window did not get heard";
        EXPECT_TRUE(notesOnDisk().empty());
    }
}

}  // namespace
}  // namespace quorvia::test
