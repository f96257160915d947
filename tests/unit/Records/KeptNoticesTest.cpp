#include "RecordsFixture.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/KeptWorkGathering.h"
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

// A sign-out empties the drive: the notes of files that stay on it would tell what is no longer
// true after the next sign-in, and go; those of a kept folder stay to be told.
TEST_F(KeptNoticesTest, ASignOutForgetsTheNotesOfFilesOnTheDriveOnly)
{
    const auto data = *registry->context()->dataDirectoryURL();
    auto onTheDrive = KeptNotices::add(*registry, "tenant-1a2b3", "deleted on the service", {},
                                       {{"notes.txt", "/mnt/Acme/Plans/notes.txt"}});
    auto elsewhere = KeptNotices::add(*registry, "tenant-4c5d6", "deleted on the service", {},
                                      {{"draft.txt", "/mnt/Beta/draft.txt"}});
    auto kept = KeptNotices::add(*registry, "tenant-1a2b3", "erased on the service", "/kept/one");
    ASSERT_TRUE(onTheDrive && elsewhere && kept);
    registry->setAsideQueue().sync([] {});  // the notes are written

    KeptNotices::forgetDriveNotes(data);
    EXPECT_EQ(notesOnDisk(), std::set<std::string>{kept->id});
    EXPECT_FALSE(fs::exists(data / KeptNotices::kFolder / "tenant-4c5d6")) << "a folder without notes is not spared";
}

// The words of one notice of several removals: each file named once, where it is last, and the
// summary counts each as it is.
struct KeptWordsRow {
    const char* name;
    std::vector<KeptWorkGathering::Part> parts;
    const char* summary;
    const char* body;
    const char* folder;
};

class KeptWordsTest : public ::testing::TestWithParam<KeptWordsRow> {};

TEST_P(KeptWordsTest, NameEachFileOnceWhereItIs)
{
    const auto notice = KeptWorkGathering::words(GetParam().parts);
    EXPECT_EQ(notice.summary, GetParam().summary);
    EXPECT_EQ(notice.body, GetParam().body);
    EXPECT_EQ(notice.folder, GetParam().folder);
}

const KeptWordsRow kKeptWords[] = {
    {"AFileThatStaysTwiceIsNamedOnce",
     {{"deleted on the service", {}, {}, {{"notes.txt", "/mnt/Acme/Plans/notes.txt"}}},
      {"deleted on the service", {}, {}, {{"notes.txt", "/mnt/Acme/Plans/notes.txt"}, {"draft.txt", "/mnt/Acme/Plans/draft.txt"}}}},
     "2 files with changes not yet sent stay on the drive",
     "notes.txt, draft.txt held changes not yet sent when the service took them off this drive (deleted on the service): they "
     "stay where they were (/mnt/Acme/Plans) and go up as new documents.",
     "/mnt/Acme/Plans"},
    {"AFileThatStayedAndWasSetAsideLaterIsNamedAsKept",
     {{"deleted on the service", {}, {}, {{"a.txt", "/mnt/Acme/Plans/a.txt"}}},
      {"erased on the service", "/home/Kept/1", {{"a.txt", "/mnt/Acme/Plans/a.txt"}}, {}}},
     "1 file with changes not yet sent kept",
     "a.txt held changes not yet sent when the service took it off this drive (erased on the service): kept in /home/Kept/1.",
     "/home/Kept/1"},
    {"KeptInTwoFoldersAndStayingInTwo",
     {{"erased on the service", "/home/Kept/1", {{"a.txt", "/mnt/Acme/A/a.txt"}}, {{"b.txt", "/mnt/Acme/B/b.txt"}}},
      {"deleted on the service", "/home/Kept/2", {{"c.txt", "/mnt/Acme/C/c.txt"}}, {{"d.txt", "/mnt/Acme/D/d.txt"}}}},
     "4 files with changes not yet sent: 2 kept, 2 stay on the drive",
     "a.txt held changes not yet sent when the service took it off this drive (erased on the service): kept in /home/Kept/1. "
     "c.txt held changes not yet sent when the service took it off this drive (deleted on the service): kept in /home/Kept/2. "
     "b.txt, d.txt held changes not yet sent when the service took them off this drive (erased on the service; deleted on the "
     "service): they stay where they were and go up as new documents.",
     "/home/Kept/1"},
};

INSTANTIATE_TEST_SUITE_P(Rows, KeptWordsTest, ::testing::ValuesIn(kKeptWords),
                         [](const ::testing::TestParamInfo<KeptWordsRow>& info) { return std::string(info.param.name); });

// While a hold lives the tenant's notices wait, and a second hold joins the first; the last one
// to go tells them as one. Without a hold a notice is told at once. The notes stay until the
// one notice is heard: nobody heard, they are told again, together.
TEST_F(KeptNoticesTest, AGatheringTellsOnceWhenItsLastHoldGoes)
{
    auto windows = std::make_shared<HeldWindows>();
    auto factories = registry->factories();
    factories.alertPresenter = [windows] { return windows; };
    registry->setFactories(factories);
    std::vector<QVUINotificationManager::KeptWork> told;
    auto notices = registry->uiNotificationManager();
    notices->setKeptDelivery([&](const QVUINotificationManager::KeptWork& notice) { told.push_back(notice); });
    const std::string tenantID = "tenant-1a2b3";
    const KeptNotices::File notes{"notes.txt", "/mnt/Acme/Plans/notes.txt"}, draft{"draft.txt", "/mnt/Acme/Plans/draft.txt"};
    const auto part = [&](std::vector<KeptNotices::File> stays) {
        return KeptWorkGathering::Part{"deleted on the service", {}, {}, std::move(stays)};
    };
    const auto noted = [&](std::vector<KeptNotices::File> stays) {
        auto note = KeptNotices::add(*registry, tenantID, "deleted on the service", {}, stays);
        return note ? std::vector<KeptNotices::Note>{*note} : std::vector<KeptNotices::Note>{};
    };

    auto pass = KeptWorkGathering::hold(tenantID);
    KeptWorkGathering::tell(*registry, tenantID, part({notes}), noted({notes}));
    auto joined = KeptWorkGathering::hold(tenantID);
    KeptWorkGathering::tell(*registry, tenantID, part({notes, draft}), noted({notes, draft}));
    EXPECT_EQ(notesOnDisk().size(), 2u) << "noted before they are told";
    pass.reset();
    EXPECT_TRUE(told.empty()) << "told while held";
    joined.reset();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].summary, "2 files with changes not yet sent stay on the drive");

    // No server took it, and its window is left open: both notes are told again, as one notice
    // naming each file once.
    ASSERT_TRUE(told[0].answered);
    told[0].answered(false);
    ASSERT_EQ(windows->open.size(), 1u);
    EXPECT_EQ(windows->open.front().first.message, told[0].body);
    ServiceRemoval::tellPendingNotices(*registry);
    registry->setAsideQueue().sync([] {});
    mainQueue->runPending();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].summary, told[0].summary);
    EXPECT_EQ(told[1].body, told[0].body);
    told[1].answered(true);
    EXPECT_TRUE(notesOnDisk().empty()) << "heard, the notes go";

    // No hold: told at once.
    KeptWorkGathering::tell(*registry, tenantID, part({draft}), {});
    EXPECT_EQ(told.size(), 3u);
    notices->setKeptDelivery(nullptr);
}

}  // namespace
}  // namespace quorvia::test
