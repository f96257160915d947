// Mapping 10k server documents into a tenant's mirror, as the document search does: pages of
// 100 mapped on the tenant store's private context (placement, unique names, locks) and saved
// once per page.
//   MapDocuments/F: the mapper, 10k documents over F folders (20, or 1: one folder of 10k),
//   every tenth also at a collection's top. Counters: documents per second, "peakRSS_MiB" (the process's peak resident size) and
//   "ratio", its time over the baseline's measured in the same run.
//   InsertRecords: the baseline: the same documents and files inserted and saved directly.
#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

using namespace quorvia;

namespace {

// The loops run kDocuments / kPage = 100 whole pages, so kDocuments must stay a multiple of kPage:
// the integer division would drop a partial last page.
constexpr int kDocuments = 10000;
constexpr int kPage = 100;

void discardLogLine(LogLevel, int, const char*, int, const std::string&) {}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark for the whole
// process, so it also covers benchmarks that ran earlier in the same run.
double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// A registry with the real stores (in memory), one tenant with two collections and 20 folders.
struct Mirror {
    // Declared first so that it is destroyed last, after the registry, manager and DAO that are
    // set up while it is in place.
    test::ScopedVirtualMainQueue mainQueue;
    std::filesystem::path root;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<DAOTenant> dao;

    explicit Mirror(int folders)
    {
        std::random_device random;
        // The random suffix keeps mirrors apart, since a new one is built for each iteration.
        root = std::filesystem::temp_directory_path() / ("quorvia-bench-mapping-" + std::to_string(random()));
        std::filesystem::create_directories(root);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        SecretStore::setShared(SecretStore::inMemory());
        test::installTestRegistry(registry, [](ServiceRegistry& services) { return test::mirrorServiceFactories(services, nullptr); },
                                  test::RegistryStores::inMemory);
        registry->context()->setMountPath((root / "mnt").string());
        auto general = GeneralStore::daoOf(*registry);
        auto tenant = general->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        tenant->setSyncStatus(TenantSyncStatusSynced);
        // The tenant record is filled in and saved before addTenant("t1") is asked for its
        // manager. That manager must be a TenantManager, as the cast result is used unchecked.
        general->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant("t1"));
        dao = manager->dao();
        for (int c = 0; c < 2; ++c) {
            auto collection = dao->collection().insertNew();
            collection->setEntityID("col-" + std::to_string(c));
            collection->setName("C" + std::to_string(c));
            collection->setFilename("C" + std::to_string(c));
            collection->setRoot(true);
            // Even folders go to col-0 and odd ones to col-1; documentJson relies on this parity.
            // With 20 folders col-0 holds fld-0, fld-2 up to fld-18. With 1 the bound is raised to
            // 2, so col-1 still gets fld-1, which stays empty.
            for (int f = c; f < std::max(folders, 2); f += 2) {
                auto folder = dao->folder().insertNew();
                folder->setEntityID("fld-" + std::to_string(f));
                folder->setFilename("F" + std::to_string(f));
                folder->setParent(collection);
            }
        }
        dao->save();
    }
    ~Mirror()
    {
        // Lets go of this object's own references before the registry is released, and deletes the
        // folder last. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        dao.reset();
        manager.reset();
        test::releaseTestRegistry(registry);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// Builds the reply for document i from i alone, so both benchmarks see the same data. Names repeat
// every 1000 documents: with 20 folders, documents 7, 1007, up to 9007 are all "report 7.pdf" in
// fld-7, which gives the mapper ten equal names to place in one folder.
nlohmann::json documentJson(int i, int folders)
{
    const int folder = i % folders;
    nlohmann::json json = {{"id", "doc-" + std::to_string(i)},
                           {"filename", "report " + std::to_string(i % 1000) + ".pdf"},
                           {"size", 1000 + i},
                           {"version", 1},
                           {"version-date", "2024-01-02T03:04:05.000+0000"},
                           {"upload-date", "2024-01-02T03:04:05.000+0000"},
                           {"folders", {"fld-" + std::to_string(folder)}},
                           {"owner", "u1"},
                           {"representations", {{"jpg", "yes"}, {"png", "no"}}}};
    // Picks the collection that does not hold the document's folder, so this is a second placement
    // elsewhere. Document 30 of 20 folders lies in fld-10 under col-0 and is also visible in
    // col-1.
    if (i % 10 == 0)
        json["collections"] = {{"visible", {"col-" + std::to_string(1 - folder % 2)}}};
    // Multiples of 50 are multiples of 10 too, so the 200 locked documents also have a collection
    // placement.
    if (i % 50 == 0)
        json["locks"] = {"create-new-version"};
    return json;
}

// Written by InsertRecords and read by MapDocuments under the same folder count, so the baseline
// has to run first.
std::map<int, double> baselineSecondsPerDocument;  // by folder count

void InsertRecords(benchmark::State& state)
{
    setLogSink(discardLogLine);
    const int folders = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Mirror mirror(folders);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int page = 0; page < kDocuments / kPage; ++page) {
            // performAndWait returns only when the block has run, which is why capturing page and
            // mirror by reference works.
            mirror.dao->p_moc()->performAndWait([&] {
                for (int i = page * kPage; i < (page + 1) * kPage; ++i) {
                    // Built inside the timed part because MapDocuments pays for the same JSON
                    // there. The baseline reads just the id and filename from it and adds one file
                    // per document, without the extra collection placements.
                    const auto json = documentJson(i, folders);
                    auto document = mirror.dao->p_document().insertNew();
                    document->setEntityID(json["id"].get<std::string>());
                    document->setName(json["filename"].get<std::string>());
                    document->setVersion(1);
                    auto file = mirror.dao->p_file().insertNew();
                    file->setEntityID("file-" + std::to_string(i));
                    file->setFilename(json["filename"].get<std::string>());
                    file->setDocument(document);
                    file->setParent(mirror.dao->p_folder().findByID("fld-" + std::to_string(i % folders)));
                }
                mirror.dao->p_document().saveToPersistentStore();
            });
        }
        // Each iteration overwrites the entry, so the ratio uses the last one. The clock starts
        // after the mirror is built and is read before the main queue is drained.
        baselineSecondsPerDocument[folders] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kDocuments;
        state.PauseTiming();
        mirror.mainQueue->runPending();
        state.ResumeTiming();
    }
    state.counters["documents/s"] = benchmark::Counter(kDocuments * state.iterations(), benchmark::Counter::kIsRate);
}

