/*
 * Runs the app's update steps on real SQLite stores, files and user defaults under a temporary
 * home, and checks what they leave behind. Some tests play a whole launch through QVAppUpdater;
 * others build a single step and call its updateBlock directly, which sidesteps the records of
 * finished steps. Stores are seeded as an earlier version would have left them, then read back
 * through a separate read-only SQLite connection. The steps and the checks meet in the shared
 * registry, its defaults and the captured system log, so statements within a test build on one
 * another and can't be reordered freely.
 */
#include "support/InstalledProgram.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdateSteps.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdater.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/LoginItems.h"
#include "CoreLib/Base/SystemLog.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/PropertyList.h"

#include "UpdateTestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Extends the update fixture with an installed program, a capture of the system log, and helpers
// that seed and read stores. The base class builds the registry that data() depends on, so none of
// the path helpers may be called before SetUp has run.
class UpdateStepsTest : public test::UpdateFixture {
protected:
    void SetUp() override
    {
        // The base part goes first: the next line calls data(), which dereferences registry_, and
        // that pointer is null until the base SetUp has filled it.
        UpdateFixture::SetUp();
        // The prefix is a sibling of the data directory, so a step that empties or replaces that
        // directory does not take the installed program with it.
        installed_.emplace(data().parent_path() / "prefix");
        // The sink captures this fixture and does not pass lines on to the earlier sink, so
        // TearDown has to put the earlier one back.
        previousSink_ = SystemLog::setSink([this](const std::string& line) { systemLog_.push_back(line); });
    }
    void TearDown() override
    {
        // Restored before anything is taken down: the lambda writes to systemLog_ through this,
        // and a line logged after the fixture is gone would reach a destroyed vector.
        SystemLog::setSink(previousSink_);
        installed_.reset();
        UpdateFixture::TearDown();
    }

    // Optional because its constructor needs a path from data(), which does not exist yet when the
    // fixture's members are initialised.
    std::optional<test::InstalledProgramOnPath> installed_;
    // Asked of the context at every call rather than stored, so it stays right after a test has
    // cleared the context's path cache. The result is dereferenced unchecked, so the context must
    // have a data directory to give.
    fs::path data() { return *registry_->context()->dataDirectoryURL(); }
    // Gives the description stored under a step's name, or no value if the step left no record.
    // The presence of a record is what tells a finished step from one that has not run.
    std::optional<std::string> record(const std::string& key) { return defaults_->stringForKey(key); }
    // Compares whole lines, so the trailing space in "Performing update step: FirstRun " matters.
    // countLogLines from the base class differs: it looks for a part of a line, and in the LogScan
    // lines rather than in this capture.
    bool logged(const std::string& line) const
    {
        return std::find(systemLog_.begin(), systemLog_.end(), line) != systemLog_.end();
    }

    // Our own schema, with rows written by SQL as an earlier version left them.
    void makeStore(const fs::path& file, const std::vector<std::string>& statements, bool tenant)
    {
        fs::create_directories(file.parent_path());
        {
            // Opening the store is what creates the file and its schema. The block ends the
            // store's lifetime here, before the plain SQLite connection below starts writing to
            // the same file.
            auto store = tenant ? ManagedObjectStore::openTenant(file.parent_path().string(), false)
                                : ManagedObjectStore::openGeneral(file.parent_path().string(), false);
        }
        // Opened without OPEN_CREATE, so a file name other than the one the store has just created
        // throws instead of quietly giving an empty database.
        SQLite::Database database(file.string(), SQLite::OPEN_READWRITE);
        for (const auto& statement : statements)
            database.exec(statement);
    }
    // Builds a database from the statements alone, for tables of an older model or for a damaged
    // store. With an empty list the result is a database without tables.
    static void makeRawStore(const fs::path& file, const std::vector<std::string>& statements)
    {
        fs::create_directories(file.parent_path());
        SQLite::Database database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const auto& statement : statements)
            database.exec(statement);
    }
    // Gives the first column of the rows in the order the query returns them. SQL NULL becomes the
    // text "NULL", so a cleared column can be compared within a plain list of strings.
    static Strings column(const fs::path& file, const std::string& sql)
    {
        SQLite::Database database(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(database, sql);
        Strings values;
        while (query.executeStep())
            values.push_back(query.getColumn(0).isNull() ? "NULL" : query.getColumn(0).getString());
        return values;
    }
    // The records the resync left: "id name status [entities]".
    Strings records()
    {
        Strings lines;
        auto list = registry_->context()->initialSyncTenants();
        // A missing list gives the single line "none" while an empty list gives no lines, so a
        // test can tell that no resync has written records from a resync that found no tenants.
        if (!list)
            return {"none"};
        for (const auto& value : *list) {
            // A record of the wrong type or without an id, name or status throws here, which fails
            // the test rather than leaving a gap in the line.
            const auto& entries = std::get<ValueMap>(value).entries();
            std::string line = std::get<std::string>(entries.at("id")) + " " + std::get<std::string>(entries.at("name")) +
                               " " + std::to_string(std::get<std::int64_t>(entries.at("syncStatus")));
            // The first resync writes syncedCollections and the second syncedEntities. A key with
            // an empty list still prints its label, as in "t2 Beta 0 syncedEntities:", whereas an
            // absent key prints nothing.
            for (const char* key : {"syncedCollections", "syncedEntities"}) {
                if (!entries.count(key))
                    continue;
                line += std::string(" ") + key + ":";
                for (const auto& id : std::get<ValueList>(entries.at(key)))
                    line += " " + std::get<std::string>(id);
            }
            lines.push_back(line);
        }
        return lines;
    }

    // Holds the lines in the order they were logged, since SetUp or since a test last cleared it.
    Strings systemLog_;
    SystemLog::Sink previousSink_;
};

