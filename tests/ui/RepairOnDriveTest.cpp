/*
 * Runs the real repair on a signed-in client with its drive mounted through FUSE, against a test
 * service that records requests and can be told to fail. The fixture seeds a tenant, plants local
 * copies, walks the wizard and then judges the result from several sides: the summary, the job's
 * code, the mount notifications, the store, the requests, the files on disk and the drive's own
 * listing. The drive answers on the test's main thread, so that thread has to keep serving while
 * other threads read or write the mount.
 */
#include "ui/DriveClientFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/Reindex/ReindexManager.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "Platform/Reachability.h"
#include "support/LogScan.h"
#include "UI/Reindex/ReindexWizardSteps.h"
#include "UI/Reindex/ReindexWizardViewController.h"
#include "UI/Reindex/ReindexWizardWindowController.h"
#include "UI/WindowList.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <atomic>
#include <fstream>
#include <future>


namespace quorvia::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A signed-in client with its real drive mounted (cloud view) and the repair run from its
// wizard. Tenant "acme" holds every kind of collection, a folder tree in "Projects", a shared
// folder, and two documents in "Plans": "report.txt", whose local copy differs from the
// service's, and "notes.txt", whose local copy is the same.
class RepairOnDriveTest : public DriveClientFixture {
protected:
    static constexpr const char* kReport = "doc-00001";
    static constexpr const char* kNotes = "doc-00002";

    // Replaces the contents of the base seed's first tenant and leaves the rest of that seed as it
    // is.
    nlohmann::json seed() override
    {
        auto tree = DriveClientFixture::seed();
        auto& acme = tree["tenants"][0];
        // One collection of each kind. A rebuild keeps c1 and c4 and leaves out the archived c2
        // and the filter c3; folder f4 sits in the opt-in c4 to show that such a collection comes
        // without its subfolders.
        acme["collections"] = {
            {{"id", "c1"}, {"name", "Projects"}, {"owner", "u-acme-dana"}},
            {{"id", "c2"}, {"name", "Old"}, {"owner", "u-acme-dana"}, {"archived-date", "2020-01-01T00:00:00.000+0000"}},
            {{"id", "c3"}, {"name", "Smart"}, {"owner", "u-acme-dana"}, {"filter-params", {{"q", "x"}}}},
            {{"id", "c4"}, {"name", "Optional"}, {"owner", "u-acme-bob"}, {"need-to-opt-in", true},
             {"users", {"u-acme-dana"}}}};
        acme["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"parent", "none"}},
                           {{"id", "f11"}, {"name", "Deep"}, {"collection", "c1"}, {"parent", "f1"}},
                           {{"id", "f2"}, {"name", "Zeta"}, {"collection", "c1"}, {"parent", "none"}},
                           {{"id", "f4"}, {"name", "Hidden"}, {"collection", "c4"}, {"parent", "none"}}};
        // "server report" and the planted "my local edit" are both 13 bytes long, so the size
        // alone cannot tell that report.txt differs.
        acme["documents"] = {
            {{"id", kReport}, {"filename", "report.txt"}, {"owner", "u-acme-dana"}, {"content", "server report"},
             {"folders", {"f1"}}},
            {{"id", kNotes}, {"filename", "notes.txt"}, {"owner", "u-acme-dana"}, {"content", "same notes"},
             {"folders", {"f1"}}}};
        return tree;
    }

    void SetUp() override
    {
        DriveClientFixture::SetUp();
        // A skip in the base only returns from the base's SetUp, so it has to be passed on here
        // before anything else is set up.
        if (IsSkipped())
            return;
        auto& center = NotificationCenter::defaultCenter();
        // The mount is looked at inside the notification, at the moment the unmount is reported;
        // by the end of the repair the drive is back and the answer would be lost.
        center.addObserver(this, kVFSUnmountCompletedNotification, [this](const Notification&) {
            ++unmounts;
            mountedAtUnmount = isFuseMountedAt(mountPath());
        });
        center.addObserver(this, kVFSMountCompletedNotification, [this](const Notification&) { ++mounts; });
    }