void MapDocuments(benchmark::State& state)
{
    setLogSink(discardLogLine);
    const int folders = static_cast<int>(state.range(0));
    double secondsPerDocument = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Mirror mirror(folders);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int page = 0; page < kDocuments / kPage; ++page) {
            // One set per page: filled while the block maps on the private context, then applied
            // on the calling thread once the page is saved. Its cost counts towards the mapper's
            // time.
            DPDocument::MainThreadEffects effects;
            mirror.dao->p_moc()->performAndWait([&] {
                for (int i = page * kPage; i < (page + 1) * kPage; ++i)
                    DPDocument::mapDocument(documentJson(i, folders), *mirror.dao, false, nullptr, nullptr, effects);
                mirror.dao->p_document().saveToPersistentStore();
            });
            effects.apply("t1");
        }
        secondsPerDocument = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kDocuments;
        state.PauseTiming();
        mirror.mainQueue->runPending();
        // Expects 11,000 files: 10,000 folder placements plus 1,000 at a collection's top. A lower
        // count would mean that placements were lost, for instance among the equal names.
        if (mirror.dao->file().findAll().size() != kDocuments + kDocuments / 10)
            state.SkipWithError("placements missing");
        state.ResumeTiming();
    }
    state.counters["documents/s"] = benchmark::Counter(kDocuments * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peakRSS_MiB"] = peakResidentMiB();
    // Looking up a folder count without a baseline yields 0, so the ratio is left out when
    // InsertRecords was filtered away.
    if (baselineSecondsPerDocument[folders] > 0)
        state.counters["ratio"] = secondsPerDocument / baselineSecondsPerDocument[folders];
}

}  // namespace

// The argument is the folder count. Both registrations need the same values, and this one must
// stay first, for the ratio to appear.
BENCHMARK(InsertRecords)->Arg(20)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(MapDocuments)->Arg(20)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