// Plays a first launch on empty defaults, then a second launch after signing in, then two mounts.
// Both updaters use the same defaults_, and the records the first leaves there keep the second
// from running the steps again.
TEST_F(UpdateStepsTest, AFirstLaunchRunsEachStepOnceAndLaterLaunchesKeepWhatWasMadeSince)
{
    // This file holds no unsent work, so the first run may take it away. Its absence further down
    // proves that the directory was really cleared.
    test::writeFile(data() / "left-over", "x");
    {
        // The inner block ends this updater before the next launch, so the second one can learn
        // what has run only from what was stored.
        QVAppUpdater updater(*registry_);
        updater.performUpdateSteps();
        // The order is that of bytes, not of number alone: '-' (0x2D) sorts before '_' (0x5F), so
        // "000-020-000" comes ahead of "000_027_000". 000_035_000 is missing because the
        // 000_030_000 step has already recorded it as done.
        EXPECT_EQ(updater.executedSteps(), (Strings{"000-000-000", "000-020-000", "000_027_000", "000_030_000",
                                                    "000_032_000", "000_037_000", "000_038_000"}));
    }
    // The keys are step names as they stand in stored preferences, with their mix of hyphens and
    // underscores. A key spelled differently would not match the record of an earlier launch.
    const std::pair<const char*, const char*> expected[] = {
        {"FirstRun", "Delete data folder and auto launch app at startup."},
        {"upd_000-020-000", "Enable automatic updates."},
        {"upd_000_027_000", "Move content from ~/.data-folder/ to '~/Library/Application Support/bundle-id'."},
        {"upd_000_030_000", "Resync."},
        {"upd_000_032_000", "Extract login account from tenant table."},
        {"upd_000_035_000", "Resync all synced entities."},  // recorded by the first resync, never run
        {"upd_000_037_000", "Logout user so that cloud view can start from scratch."},
        {"upd_000_038_000", "Delete tweaks.config file since it's no longer needed."},
    };
    for (const auto& [key, description] : expected)
        EXPECT_EQ(record(key), description) << key;
    EXPECT_FALSE(record("upd_000-024-000"));
    // Step 036 does not belong to the launch pass. It runs after a mount, further down, and then
    // leaves its record under a name ending in "-am".
    EXPECT_FALSE(record("upd_000_036_000"));
    EXPECT_TRUE(defaults_->boolForKey(kSettingsEnableAutoUpdates));
    EXPECT_TRUE(LoginItems::userLoginItems().currentAppLaunchesAtStartup());
    EXPECT_EQ(LoginItems::userLoginItems().executable(), installed_->program()) << "never the build folder's program";
    EXPECT_FALSE(fs::exists(data() / "left-over"));
    EXPECT_TRUE(logged("Performing update step: FirstRun "));
    EXPECT_TRUE(logged("Finished update step: upd_000_038_000"));
    EXPECT_FALSE(logged("Performing update step: upd_000_035_000 "));

    // Signed in since: a tenant store and unsent changes.
    makeStore(data() / kGeneralStoreFilename,
              {"INSERT INTO ZDBTENANT (Z_ENT, Z_OPT, ZENTITYID, ZNAME, ZSYNCSTATUS) "
               "SELECT Z_ENT, 1, 't1', 'Acme', 1 FROM Z_PRIMARYKEY WHERE Z_NAME = 'DBTenant'"},
              false);
    // No rows are needed: the schema alone makes the file, and the test checks just that the file
    // outlives the next launch.
    makeStore(data() / "t1" / kTenantStoreFilename, {}, true);
    // Plain text does instead of a real archive, since the check compares nothing but the bytes.
    test::writeFile(data() / kExeCommandsFilename, "pending");
    QVAppUpdater nextLaunch(*registry_);
    nextLaunch.performUpdateSteps();
    EXPECT_TRUE(nextLaunch.executedSteps().empty());
    EXPECT_TRUE(fs::exists(data() / "t1" / kTenantStoreFilename));
    EXPECT_EQ(test::readFile(data() / kExeCommandsFilename), "pending");
    // The status is still 1. A resync would have set it to 0, so this also shows that neither
    // resync ran again.
    EXPECT_EQ(column(data() / kGeneralStoreFilename, "SELECT ZSYNCSTATUS FROM ZDBTENANT"), Strings{"1"});

    nextLaunch.performUpdateStepsAfterMount();
    // 000_038_000 has run at launch and runs here once more. The two passes keep separate records,
    // with "-am" marking this one, so a launch record does not hold back the after-mount pass.
    EXPECT_EQ(nextLaunch.executedSteps(), (Strings{"000_036_000", "000_038_000"}));
    EXPECT_EQ(record("upd_000_036_000-am"), "Fetch all collections so that owner gets mapped for each collection.");
    EXPECT_TRUE(record("upd_000_038_000-am"));
    EXPECT_TRUE(logged("Performing after-mount update step: upd_000_036_000-am "));
    EXPECT_TRUE(logged("Finished after-mount update step: upd_000_038_000-am"));
    nextLaunch.performUpdateStepsAfterMount();  // a later mount
    // executedSteps adds up over the calls on one updater: nothing at launch and two after the
    // first mount. Still being 2 after the second mount means nothing ran.
    EXPECT_EQ(nextLaunch.executedSteps().size(), 2u);
}

