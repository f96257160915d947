#pragma once

#include "unit/Records/RecordsFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/NotificationCenter.h"
#include "support/RefServerFixture.h"

#include <httplib.h>

namespace quorvia::test {

// The mirror of one tenant and the reference service holding the same tree, a data provider
// talking to it as "ann" (u1), and what the writes leave behind: user notices, command-queue
// reports, notifications and the requests the service received.
//
// Server and mirror: collections c1 "Projects" and c2 "Archive"; folders f1 "Plans" and f2
// "Drafts" in c1, f3 "Old" in c2; documents d1 "plan.txt" in f1, d2 "notes.txt" at c1's top,
// d3 "bob.txt" (owned by bob) and d4 "mine.txt" in f2; link l1 to d1.
class WritesFixture : public RecordsFixture {
public:
    static nlohmann::json seed()
    {
        auto seed = RefServerFixture::standardSeed();
        auto& t1 = seed["tenants"][0];
        t1["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}},
                             {{"id", "c2"}, {"name", "Archive"}, {"owner", "u1"}}};
        t1["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"parent", "none"}, {"owner", "u1"}},
                         {{"id", "f2"}, {"name", "Drafts"}, {"collection", "c1"}, {"parent", "none"}, {"owner", "u1"}},
                         {{"id", "f3"}, {"name", "Old"}, {"collection", "c2"}, {"parent", "none"}, {"owner", "u1"}}};
        t1["documents"] = {{{"id", "d1"}, {"filename", "plan.txt"}, {"owner", "u1"}, {"content", "plan"}, {"folders", {"f1"}}},
                           {{"id", "d2"}, {"filename", "notes.txt"}, {"owner", "u1"}, {"content", "notes"}, {"collections", {"c1"}}},
                           {{"id", "d3"}, {"filename", "bob.txt"}, {"owner", "u9"}, {"content", "bob"}, {"folders", {"f2"}}},
                           {{"id", "d4"}, {"filename", "mine.txt"}, {"owner", "u1"}, {"content", "mine"}, {"folders", {"f2"}}}};
        t1["links"] = {{{"id", "l1"}, {"document-id", "d1"}, {"access-control", {{"view-only", true}}}}};
        return seed;
    }

    void SetUp() override
    {
        RecordsFixture::SetUp();
        setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        drive->setCloudViewEnabled(true);
        // The echoes of these writes act on the drive's items, which only a mounted drive shows.
        drive->setMounted(true);
        server.start(seed());
        session = QVHTTPSessionManager::create(server.baseURL());
        session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
        token = "Bearer " + server.actAs("t1", "u1");
        session->requestSerializer()->setValue(token, kHTTPAuthKey);
        DataProvider::Environment environment;
        environment.makeSession = [this](const std::string&) { return session; };
        provider = std::make_unique<DataProvider>(tenant->entityID(), environment);

        registry->uiNotificationManager()->setDelivery([this](const std::string& text) {
            std::lock_guard lock(mutex);
            notices.push_back(text);
        });
        DPUnit::setCommandQueueReport([this](const std::string& identifier) {
            std::lock_guard lock(mutex);
            reports.push_back(identifier);
        });
        for (const char* name : {kCreateFolderFailNotification, kCreateFolderSuccessNotification, kCreateCollectionSuccessNotification,
                                 kFolderRenameFailNotification, kDocumentRenameFailNotification, kDocumentRenameSuccessNotification,
                                 kCreateLinkSuccessNotification, kCreateLinkFailNotification, kUpdateLinkSuccessNotification,
                                 kDeleteLinkSuccessNotification, kDeleteLinkFailNotification, kGetLinkSuccessNotification,
                                 kGetLinkFailNotification}) {
            NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& n) { posted.push_back(n); });
        }