    // The observers go first, since their closures point to this fixture and closing the windows
    // or the base teardown could still post to them. This also runs after a skipped SetUp.
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(this);
        WindowList::closeAll();
        RWSReindexing::setJobFactory({});
        DriveClientFixture::TearDown();
    }

    std::filesystem::path mountPath() const { return home.home() / "Quorvia"; }
    std::filesystem::path plans() const { return mountPath() / "Acme Corp" / "Projects" / "Plans"; }
    std::filesystem::path desktop() const { return home.home() / "Desktop"; }

    // Lists the drive down to "Plans" (a folder's children are fetched when it is listed) and
    // answers whether `name` is in it.
    bool plansHold(const std::string& name)
    {
        // Walking the entries is itself the purpose, hence the empty loop body. The error code
        // overloads turn a failed listing into an early end for that folder instead of an
        // exception, so the caller can simply try again. Callers run this through driveHolds, away
        // from the thread that serves the drive.
        std::error_code error;
        for (const auto& folder : {mountPath() / "Acme Corp", mountPath() / "Acme Corp" / "Projects", plans()})
            for (auto it = std::filesystem::directory_iterator(folder, error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error))
                ;
        return std::filesystem::exists(plans() / name, error);
    }

    // A file that cannot be opened reads as an empty string, so a comparison fails without an
    // exception.
    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Signed in, the drive mounted and "Plans" listed (so that the store knows it); "Plans" is kept
    // offline and the two documents have local copies.
    void signInWithLocalCopies()
    {
        // An assertion that fails in this helper returns from the helper alone, so tests check
        // HasFatalFailure() right after calling it.
        ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";
        ASSERT_TRUE(driveHolds([&] { return plansHold("report.txt.quorvia"); }))
            << "the drive lists the service's tree, the documents as placeholders";
        auto manager = TenantManager::forTenant("acme", *registry);
        ASSERT_TRUE(manager);
        // The listings still under way would write "Plans" back over the choice made here.
        auto provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider());
        ASSERT_TRUE(provider);
        ASSERT_TRUE(serveUntil([&] { return provider->getRestActions().empty(); })) << "the listings answered";
        auto dao = manager->dao();
        auto folder = dao->folder().findByID("f1");
        ASSERT_TRUE(folder);
        // Exists only in the local store; the service's tree does not carry it. Finding it again
        // after a rebuild therefore shows that the repair took it over from the old store.
        folder->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
        dao->save();
        // Written straight into the download folder and not through the drive, so the client does
        // not see an edit that it would upload.
        writeLocal(kReport, "my local edit");
        writeLocal(kNotes, "same notes");
    }

    // The document's id names both the outer folder and the file, with "1" between them:
    // doc-00001/1/doc-00001. The download folder must be known, so this is for use after signing
    // in.
    std::filesystem::path dataFile(const std::string& documentID) const
    {
        return *registry->context()->downloadDirectoryURL() / documentID / "1" / documentID;
    }
    void writeLocal(const std::string& documentID, const std::string& content)
    {
        std::filesystem::create_directories(dataFile(documentID).parent_path());
        std::ofstream(dataFile(documentID), std::ios::binary) << content;
    }

    // The wizard, walked to its check step with "Acme Corp" chosen.
    ReindexWizardViewController* walkToCheck()
    {
        // Gives null when the window, the tenant's single row or the check step is not reached. A
        // wizard that refuses the repair is still returned, so callers look at the Continue button
        // themselves.
        PopoverEnvironment environment;
        environment.registry = registry.get();
        auto* window = ReindexWizardWindowController::showWizard(environment);
        if (!window)
            return nullptr;
        auto* wizard = window->contentViewController();
        wizard->continueButton()->click();
        auto* tenants = static_cast<RWSTenantSelection*>(wizard->steps()[1].get())->tableView();
        auto found = tenants->findItems("Acme Corp", Qt::MatchExactly);
        if (found.size() != 1)
            return nullptr;
        tenants->setCurrentItem(found.front());
        wizard->continueButton()->click();
        return wizard->currentIndex() == 2 ? wizard : nullptr;
    }

    // Runs the repair from the check step until the summary shows (on success after Continue).
    // `prepare` sees the real job before it starts.
    RWSSummary* repairThroughTheWizard(const std::function<void(ReindexManager&)>& prepare = {})
    {
        // The factory stays in place until TearDown, longer than this call, so it holds its own
        // copy of `prepare`.
        RWSReindexing::setJobFactory([this, prepare](ServiceRegistry& services) {
            job = std::make_shared<ReindexManager>(services);
            if (prepare)
                prepare(*job);
            return job;
        });
        auto* wizard = walkToCheck();
        // A refusal at the check step means there is no repair to wait for.
        if (!wizard || !wizard->continueButton()->isEnabled())
            return nullptr;
        // The baselines are taken just before the click that starts the repair. Signing in has
        // already mounted the drive and sent requests, and neither may count as the repair's.
        journalBefore = lastJournalEntry();
        unmounts = 0;
        mounts = 0;
        wizard->continueButton()->click();
        // There are two ways to end: a failure moves to the summary (4) by itself, while a success
        // stays on the repair step (3) with Continue enabled. Waiting for the summary alone would
        // never see a success finish.
        const bool ended = serveUntil(
            [&] {
                return wizard->currentIndex() == 4 ||
                       (wizard->currentIndex() == 3 && wizard->continueButton()->isEnabled());
            },
            240);
        if (!ended)
            return nullptr;
        if (wizard->currentIndex() == 3)
            wizard->continueButton()->click();
        // The drive is back (after a failure too) before the outcome is judged.
        serveUntil([&] { return job && !registry->context()->reindexInProgress() && mounts > 0; }, 60);
        // Returned even if the wait above ran out, so the tests check the mounts and the context
        // themselves.
        return static_cast<RWSSummary*>(wizard->steps()[4].get());
    }

    // Highest sequence number in the journal, whatever the order of its entries, or 0 when it is
    // empty.
    std::uint64_t lastJournalEntry()
    {
        std::uint64_t last = 0;
        for (const auto& entry : server.journal())
            last = std::max<std::uint64_t>(last, entry["seq"].get<std::uint64_t>());
        return last;
    }
    // The paths of the service's requests since the repair started.
    std::vector<std::string> repairRequests(const std::string& method)
    {
        std::vector<std::string> paths;
        // The comparison is strict: with journalBefore at 40, entry 40 belongs to the time before
        // the repair and 41 is the first that counts.
        for (const auto& entry : server.journal(journalBefore))
            if (entry["seq"].get<std::uint64_t>() > journalBefore && entry["method"] == method)
                paths.push_back(entry["path"].get<std::string>());
        return paths;
    }

    // The tenant's store as the drive uses it now.
    std::shared_ptr<DAOTenant> store()
    {
        // Asked anew on every call, because a repair puts another store in place and a pointer
        // fetched earlier would not show it.
        auto manager = TenantManager::forTenant("acme", *registry);
        return manager ? manager->dao() : nullptr;
    }

    std::shared_ptr<ReindexManager> job;
    std::uint64_t journalBefore = 0;
    int unmounts = 0;
    int mounts = 0;
    // Starts as true, so a repair that never unmounts also fails the check that the drive was
    // away.
    bool mountedAtUnmount = true;
};