// A step that throws is logged and recorded, and the steps after it still run, in byte order.
class ThrowingStep : public QVAppUpdateBase {
public:
    // With throws false the step succeeds without doing anything, so one class serves for both the
    // failing and the ordinary steps.
    ThrowingStep(ServiceRegistry& registry, const QVAppUpdater& updater, std::string version, bool throws)
        : QVAppUpdateBase(registry, updater), version_(std::move(version)), throws_(throws)
    {
    }
    std::string version() const override { return version_; }
    // Readiness is fixed at true, leaving just the version order and the stored records to decide
    // whether and when the step runs.
    bool canExecuteUpdate() const override { return true; }
    // This name is both the record's key and part of the log line, which is why the expected
    // failure message has the word twice: "Update step step 000-020-000 failed".
    std::string stepName() const override { return "step " + version_; }
    std::string stepDescription() const override { return "test"; }
    void updateBlock() override
    {
        if (throws_)
            throw std::runtime_error("disk full");
    }

private:
    std::string version_;
    bool throws_;
};

TEST_F(UpdateStepsTest, StepsRunInByteOrderAndAFailingStepNeitherStopsTheRunNorRunsAgain)
{
    // The factory replaces the built-in steps. It hands them over in exactly the reverse of the
    // expected order, so the test passes only if the updater sorts them itself.
    QVAppUpdater updater(*registry_, [](ServiceRegistry& registry, const QVAppUpdater& updater) {
        QVAppUpdater::Steps steps;
        steps.push_back(std::make_unique<ThrowingStep>(registry, updater, "000_024_000", false));
        steps.push_back(std::make_unique<ThrowingStep>(registry, updater, "000-020-000", true));
        steps.push_back(std::make_unique<ThrowingStep>(registry, updater, "000-000-000", false));
        return steps;
    });
    updater.performUpdateSteps();
    EXPECT_EQ(updater.executedSteps(), (Strings{"000-000-000", "000-020-000", "000_024_000"}));
    EXPECT_TRUE(logged("Update step step 000-020-000 failed: disk full"));
    // The failed step is recorded like a finished one, and this record keeps the second call below
    // from trying it again.
    EXPECT_TRUE(record("step 000-020-000"));
    // The same updater is used again, so a count that stays at 3 shows that neither the failed
    // step nor the others ran twice.
    updater.performUpdateSteps();
    EXPECT_EQ(updater.executedSteps().size(), 3u);
}

