// Insert and fetch 100k nodes through the mirror's store stack, against plain SQLite doing
// the same rows in the same run (the ratio is what to watch), with the memory the fetched
// records take. PagedCommits: the 100k tree saved as the mirroring saves it, a page of 100
// per commit with lookups in between; "wal_MiB" is the write-ahead log at the end, "ratio"
// the time over plain SQLite committing the same pages.
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <malloc.h>
#include <unistd.h>

using namespace quorvia;

namespace {

// Ids run from 0 to kNodes - 1: the first kFolders are root folders and the rest are files. Both
// counts should stay multiples of 100, since the expected number of synced nodes is worked out by
// dividing them by 100.
constexpr int kNodes = 100000;
constexpr int kFolders = 1000;

// Wipes and recreates the folder, so a benchmark calling this on each iteration starts from an
// empty database. A store still open on the same name would lose its files underneath it, so the
// previous one must be closed first. The process id keeps two runs at the same time apart.
std::string scratchFolder(const std::string& name)
{
    auto path = std::filesystem::temp_directory_path() / ("quorvia-bench-" + std::to_string(::getpid())) / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

// Heap in use, which (unlike the resident size) also counts memory reused from earlier runs.
double heapMiB()
{
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

// Drops whatever reaches the log sink, so that writing log lines does not count towards the
// store's times.
void silence()
{
    setLogSink([](LogLevel, int, const char*, int, const std::string&) {});
}

// Builds the whole tree in one save and hands the folder back, so the call can be wrapped around
// scratchFolder. The store is local and gone on return, leaving callers to open their own. A
// failed save throws, and no benchmark here catches it, so nothing is measured on a half-filled
// store.
std::string fillStore(const std::string& folder)
{
    auto store = ManagedObjectStore::openTenant(folder, false);
    DAOTenant dao("bench", store->mainQueueManagedObjectContext(), store->persistentStoreManagedObjectContext());
    std::vector<std::shared_ptr<DBFolder>> folders;
    for (int i = 0; i < kFolders; ++i) {
        auto f = dao.folder().insertNew();
        f->setEntityID("folder-" + std::to_string(i));
        f->setFilename("Folder " + std::to_string(i));
        f->setRoot(true);
        folders.push_back(f);
    }
    for (int i = kFolders; i < kNodes; ++i) {
        auto file = dao.file().insertNew();
        file->setEntityID("file-" + std::to_string(i));
        file->setFilename("Document " + std::to_string(i) + ".pdf");
        // Files are spread evenly over the folders: file-1234 goes into folders[234], giving each
        // folder 99 files.
        file->setParent(folders[static_cast<std::size_t>(i % kFolders)]);
        // Every hundredth file is marked synced, from file-1000 to file-99900, which makes 990.
        // BM_StoreFetchSyncedNodes checks for that number, so change both together.
        file->setDesiredSyncStatus(i % 100 == 0 ? DesiredSyncStatusSynced : DesiredSyncStatusUnsynced);
    }
    if (!dao.save())
        throw std::runtime_error("save failed");
    return folder;
}

void BM_StoreInsertNodes(benchmark::State& state)
{
    silence();
    for (auto _ : state) {
        auto folder = scratchFolder("insert");
        fillStore(folder);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

// Baseline for BM_StoreInsertNodes: a hand-written table with three indexes, filled by one
// prepared statement in one transaction. Creating the folder, the database and the schema is
// inside the timed loop, as it is for the store.
void BM_SQLiteInsertNodes(benchmark::State& state)
{
    for (auto _ : state) {
        auto folder = scratchFolder("raw-insert");
        SQLite::Database db(folder + "/raw.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        db.exec("CREATE TABLE N (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZENTITYID VARCHAR, ZFILENAME VARCHAR, "
                "ZPARENT INTEGER, ZDESIREDSYNCSTATUS INTEGER, ZROOT INTEGER)");
        db.exec("CREATE INDEX N_E ON N (ZENTITYID)");
        db.exec("CREATE INDEX N_F ON N (ZFILENAME)");
        db.exec("CREATE INDEX N_P ON N (ZPARENT)");
        SQLite::Transaction transaction(db);
        // Z_OPT is the literal 1, so from there on parameter numbers trail the columns by one:
        // parameter 3 is ZENTITYID and parameter 5 is ZPARENT.
        SQLite::Statement insert(db, "INSERT INTO N VALUES (?, ?, 1, ?, ?, ?, ?, ?)");
        for (int i = 0; i < kNodes; ++i) {
            bool isFolder = i < kFolders;
            insert.bind(1, i + 1);
            insert.bind(2, isFolder ? 4 : 5);
            insert.bind(3, (isFolder ? "folder-" : "file-") + std::to_string(i));
            insert.bind(4, (isFolder ? "Folder " : "Document ") + std::to_string(i));
            // A root folder gets a NULL parent. A file gets its folder's primary key, which is the
            // folder's index plus one: for i = 1234 that is 235, the row of folder-234.
            if (isFolder)
                insert.bind(5);
            else
                insert.bind(5, i % kFolders + 1);
            insert.bind(6, !isFolder && i % 100 == 0 ? 1 : 0);
            insert.bind(7, isFolder ? 1 : 0);
            insert.exec();
            // SQLite refuses new bindings on a statement that has been stepped but not reset.
            insert.reset();
        }
        transaction.commit();
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

// The tree is written once, outside the timing. Each iteration then opens the store anew, so
// opening it is part of the time, but not of heap_MiB, whose starting point is taken after that.
void BM_StoreFetchAllNodes(benchmark::State& state)
{
    silence();
    auto folder = fillStore(scratchFolder("fetch"));
    double growth = 0;
    for (auto _ : state) {
        auto store = ManagedObjectStore::openTenant(folder, false);
        DAOTenant dao("bench", store->mainQueueManagedObjectContext(), store->persistentStoreManagedObjectContext());
        double before = heapMiB();
        auto nodes = dao.node().findAll();
        // Measured while nodes is still alive, so the growth includes the fetched records. The
        // counter reports the last iteration.
        growth = heapMiB() - before;
        if (nodes.size() != static_cast<std::size_t>(kNodes))
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(nodes);
    }
    state.counters["heap_MiB"] = growth;
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_StoreFetchSyncedNodes(benchmark::State& state)
{
    silence();
    auto folder = fillStore(scratchFolder("fetch-synced"));
    // Opened once outside the loop, so only the query is timed, and later iterations run on
    // contexts that have already answered it.
    auto store = ManagedObjectStore::openTenant(folder, false);
    DAOTenant dao("bench", store->mainQueueManagedObjectContext(), store->persistentStoreManagedObjectContext());
    for (auto _ : state) {
        auto synced = dao.node().findSynced();
        // 100000 / 100 - 1000 / 100 = 990: the folders are taken off because fillStore sets the
        // synced status on files only.
        if (synced.size() != static_cast<std::size_t>(kNodes / 100 - kFolders / 100))
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(synced);
    }
}

// Reads the database the store itself wrote, so it depends on the store's file name and on its
// ZDBNODE table. The connection is read-only, the default in SQLiteCpp.
void BM_SQLiteSelectAllNodes(benchmark::State& state)
{
    auto folder = fillStore(scratchFolder("raw-fetch"));
    SQLite::Database db(folder + "/DBTenant.sqlite");
    for (auto _ : state) {
        // Every column, as the store reads it, into plain rows.
        SQLite::Statement select(db, "SELECT * FROM ZDBNODE ORDER BY Z_PK");
        std::vector<std::vector<std::string>> rows;
        while (select.executeStep()) {
            std::vector<std::string> row;
            for (int c = 0; c < select.getColumnCount(); ++c)
                row.push_back(select.getColumn(c).getString());
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

// Gives 0 when the size cannot be read, for instance when there is no log file, instead of
// throwing.
double fileMiB(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// Must divide kNodes, because the page loops do not check the end: with 300, the last page would
// start at 99900 and run on to 100199.
constexpr int kPage = 100;
// Seconds of the last BM_SQLitePagedCommits iteration, read by BM_StorePagedCommits. Zero means
// the baseline has not run, and then no ratio is reported.
double sqlitePagedSeconds = 0;

void BM_SQLitePagedCommits(benchmark::State& state)
{
    double wal = 0;
    for (auto _ : state) {
        auto folder = scratchFolder("raw-paged");
        auto start = std::chrono::steady_clock::now();
        SQLite::Database db(folder + "/raw.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA synchronous = NORMAL");
        db.exec("CREATE TABLE N (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZENTITYID VARCHAR, ZFILENAME VARCHAR, "
                "ZPARENT INTEGER, ZDESIREDSYNCSTATUS INTEGER, ZROOT INTEGER)");
        db.exec("CREATE INDEX N_E ON N (ZENTITYID)");
        db.exec("CREATE INDEX N_F ON N (ZFILENAME)");
        // Covers the file name as well as the parent, unlike the index in BM_SQLiteInsertNodes, so
        // the two baselines do different index work.
        db.exec("CREATE INDEX N_P ON N (ZPARENT, ZFILENAME)");
        SQLite::Statement insert(db, "INSERT INTO N VALUES (?, ?, 1, ?, ?, ?, ?, ?)");
        SQLite::Statement lookup(db, "SELECT Z_PK FROM N WHERE ZENTITYID = ?");
        for (int first = 0; first < kNodes; first += kPage) {
            SQLite::Transaction transaction(db);
            for (int i = first; i < first + kPage; ++i) {
                bool isFolder = i < kFolders;
                insert.bind(1, i + 1);
                insert.bind(2, isFolder ? 4 : 5);
                insert.bind(3, (isFolder ? "folder-" : "file-") + std::to_string(i));
                insert.bind(4, (isFolder ? "Folder " : "Document ") + std::to_string(i));
                if (isFolder)
                    insert.bind(5);
                else
                    insert.bind(5, i % kFolders + 1);
                insert.bind(6, 0);
                insert.bind(7, isFolder ? 1 : 0);
                insert.exec();
                insert.reset();
            }
            transaction.commit();
            // Page p looks up folder-p, from folder-0 to folder-999. The row always exists, as the
            // first page already holds folders 0 to 99.
            lookup.bind(1, "folder-" + std::to_string(first / kPage % kFolders));
            lookup.executeStep();
            // Ends the read as well as allowing the next bind; a select left open would hold back
            // checkpoints of the write-ahead log.
            lookup.reset();
        }
        sqlitePagedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Taken while the database is open, since SQLite normally checkpoints and deletes the log
        // when the last connection closes.
        wal = fileMiB(folder + "/raw.sqlite-wal");
    }
    state.counters["wal_MiB"] = wal;
}

void BM_StorePagedCommits(benchmark::State& state)
{
    silence();
    double wal = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto folder = scratchFolder("paged");
        // Started after the scratch folder is cleared, so the ratio leaves out deleting old files,
        // though the benchmark's own time includes it. The baseline starts its clock at the same
        // point.
        auto start = std::chrono::steady_clock::now();
        auto store = ManagedObjectStore::openTenant(folder, false);
        DAOTenant dao("bench", store->mainQueueManagedObjectContext(), store->persistentStoreManagedObjectContext());
        // Kept across saves: the first ten pages create all the folders, and files from page ten
        // onwards use these objects as parents.
        std::vector<std::shared_ptr<DBFolder>> folders;
        for (int first = 0; first < kNodes; first += kPage) {
            for (int i = first; i < first + kPage; ++i) {
                if (i < kFolders) {
                    auto f = dao.folder().insertNew();
                    f->setEntityID("folder-" + std::to_string(i));
                    f->setFilename("Folder " + std::to_string(i));
                    f->setRoot(true);
                    folders.push_back(f);
                    continue;
                }
                auto file = dao.file().insertNew();
                file->setEntityID("file-" + std::to_string(i));
                file->setFilename("Document " + std::to_string(i) + ".pdf");
                file->setParent(folders[static_cast<std::size_t>(i % kFolders)]);
            }
            if (!dao.save())
                state.SkipWithError("save failed");
            // A lookup between pages, as the mapping of the next page starts with.
            benchmark::DoNotOptimize(dao.folder().findByID("folder-" + std::to_string(first / kPage % kFolders)));
            // Finds nothing during the first ten pages, as ids below 1000 belong to folders. From
            // file-1000 on it matches the first file of the page just saved.
            benchmark::DoNotOptimize(dao.node().countWithPredicate(Predicate::equal("entityID", V("file-" + std::to_string(first)))));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wal = fileMiB(folder + "/DBTenant.sqlite-wal");
    }
    state.counters["wal_MiB"] = wal;
    if (sqlitePagedSeconds > 0)
        state.counters["ratio"] = seconds / sqlitePagedSeconds;
}

}  // namespace

// The baseline has to be registered before the store version, which divides by its time. With one
// iteration each, the ratio compares exactly one run with one run.
BENCHMARK(BM_SQLitePagedCommits)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StorePagedCommits)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SQLiteInsertNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreInsertNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SQLiteSelectAllNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreFetchAllNodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreFetchSyncedNodes)->Unit(benchmark::kMillisecond)->Iterations(5);