TEST_F(RepairOnDriveTest, AnIdleTenantIsRebuiltFromTheServiceWithTheDriveAwayAndBack)
{
    signInWithLocalCopies();
    if (HasFatalFailure())
        return;
    const auto tenantFolder = *registry->context()->dataDirectoryURLForTenant("acme");
    std::vector<std::string> openAtSwap;
    int moves = 0;
    // The hook stands in for the rename of the store's folders. On the first move it notes which
    // files below the tenant's folder this process still has open, then it does the real rename.
    auto* summary = repairThroughTheWizard([&](ReindexManager& repair) {
        repair.setRenameForTesting([&](const std::filesystem::path& from, const std::filesystem::path& to) {
            if (++moves == 1) {
                // The closing slash limits the match to files inside the folder; the sibling with
                // "-tmp" added to its name starts with the same text and must not count.
                const std::string below = tenantFolder.string() + "/";
                std::error_code error;
                for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
                    // A descriptor can vanish between the listing and this read; its error then
                    // leaves it out.
                    auto target = std::filesystem::read_symlink(entry.path(), error).string();
                    if (!error && target.starts_with(below))
                        openAtSwap.push_back(target);
                }
            }
            std::error_code error;
            std::filesystem::rename(from, to, error);
            // Zero when the move worked, otherwise the system's error number, which is how the
            // repair learns of a failure.
            return error.value();
        });
    });

    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary->showsFailure());
    EXPECT_EQ(summary->titleLabel()->text(), "Repair completed");
    // The swap takes two renames: the old store away and the rebuilt one into its place.
    EXPECT_EQ(moves, 2);
    EXPECT_TRUE(openAtSwap.empty()) << ::testing::PrintToString(openAtSwap);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->completed());
    EXPECT_EQ(job->abortCode(), 0);

    EXPECT_EQ(unmounts, 1);
    EXPECT_FALSE(mountedAtUnmount) << "the drive was away during the repair";
    EXPECT_EQ(mounts, 1);
    EXPECT_TRUE(isFuseMountedAt(mountPath())) << "the drive is back";
    EXPECT_FALSE(registry->context()->reindexInProgress());
    EXPECT_TRUE(recorder->contains("finder.restartExtension"));

    // Fetched after the swap, so the records below are those of the rebuilt store.
    auto fresh = store();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->collection().findByID("c1"));
    EXPECT_FALSE(fresh->collection().findByID("c2")) << "archived collection";
    EXPECT_FALSE(fresh->collection().findByID("c3")) << "filter collection";
    auto optIn = fresh->collection().findByID("c4");
    ASSERT_TRUE(optIn);
    EXPECT_TRUE(optIn->needsOptIn());
    EXPECT_FALSE(fresh->folder().findByID("f4")) << "opt-in collections get no subfolders";
    for (const char* id : {"f1", "f11", "f2"})
        EXPECT_TRUE(fresh->folder().findByID(id)) << id;
    // The service knows nothing of this choice, so it must have been carried over from the old
    // store.
    EXPECT_EQ(fresh->folder().findByID("f1")->desiredSyncStatus(), DesiredSyncStatusSynced);

    // Matched by prefix, so a request for anything below a document's path counts too. The
    // differing document may be asked for once and the equal one not at all.
    const auto gets = repairRequests("GET");
    auto asked = [&](const std::string& prefix) {
        return std::count_if(gets.begin(), gets.end(), [&](const std::string& path) { return path.starts_with(prefix); });
    };
    EXPECT_EQ(asked("/api/document/" + std::string(kReport)), 1) << ::testing::PrintToString(gets);
    EXPECT_EQ(asked("/api/document/" + std::string(kNotes)), 0) << "unchanged content is not fetched";
    EXPECT_EQ(readFile(dataFile(kReport)), "server report");
    EXPECT_EQ(readFile(dataFile(kNotes)), "same notes");

    // Searched at any depth, since the copy may lie in a folder of its own. Exactly one file is
    // expected: notes.txt was equal and needs no backup.
    std::vector<std::filesystem::path> backups;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(desktop()))
        if (entry.is_regular_file())
            backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0]), "my local edit");
    EXPECT_EQ(backups[0].filename().string(), "report.txt");

    // The drive serves the rebuilt store, not the one moved away (looked at from another thread:
    // the drive answers on this one).
    std::vector<std::string> collections;
    // Starts as true and is cleared only by a look at the drive, so the check below cannot pass on
    // a value that was never read.
    bool placeholder = true;
    EXPECT_TRUE(driveHolds([&] {
        // The lambda may run several times until the drive shows the new content. It lists before
        // it reads, because the listing is what makes the drive fetch the folder, and it empties
        // the names on each try so that none are left from an earlier one.
        if (!plansHold("report.txt") || readFile(plans() / "report.txt") != "server report")
            return false;
        std::error_code error;
        placeholder = std::filesystem::exists(plans() / "report.txt.quorvia", error);
        collections.clear();
        for (auto it = std::filesystem::directory_iterator(mountPath() / "Acme Corp", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            collections.push_back(it->path().filename().string());
        return !error;
    })) << "the drive shows the rebuilt report.txt";
    EXPECT_FALSE(placeholder);
    EXPECT_THAT(collections, Contains("Projects"));
    EXPECT_THAT(collections, ::testing::Not(Contains("Old"))) << "the archived collection is gone from the drive";
}

// A failure on the way ends the repair with its code: the old store stays and the drive comes
// back with it.
struct RepairFailure {
    const char* name;
    nlohmann::json fault;  // a rule of the service, or null
    // Makes the rename of the store's folders fail; the service itself answers normally.
    bool failSwap;
    // Expected both as the job's abort code and in the summary's text.
    int64_t code;
    bool afterDownloads;  // the differing file was already replaced (its local copy on the desktop)
};

class RepairFailureOnDriveTest : public RepairOnDriveTest, public ::testing::WithParamInterface<RepairFailure> {};

TEST_P(RepairFailureOnDriveTest, KeepsTheOldStoreAndBringsTheDriveBack)
{
    signInWithLocalCopies();
    if (HasFatalFailure())
        return;
    // Only the old store has this record.
    {
        // The scope lets go of the store and the record before the repair starts, so the test
        // itself holds no reference to the store that is to be replaced.
        auto dao = store();
        auto collection = dao->collection().insertNew();
        collection->setEntityID("old-only");
        collection->setName("Old only");
        collection->setFilename("Old only");
        collection->setRoot(true);
        dao->save();
    }

    auto* summary = repairThroughTheWizard([&](ReindexManager& repair) {
        // Added as the job starts, so that only the repair's requests meet it.
        if (!GetParam().fault.is_null())
            server.addFault(GetParam().fault);
        // Every move is refused without touching the disk, so already the first one fails and the
        // old store never leaves its place.
        if (GetParam().failSwap)
            repair.setRenameForTesting([](const std::filesystem::path&, const std::filesystem::path&) { return EACCES; });
    });

    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->showsFailure());
    EXPECT_THAT(summary->detailLabel()->text().toStdString(), HasSubstr(std::to_string(GetParam().code)));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->abortCode(), GetParam().code);
    EXPECT_EQ(unmounts, 1);
    EXPECT_EQ(mounts, 1) << "the drive comes back";
    EXPECT_TRUE(isFuseMountedAt(mountPath()));
    EXPECT_FALSE(registry->context()->reindexInProgress());
    // The store under construction lives beside the tenant's folder, and a failed repair must not
    // leave it behind.
    EXPECT_FALSE(std::filesystem::exists(registry->context()->dataDirectoryURLForTenant("acme")->string() + "-tmp"));
    auto old = store();
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->collection().findByID("old-only")) << "the old store is in place";
    std::error_code error;
    // The two failures fall on different sides of the downloads. When the swap fails, the
    // service's report has already replaced the local one, whose copy is on the desktop; when the
    // folder request fails, the local edit is untouched and there is not even a desktop folder.
    if (GetParam().afterDownloads) {
        EXPECT_EQ(readFile(dataFile(kReport)), "server report");
        EXPECT_TRUE(std::filesystem::exists(desktop(), error)) << "the local copy is kept on the desktop";
    } else {
        EXPECT_EQ(readFile(dataFile(kReport)), "my local edit") << "nothing replaced";
        EXPECT_FALSE(std::filesystem::exists(desktop(), error)) << "nothing backed up";
    }
    // Under the old store the document is a placeholder again, with the added extension, even
    // where its data file was already replaced.
    EXPECT_TRUE(driveHolds([&] { return plansHold("report.txt.quorvia"); })) << "the drive answers with the old store";
}