TEST_F(UpdateStepsTest, TheSecondResyncRecordsDesiredSyncedNodesAndRemovesOnlyTenantFolders)
{
    const auto general = data() / kGeneralStoreFilename;
    // The entity number is looked up in the store's own Z_PRIMARYKEY instead of being written
    // here. Should the name be missing there, the SELECT yields no row and nothing is inserted.
    auto tenantRow = [](const char* id, const char* name, int status) {
        return std::string("INSERT INTO ZDBTENANT (Z_ENT, Z_OPT, ZENTITYID, ZNAME, ZSYNCSTATUS, ZLASTTIMELINEID) "
                           "SELECT Z_ENT, 1, '") + id + "', '" + name + "', " + std::to_string(status) +
               ", 'e42' FROM Z_PRIMARYKEY WHERE Z_NAME = 'DBTenant'";
    };
    // Two of the ids are no folder names. Joined to the data directory, ".." leads to its parent
    // and an empty id to the directory itself, so a step that removed folders by id alone would
    // delete far more than a tenant.
    makeStore(general, {tenantRow("t1", "Acme", 1), tenantRow("t2", "Beta", 0), tenantRow("..", "Dots", 0),
                        tenantRow("", "Empty", 0)},
              false);
    auto nodeRow = [](const char* entity, const char* id, int desired) {
        return std::string("INSERT INTO ZDBNODE (Z_ENT, Z_OPT, ZENTITYID, ZDESIREDSYNCSTATUS) SELECT Z_ENT, 1, '") + id +
               "', " + std::to_string(desired) + " FROM Z_PRIMARYKEY WHERE Z_NAME = '" + entity + "'";
    };
    // Of the four nodes c1 and f2 have the desired status 1 and get recorded; f1 with 0 and f3
    // with -1 are left out. Folders count here as well as collections, unlike in the first resync.
    makeStore(data() / "t1" / kTenantStoreFilename,
              {nodeRow("DBCollection", "c1", 1), nodeRow("DBFolder", "f1", 0), nodeRow("DBFolder", "f2", 1),
               nodeRow("DBFolder", "f3", -1)},
              true);
    // These three files mark the limits of the cleanup: the queued commands must go, downloaded
    // content must stay, and a neighbour of the data directory must not be touched.
    test::writeFile(data() / kExeCommandsFilename, "pending");
    test::writeFile(data() / "downloads" / "d1" / "1" / "d1", "content");
    test::writeFile(folder_.path() / "XDG_DATA_HOME" / "sibling", "keep");

    QVAppUpdater updater(*registry_);
    QVAppUpdate_000_035_000 step(*registry_, updater);
    // Asserted rather than expected, since running a step that says it isn't ready would make the
    // checks below meaningless.
    ASSERT_TRUE(step.canExecuteUpdate());
    step.updateBlock();

    // The statuses are those from before the reset: t1 shows 1 here although its row holds 0
    // afterwards. The step therefore has to read the tenants before it clears them. The last line
    // starts with a space because its id is empty.
    EXPECT_EQ(records(), (Strings{"t1 Acme 1 syncedEntities: c1 f2", "t2 Beta 0 syncedEntities:",
                                  ".. Dots 0 syncedEntities:", " Empty 0 syncedEntities:"}));
    EXPECT_EQ(countLogLines("Error opening tenant DB at:"), 3u) << "t2 has no store; '..' and '' name none";
    EXPECT_EQ(column(general, "SELECT ZSYNCSTATUS FROM ZDBTENANT"), (Strings{"0", "0", "0", "0"}));
    EXPECT_EQ(column(general, "SELECT ZLASTTIMELINEID FROM ZDBTENANT"), (Strings{"NULL", "NULL", "NULL", "NULL"}));
    EXPECT_FALSE(fs::exists(data() / "t1"));
    EXPECT_FALSE(fs::exists(data() / kExeCommandsFilename));
    EXPECT_EQ(test::readFile(data() / "downloads" / "d1" / "1" / "d1"), "content");
    EXPECT_TRUE(fs::exists(general));
    EXPECT_EQ(test::readFile(folder_.path() / "XDG_DATA_HOME" / "sibling"), "keep");
}