        c1 = collection("c1", "Projects");
        c2 = collection("c2", "Archive");
        // Both are kept offline: their files are real files, never placeholders.
        c1->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
        c2->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
        f1 = folder("f1", "Plans", c1);
        f2 = folder("f2", "Drafts", c1);
        f3 = folder("f3", "Old", c2);
        d1 = file("p-d1", "plan.txt", f1, "d1");
        d2 = file("p-d2", "notes.txt", c1, "d2");
        d3 = file("p-d3", "bob.txt", f2, "d3");
        d4 = file("p-d4", "mine.txt", f2, "d4");
        auto link = dao->link().insertNew();
        link->setEntityID("l1");
        link->setDocument(d1->document());
        d1->document()->setLinkID("l1");
        ASSERT_TRUE(dao->save());
        journalStart = lastRequest();
    }

    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(this);
        DPUnit::setCommandQueueReport(nullptr);
        registry->uiNotificationManager()->setDelivery(nullptr);
        provider->cancelAllProviders();
        mainQueue->runUntil([this] { return provider->getRestActions().empty(); }, 10);
        provider.reset();
        session.reset();
        server.stop();
        c1 = c2 = nullptr;
        f1 = f2 = f3 = nullptr;
        d1 = d2 = d3 = d4 = nullptr;
        RecordsFixture::TearDown();
    }

    // Runs the main queue until the operation has finished and its main-thread work is done.
    bool finish(const std::shared_ptr<DPAbstract>& operation, double seconds = 60)
    {
        const bool finished = mainQueue->runUntil([&] { return operation && operation->isFinished(); }, seconds);
        mainQueue->runUntil([] { return false; }, 0.2);
        return finished;
    }
    bool finishAll(double seconds = 60)
    {
        const bool finished = mainQueue->runUntil([&] { return provider->getRestActions().empty(); }, seconds);
        mainQueue->runUntil([] { return false; }, 0.2);
        return finished;
    }

    std::uint64_t lastRequest() { return server.control("GET", "journal")["last"].get<std::uint64_t>(); }
    // "METHOD path body" of every API write since the fixture was set up.
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto& entry : server.journal(journalStart)) {
            if (entry["method"] == "GET")
                continue;  // the tests' own reads
            std::string line = entry["method"].get<std::string>() + " " + entry["path"].get<std::string>();
            if (entry.contains("body"))
                line += " " + entry["body"].dump();
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> noticesShown()
    {
        std::lock_guard lock(mutex);
        return notices;
    }
    int reportsFor(const std::shared_ptr<DPAbstract>& operation)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(reports.begin(), reports.end(), operation->identifier()));
    }
    int postedCount(const std::string& name) const
    {
        return static_cast<int>(std::count_if(posted.begin(), posted.end(), [&](const Notification& n) { return n.name == name; }));
    }
    // The service's answer to a read as ann ("collection/c1", "folder/f1", "document/d1"); null
    // when it has no such record.
    nlohmann::json serverRecord(const std::string& resource)
    {
        httplib::Client client("127.0.0.1", server.port());
        auto result = client.Get(("/api/" + resource).c_str(), httplib::Headers{{"Authorization", token}});
        if (!result || result->status != 200)
            return nullptr;
        return nlohmann::json::parse(result->body);
    }
    // Refuses the next request of that method and path with a status.
    void refuse(const std::string& method, const std::string& path, int status, const std::string& body = "{}")
    {
        server.addFault({{"method", method}, {"path", "/api/" + path}, {"status", status}, {"body", body}, {"content-type", "application/json"}});
    }

    RefServerFixture server;
    std::shared_ptr<QVHTTPSessionManager> session;
    std::string token;
    std::unique_ptr<DataProvider> provider;
    std::uint64_t journalStart = 0;
    std::mutex mutex;
    std::vector<std::string> notices;   // guarded by mutex
    std::vector<std::string> reports;   // guarded by mutex
    std::vector<Notification> posted;   // main thread

    std::shared_ptr<DBCollection> c1, c2;
    std::shared_ptr<DBFolder> f1, f2, f3;
    std::shared_ptr<DBFile> d1, d2, d3, d4;
};

}  // namespace quorvia::test