// A 404 for the shared folders ends the repair with -1102 before any download, and the refused
// rename ends it with -1121 after them. A null fault adds no rule to the service.
INSTANTIATE_TEST_SUITE_P(
    Failures, RepairFailureOnDriveTest,
    ::testing::Values(
        RepairFailure{"sharedFolders", {{"method", "GET"}, {"path", "/api/folders"}, {"status", 404}}, false, -1102, false},
        RepairFailure{"swap", nullptr, true, -1121, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Work under way on the real client refuses the repair at the check step with its log line, and
// the refusal stays after the work has ended and the user went Back and Continue. A change made on
// the drive while offline waits in the drive's command queue; it also counts as a sync under
// way, which is checked first.
struct PendingWork {
    const char* name;
    const char* logLine;
};

class RepairRefusalOnDriveTest : public RepairOnDriveTest, public ::testing::WithParamInterface<PendingWork> {};

TEST_P(RepairRefusalOnDriveTest, PendingWorkRefusesTheRepair)
{
    LogScan::install();
    ASSERT_TRUE(signInThroughThePopover()) << "signed in and mounted";
    ASSERT_TRUE(driveHolds([&] { return plansHold("report.txt.quorvia"); }));
    const std::string kind = GetParam().name;
    auto manager = TenantManager::forTenant("acme", *registry);
    ASSERT_TRUE(manager);
    auto reachability = std::dynamic_pointer_cast<ScriptedReachability>(registry->context()->reachability());
    ASSERT_TRUE(reachability);
    // Blocks the provider's operation until the test lets go. The operation holds its own copy of
    // the shared future, so it waits on valid state wherever it runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Writes to the drive come from a second thread: the drive answers on this one, and a write
    // from here would wait for itself.
    std::thread writer;
    if (kind == "upload") {
        // Uploads are held before the file is written, so the transfer cannot finish before the
        // wizard reaches its check.
        server.control("POST", "hold-uploads", {{"hold", true}});
        writer = std::thread([&] { std::ofstream(plans() / "new.txt") << "a new file"; });
        // From here on checks do not return early: destroying a thread that has not been joined
        // ends the process, and the held work has to be released first.
        EXPECT_TRUE(serveUntil([&] { return registry->isSyncInProgress(); }));
    } else if (kind == "provider") {
        auto provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider());
        ASSERT_TRUE(provider);
        provider->restActions().addOperation([released] { released.wait(); });
    } else {
        // Taken offline before the folder is made, so that the change has to wait in the queue.
        reachability->setReachable(false);
        writer = std::thread([&] {
            std::error_code ignored;
            std::filesystem::create_directory(plans() / "Offline folder", ignored);
        });
        EXPECT_TRUE(serveUntil([&] { return registry->vfs()->hasQueuedCommands(); }));
    }

    auto* wizard = walkToCheck();
    EXPECT_TRUE(wizard);
    if (wizard) {
        auto* check = static_cast<RWSInfo*>(wizard->steps()[2].get());
        EXPECT_FALSE(wizard->continueButton()->isEnabled());
        EXPECT_EQ(check->textLabel()->text().toStdString(), L("repair.cannot.continue", "Preferences"));
        EXPECT_THAT(LogScan::lines(), Contains(HasSubstr(GetParam().logLine)));
    }

    // Every kind of hold is undone here or just below, whichever one was used. Setting the promise
    // with nobody waiting does no harm.
    release.set_value();
    if (kind == "upload")
        server.control("POST", "hold-uploads", {{"hold", false}});
    reachability->setReachable(true);
    // Lets uploads and queued drive commands drain, so the refusal checked at the end cannot come
    // from them.
    serveUntil([&] { return !registry->isSyncInProgress() && !registry->vfs()->hasQueuedCommands(); }, 30);
    if (writer.joinable()) {
        // A plain join would stop this thread from serving the drive while the writer may still
        // need an answer from it. A helper thread joins the writer instead, and this one serves
        // until the flag is set.
        std::atomic<bool> joined = false;
        std::thread joiner([&] {
            writer.join();
            joined = true;
        });
        serveUntil([&] { return joined.load(); }, 60);
        joiner.join();
    }
    // Leaves only now, with the held work released and the threads joined.
    if (!wizard)
        return;
    wizard->backButton()->click();
    wizard->continueButton()->click();
    EXPECT_EQ(wizard->currentIndex(), 2);
    EXPECT_FALSE(wizard->continueButton()->isEnabled()) << "a refusal stays for the window's life";
    // The counter has run since SetUp, so neither the refusal nor anything before it took the
    // drive away.
    EXPECT_EQ(unmounts, 0) << "the drive stays";
}

// The offline change expects the same line as the upload, because the sync is found before the
// command queue is looked at.
INSTANTIATE_TEST_SUITE_P(
    Pending, RepairRefusalOnDriveTest,
    ::testing::Values(PendingWork{"upload", "RWSInfo: Reindex not allowed because FTM has ongoing tasks."},
                      PendingWork{"provider", "RWSInfo: Reindex not allowed because DataProvider has ongoing tasks."},
                      PendingWork{"offlineChange", "RWSInfo: Reindex not allowed because FTM has ongoing tasks."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