TEST_F(UpdateStepsTest, TheFirstResyncReadsCollectionSelectionsOfAnOldModel)
{
    const auto general = data() / kGeneralStoreFilename;
    // The tables are written out by hand with the old model's columns, because makeStore would
    // create today's schema.
    makeRawStore(general, {
        "CREATE TABLE ZDBTENANT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZENTITYID VARCHAR, ZNAME VARCHAR, "
        "ZSYNCSTATUS INTEGER, ZLASTTIMELINEID VARCHAR, ZLASTTIMELINESTAMP INTEGER)",
        "INSERT INTO ZDBTENANT VALUES (1, 3, 't1', 'Acme', 0, 'e1', 17)",
        "INSERT INTO ZDBTENANT VALUES (2, 3, 't2', 'Beta', 1, 'e2', 18)",
        "INSERT INTO ZDBTENANT VALUES (3, 3, 't3', 'Gamma', 0, 'e3', 19)",
    });
    const std::string nodes = "CREATE TABLE ZDBNODE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZENTITYID VARCHAR, "
                              "ZCOLLECTIONSYNCSTATUS INTEGER)";
    // Entity number 7 stands for DBCollection in this store. c1 has that number and status 1, so
    // it is recorded; c2 has status 0, and f1 has status 1 but is a folder, number 8.
    makeRawStore(data() / "t1" / kTenantStoreFilename, {
        "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)",
        "INSERT INTO Z_PRIMARYKEY VALUES (7, 'DBCollection', 5, 2)",
        "INSERT INTO Z_PRIMARYKEY VALUES (8, 'DBFolder', 5, 1)",
        nodes,
        "INSERT INTO ZDBNODE VALUES (1, 7, 'c1', 1)",
        "INSERT INTO ZDBNODE VALUES (2, 7, 'c2', 0)",
        "INSERT INTO ZDBNODE VALUES (3, 8, 'f1', 1)",
    });
    // Two kinds of unusable store: t2 has no tables, and t3 has an empty Z_PRIMARYKEY in which no
    // collection number can be found. Both tenants must still be recorded, with an empty list, and
    // just one of them logs the missing number.
    makeRawStore(data() / "t2" / kTenantStoreFilename, {});
    makeRawStore(data() / "t3" / kTenantStoreFilename, {
        "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)",
        nodes,
    });
    test::writeFile(data() / "downloads" / "d1", "content");

    QVAppUpdater updater(*registry_);
    QVAppUpdate_000_030_000 step(*registry_, updater);
    // Called directly, without the updater. The record for the second resync that is checked below
    // is thus written by this step's own code.
    step.updateBlock();

    EXPECT_EQ(records(), (Strings{"t1 Acme 0 syncedCollections: c1", "t2 Beta 1 syncedCollections:",
                                  "t3 Gamma 0 syncedCollections:"}));
    EXPECT_EQ(countLogLines("Could not extract dbCollectionClassId for tenant"), 1u);
    EXPECT_EQ(column(general, "SELECT ZSYNCSTATUS FROM ZDBTENANT"), (Strings{"0", "0", "0"}));
    EXPECT_EQ(column(general, "SELECT ZLASTTIMELINEID FROM ZDBTENANT"), (Strings{"NULL", "NULL", "NULL"}));
    EXPECT_EQ(column(general, "SELECT ZLASTTIMELINESTAMP FROM ZDBTENANT"), (Strings{"NULL", "NULL", "NULL"}));
    for (const char* tenant : {"t1", "t2", "t3"})
        EXPECT_FALSE(fs::exists(data() / tenant)) << tenant;
    EXPECT_TRUE(fs::exists(data() / "downloads" / "d1"));
    EXPECT_EQ(record("upd_000_035_000"), "Resync all synced entities.") << "the second resync counts as run";

    // A general file that is no database: the error line, and the records stay as they were.
    test::writeFile(general, std::string(4096, 'x'));
    // A bare string is no valid tenant record, so records() would throw on it. That is why the
    // check below looks at the list's size alone.
    registry_->context()->setInitialSyncTenants(ValueList{std::string("kept")});
    // The general file is now 4096 bytes of 'x', which lacks the header of a SQLite database. The
    // step has to stop before it replaces the list.
    step.updateBlock();
    EXPECT_EQ(countLogLines("Error opening general DB at:"), 1u);
    ASSERT_TRUE(registry_->context()->initialSyncTenants());
    EXPECT_EQ(registry_->context()->initialSyncTenants()->size(), 1u);
}

// Lost preferences make every launch a first one. Work the service never received keeps the
// data directory, its stores, its archive and its tenant records as they are; a directory
// without any is set aside under a dated name, never removed.
TEST_F(UpdateStepsTest, LaunchStepsAfterLostPreferencesKeepWorkTheServiceHasNotReceived)
{
    auto node = [](const char* entity, const char* id, const char* filename, int appleDouble) {
        return std::string("INSERT INTO ZDBNODE (Z_ENT, Z_OPT, ZENTITYID, ZFILENAME, ZAPPLEDOUBLE) SELECT Z_ENT, 1, '") +
               id + "', '" + filename + "', " + std::to_string(appleDouble) + " FROM Z_PRIMARYKEY WHERE Z_NAME = '" +
               entity + "'";
    };
    struct Row {
        const char* name;
        Strings tenantRows;
        std::size_t queuedCommands;
        // True if the data directory must stay in place, false if it must be set aside.
        bool kept;
        bool savedUnsent = false;  // a document's content marked as saved but not yet sent
    };
    // Every row that is kept carries a different sign of unsent work, so each sign has to be
    // enough by itself. The fourth row has the same node as the first and differs from it by the
    // mark file in place of the queued command. In the last row .DS_Store has the AppleDouble flag
    // 0, so that flag can't be what rules it out.
    const Row rows[] = {
        {"a command queued in the archive", {node("DBCollection", "c1", "Work", 0)}, 1, true},
        {"a file made on the drive", {node("DBFile", "f1", "report.txt", 0)}, 0, true},
        {"a folder made on the drive", {node("DBFolder", "new_4f2a", "Plans", 0)}, 0, true},
        {"a document saved on the drive and not yet sent", {node("DBCollection", "c1", "Work", 0)}, 0, true, true},
        {"only what is on the service and files never sent",
         {node("DBCollection", "c1", "Work", 0), node("DBFile", "f2", "._report.txt", 1), node("DBFile", "f3", ".DS_Store", 0)},
         0, false},
    };
    const fs::path dataHome = folder_.path() / "XDG_DATA_HOME";
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Also removes the folder an earlier row had set aside, which would otherwise be counted
        // for this one.
        fs::remove_all(dataHome);
        systemLog_.clear();
        // A new file name per row, "lost-1.plist" then "lost-2.plist", gives preferences without
        // any records, so the updater takes this for a first launch.
        defaults_ = std::make_shared<UserDefaults>((folder_.path() / ("lost-" + std::to_string(++run) + ".plist")).string());
        registry_->setUserDefaults(defaults_);
        // The directory has just been removed, so paths worked out for the previous row are
        // dropped before data() is used again.
        registry_->context()->clearPathsCache();
        // Without this, a list left by an earlier row could be mistaken for one written by a
        // resync in this row.
        registry_->context()->setInitialSyncTenants(std::nullopt);
        makeStore(data() / kGeneralStoreFilename,
                  {"INSERT INTO ZDBTENANT (Z_ENT, Z_OPT, ZENTITYID, ZNAME, ZSYNCSTATUS, ZLASTTIMELINEID) "
                   "SELECT Z_ENT, 1, 't1', 'Acme', 1, 'e42' FROM Z_PRIMARYKEY WHERE Z_NAME = 'DBTenant'"},
                  false);
        makeStore(data() / "t1" / kTenantStoreFilename, row.tenantRows, true);
        // Written for every row, the last one included, so downloaded content without a mark is
        // not by itself a reason to keep the directory.
        test::writeFile(data() / "downloads" / "f1" / "1" / "f1", "unsent bytes");
        if (row.savedUnsent)
            test::writeFile(data() / "downloads" / "d1" / UnsentContentMark::kName, "1");
        // With no queued commands the archive is still written, holding an empty list. It is
        // therefore a command inside it that counts, not the presence of the file.
        PlistArray commands;
        for (std::size_t i = 0; i < row.queuedCommands; ++i)
            commands.push_back(PlistDictionary{{"VCFileUpload", PlistDictionary{{"tenantID", std::string("t1")}}}});
        ASSERT_TRUE(writePropertyList((data() / kExeCommandsFilename).string(), PlistDictionary{{"$commands", commands}},
                                      PlistFormat::Binary));
        const auto archived = test::readFile(data() / kExeCommandsFilename);

        QVAppUpdater updater(*registry_);
        // Runs the whole launch rather than one step, because the first run and both resyncs could
        // each disturb the data.
        updater.performUpdateSteps();

        Strings setAside;
        for (const auto& entry : fs::directory_iterator(dataHome))
            if (entry.path().filename().string().find(".set-aside-") != std::string::npos)
                setAside.push_back(entry.path().filename().string());
        if (row.kept) {
            EXPECT_TRUE(setAside.empty());
            EXPECT_TRUE(fs::exists(data() / "t1" / kTenantStoreFilename));
            EXPECT_EQ(test::readFile(data() / kExeCommandsFilename), archived);
            EXPECT_EQ(test::readFile(data() / "downloads" / "f1" / "1" / "f1"), "unsent bytes");
            // SQL joins status and timeline id into "1e42". Had a resync cleared the id, the
            // result of the join would be NULL and the check would fail, so one value covers both
            // columns.
            EXPECT_EQ(column(data() / kGeneralStoreFilename, "SELECT ZSYNCSTATUS || ZLASTTIMELINEID FROM ZDBTENANT"),
                      Strings{"1e42"});
            EXPECT_EQ(records(), Strings{"none"}) << "no resync waits for the mount";
            EXPECT_TRUE(logged("Keeping the data directory: it holds changes the service has not received."));
            continue;
        }
        // Asserted because the lines below read setAside[0].
        ASSERT_EQ(setAside.size(), 1u);
        // Checks no more than the start of the date, since the rest changes from run to run.
        EXPECT_TRUE(setAside[0].starts_with(data().filename().string() + ".set-aside-20")) << setAside[0];
        // The tenant store is found inside the folder set aside, which shows that the data was
        // moved and not deleted.
        EXPECT_TRUE(fs::exists(dataHome / setAside[0] / "t1" / kTenantStoreFilename));
        EXPECT_FALSE(fs::exists(data() / "t1"));
        EXPECT_EQ(std::count_if(systemLog_.begin(), systemLog_.end(),
                                [](const std::string& line) { return line.starts_with("Set ") && line.find("aside as") != std::string::npos; }),
                  1);
    }
}

TEST_F(UpdateStepsTest, TheLegacyFolderMovesOverTheDataDirectoryAndTweaksGo)
{
    QVAppUpdater updater(*registry_);
    QVAppUpdate_000_027_000 move(*registry_, updater);
    // With no legacy folder the step must do nothing, and in particular must not create that
    // folder.
    move.updateBlock();  // nothing to move
    EXPECT_FALSE(fs::exists(registry_->context()->homeDirectory() / kDataDirectory));

    test::writeFile(registry_->context()->homeDirectory() / kDataDirectory / "DBGeneral.sqlite", "legacy");
    // A file that exists solely in the current directory. It is gone after the move, so the legacy
    // folder replaces the directory and is not merged into it.
    test::writeFile(data() / "stale", "x");
    move.updateBlock();
    EXPECT_EQ(test::readFile(data() / "DBGeneral.sqlite"), "legacy");
    EXPECT_FALSE(fs::exists(data() / "stale"));
    EXPECT_FALSE(fs::exists(registry_->context()->homeDirectory() / kDataDirectory));

    test::writeFile(data() / "tweaks.config", "old");
    QVAppUpdate_000_038_000 tweaks(*registry_, updater);
    // Checks both the deletion and the lack of an error line, as a failed deletion would be logged
    // rather than thrown.
    tweaks.updateBlock();
    EXPECT_FALSE(fs::exists(data() / "tweaks.config"));
    EXPECT_EQ(countLogLines("Error deleting tweaks.config file"), 0u);
}

}  // namespace
}  // namespace quorvia
