#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/FileTransferManager/UploadStates.h"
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
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/RefServerFixture.h"
#include "support/MirrorRecords.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace quorvia::test {

// The token refresh of the authentication manager, as the error handler asks for it: a new token
// from the service (or a failure for good), announced with the refresh notifications.
class ServiceTokenRefresh : public AuthActions {
public:
    ServiceTokenRefresh(RefServerFixture& server, ServiceRegistry& registry) : server_(server), registry_(registry) {}
    void refreshTokenForTenant(const std::string& tenantID) override
    {
        // Counted before the check below, so requests left unanswered are included.
        ++requested;
        if (unanswered)
            return;
        // The answer comes from the main queue after this call has returned. The block holds a
        // plain `this`, so the object must outlive the queued work, and `failForGood` is read when
        // the block runs, not when the refresh is asked for.
        mainQueue().async([this, tenantID] {
            if (failForGood) {
                registry_.notificationCenter().post(kRefreshTokenFailNotification, {{kUserInfoTenantID, tenantID}});
                return;
            }
            auto tenant = GeneralStore::daoOf(registry_)->tenant().findByID(tenantID);
            // The new token is stored and saved before success is posted, so an observer that
            // repeats its request at once finds it.
            tenant->setTokenAccess(server_.actAs(tenantID, "u1"));
            GeneralStore::daoOf(registry_)->save();
            registry_.notificationCenter().post(kRefreshTokenSuccessNotification, {{kUserInfoTenantID, tenantID}});
        });
    }
    void logout() override {}

    int requested = 0;
    bool failForGood = false;
    // Asked, it answers nothing (a new sign-in the person has not made yet).
    bool unanswered = false;

private:
    RefServerFixture& server_;
    ServiceRegistry& registry_;
};

// The reference service with tenant "t1" (collection "c1" holding folder "f1"), a registry with
// the real general store, tenant manager and mirror (in memory), the transfer manager, the
// authentication error handler with a refresh double, and every transfer notification recorded.
// Data under a temporary folder; the test thread is the main thread of a virtual-clock queue.
// The file-manager channel's badge requests, each with the main queue's time.
class BadgeRecorder : public ScriptedFinder {
public:
    using ScriptedFinder::ScriptedFinder;
    // Does not call the base method, so these requests appear in `badges` alone. The name is
    // copied at the time of the call and stays as it was if the node is renamed later.
    void updateNode(const std::shared_ptr<DBNode>& node) override { badges.emplace_back(mainQueue().now(), node->filename()); }
    std::vector<std::pair<double, std::string>> badges;
};

class TransferFixture : public ::testing::Test {
public:
    static nlohmann::json seed(const nlohmann::json& documents = nlohmann::json::array())
    {
        auto seed = RefServerFixture::standardSeed();
        // The outer braces make a list holding one object. The folder names "c1" as its
        // collection, so the two ids must stay in step here and in the mirror rows SetUp inserts.
        seed["tenants"][0]["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}};
        seed["tenants"][0]["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"owner", "u1"}}};
        seed["tenants"][0]["documents"] = documents;
        return seed;
    }

    // Override this to give the service documents. SetUp calls it, and not a constructor, so the
    // override of the derived test is the one used.
    virtual nlohmann::json documents() const { return nlohmann::json::array(); }

    void SetUp() override
    {
        // The count is shared by the whole process, so TearDown compares against this starting
        // value and judges this test's uploads alone.
        strayMovesBefore_ = UploadStates::strayMoves();
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("quorvia-transfer-" + std::to_string(random()));
        environment_.setHomeBelow(root);
        // A new in-memory store for each test, so secrets from one do not reach the next.
        SecretStore::setShared(SecretStore::inMemory());
        mainQueue->setRealTimeLimit(600);
        // These tests follow one request's back-offs against a service that answers. The probe of
        // the host runs on real time beside the virtual clock, and on a loaded machine its limit
        // ran out and ended back-offs early: here it answers as the host does.
        ServiceReturn::setProbe([](std::function<void(ServiceReturn::Sign)> finished) {
            finished(ServiceReturn::Sign::Answered);
        });

        // The port is known only once the service has started, so this comes before the
        // configuration that names it.
        const std::string port = std::to_string(server.start(seed(documents())));

        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = mirrorServiceFactories(services, recorder);
            // The fixture keeps the same drive object that the factory hands out, so a test can
            // script or inspect what the services use. The finder is shared in the same way.
            drive = std::make_shared<ScriptedVFS>(recorder);
            factories.vfs = [drive = drive] { return drive; };
            factories.fileTransferManager = [&services] { return std::make_shared<FileTransferManager>(services); };
            factories.finder = [finder = finder] { return finder; };
            return factories;
        }, RegistryStores::inMemory);
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{
            {"protocol", "http"}, {"host", "127.0.0.1"}, {"port", port}, {"serviceurl", "/api"}});
        registry->setConfiguration(configuration);
        registry->context()->setMountPath((root / "mnt").string());
        registry->uiNotificationManager()->setDelivery([this](const std::string& text) { userNotices.push_back(text); });

        auto general = GeneralStore::daoOf(*registry);
        tenant = general->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        tenant->setUserID("u1");
        // The tenant gets its token and is saved before addTenant(), which is given nothing but
        // the id.
        tenant->setTokenAccess(server.actAs("t1", "u1"));
        general->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant("t1"));
        dao = manager->dao();

        // The ids are those of seed(), so the local rows and the service speak of the same
        // collection and folder.
        collection = insertCollection(*dao, "c1", "Projects");
        folder = insertFolder(*dao, "f1", "Plans", collection);
        dao->save();

        transfers = std::dynamic_pointer_cast<FileTransferManager>(registry->fileTransferManager());
        refresh = std::make_unique<ServiceTokenRefresh>(server, *registry);
        // The handler is built on a reference to `refresh`, so that object has to be made first
        // and go last. TearDown resets the handler and leaves `refresh` to the fixture's
        // destructor.
        authErrors = std::make_shared<AuthErrorHandler>(*registry, *refresh);
        authErrors->setup();
        // Registered at the end of SetUp, so `posted` starts without anything the set-up itself
        // caused. Copies are kept in the order of posting.
        for (const char* name : {kFtmDocumentDownloadStartedNotification, kFtmDocumentDownloadFinishedNotification,
                                 kFtmDocumentUploadStartedNotification, kFtmDocumentUploadFinishedNotification,
                                 kFtmTransferProgressNotification, kFtmLedgerUpdatedNotification,
                                 kFtmDocumentDownloadOperationAddedNotification, kGetDocumentPreviewSuccessNotification,
                                 kGetDocumentPreviewFailNotification}) {
            registry->notificationCenter().addObserver(this, name, [this](const Notification& n) { posted.push_back(n); });
        }
    }

    void TearDown() override
    {
        ServiceReturn::setProbe(nullptr);
        // Taken off first, so notifications caused by the tear-down are not recorded.
        registry->notificationCenter().removeObserver(this);
        if (transfers)
            transfers->tearDown();
        // The condition is never true, so the queue runs for the full 0.1 seconds and blocks still
        // waiting can finish before the objects below are released.
        mainQueue->runUntil([] { return false; }, 0.1);
        // The fixture lets go of its handler, manager and rows before the registry that they came
        // from or refer to is released.
        authErrors.reset();
        transfers.reset();
        folder.reset();
        collection.reset();
        dao.reset();
        manager.reset();
        tenant.reset();
        releaseTestRegistry(registry);
        server.stop();
        environment_.restore();
        std::error_code ignored;
        // The overload with an error code does not throw, so a leftover that cannot be deleted
        // does not fail the test.
        std::filesystem::remove_all(root, ignored);
        // Every upload moved along the table's rows and ended through them.
        EXPECT_EQ(UploadStates::strayMoves(), strayMovesBefore_) << "an upload moved or ended outside its table";
    }

    // A mirror document with one drive file in `parent` (the folder unless given).
    std::shared_ptr<DBDocument> mirrorDocument(const std::string& id, const std::string& name, std::int64_t version = 1,
                                               std::int64_t size = 0, std::shared_ptr<DBIFolder> parent = nullptr)
    {
        // Writes to the mirror alone. For the service to know the document, documents() must list
        // the same id. The drive file gets an id of its own: "pic" gives "file-pic".
        auto document = dao->document().insertNew();
        document->setEntityID(id);
        document->setName(name);
        document->setVersion(version);
        document->setSize(size);
        auto file = insertFile(*dao, "file-" + id, name, parent ? parent : std::static_pointer_cast<DBIFolder>(folder));
        file->setDocument(document);
        dao->save();
        return document;
    }

    // A drive file made locally (no document), its content at downloads/<id>/1/<id>.
    std::shared_ptr<DBFile> localFile(const std::string& id, const std::string& name, const std::string& content,
                                      std::shared_ptr<DBIFolder> parent = nullptr)
    {
        // With no document attached, the file is known by its object id, which is why
        // uploadFinished() looks for that.
        auto file = insertFile(*dao, id, name, parent ? parent : std::static_pointer_cast<DBIFolder>(folder));
        dao->save();
        writeFile(*file->dataFileURL(), content);
        return file;
    }

    static void writeFile(const std::filesystem::path& path, const std::string& content)
    {
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the content is
        // written out before a transfer can read it. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << content;
    }

    static std::string readFile(const std::filesystem::path& path)
    {
        // A file that cannot be opened reads as an empty string, so check for existence separately
        // where that matters.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path downloads() const { return *registry->context()->downloadDirectoryURL(); }
    std::filesystem::path previews() const { return *registry->context()->previewsDirectoryURL(); }

    // The bytes the service holds for a version of a document.
    std::string serverContent(const std::string& documentID, std::int64_t version)
    {
        httplib::Client client("127.0.0.1", server.port());
        auto result = client.Get(("/api/document/" + documentID + ";version=" + std::to_string(version)).c_str(),
                                 {{"Authorization", "Bearer " + server.actAs("t1", "u1")}});
        // A failed connection and any status other than 200 both give "<missing>", which keeps
        // them apart from a document whose content is empty.
        return result && result->status == 200 ? result->body : std::string("<missing>");
    }
    nlohmann::json serverDocument(const std::string& documentID)
    {
        // Held in a named value because the loop below refers to a part of it.
        const auto state = server.tenantState("t1");
        for (const auto& document : state["documents"])
            if (document["id"] == documentID)
                return document;
        // Becomes a JSON null, so a caller can ask is_null() for a document the service does not
        // have.
        return nullptr;
    }

    bool waitFor(const std::function<bool()>& condition, double seconds = 120)
    {
        // Blocks on the main queue run on the test thread, within this call. A plain sleep would
        // not move a transfer on.
        return mainQueue->runUntil(condition, seconds);
    }

    std::vector<Notification> postedNamed(const std::string& name) const
    {
        std::vector<Notification> found;
        for (const auto& each : posted)
            if (each.name == name)
                found.push_back(each);
        return found;
    }
    // The finished notification of a download, when posted.
    std::optional<UserInfo> downloadFinished(const std::string& documentID) const
    {
        // The first match wins. If a document is downloaded twice in one test, clear `posted` in
        // between, or the second wait returns the first result at once.
        for (const auto& each : postedNamed(kFtmDocumentDownloadFinishedNotification))
            if (stringValue(each.userInfo, kUserInfoDocumentID) == documentID)
                return each.userInfo;
        return std::nullopt;
    }
    std::optional<UserInfo> uploadFinished(const std::shared_ptr<DBFile>& file) const
    {
        for (const auto& each : postedNamed(kFtmDocumentUploadFinishedNotification))
            if (objectIDValue(each.userInfo, "fileMID") == file->objectID())
                return each.userInfo;
        return std::nullopt;
    }
    std::optional<UserInfo> waitForDownload(const std::string& documentID, double seconds = 120)
    {
        // The result of the wait is not used: after a timeout the lookup below finds nothing and
        // returns an empty optional. A value means that the download ended, whether or not it
        // succeeded.
        waitFor([&] { return downloadFinished(documentID).has_value(); }, seconds);
        return downloadFinished(documentID);
    }
    std::optional<UserInfo> waitForUpload(const std::shared_ptr<DBFile>& file, double seconds = 600)
    {
        waitFor([&] { return uploadFinished(file).has_value(); }, seconds);
        return uploadFinished(file);
    }
    // The server's request journal entries on a path prefix.
    std::vector<nlohmann::json> journalFor(const std::string& pathPrefix)
    {
        // Goes back to the start of the service. The ";" in a prefix such as
        // "/api/document/pic;preview" closes the id, so a document "pic2" would not be counted.
        std::vector<nlohmann::json> entries;
        const auto journal = server.journal();
        for (const auto& entry : journal)
            if (entry["path"].get<std::string>().starts_with(pathPrefix))
                entries.push_back(entry);
        return entries;
    }

    // Declared first, so it is made before the other members and destroyed after them.
    ScopedVirtualMainQueue mainQueue;
    std::filesystem::path root;
    RefServerFixture server;
    // Must stay above `finder`, whose initializer uses it. Members are initialized in the order of
    // declaration.
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ScriptedVFS> drive;
    std::shared_ptr<BadgeRecorder> finder = std::make_shared<BadgeRecorder>(recorder);
    std::shared_ptr<DBTenant> tenant;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<DAOTenant> dao;
    std::shared_ptr<DBCollection> collection;
    std::shared_ptr<DBFolder> folder;
    std::shared_ptr<FileTransferManager> transfers;
    std::unique_ptr<ServiceTokenRefresh> refresh;
    std::shared_ptr<AuthErrorHandler> authErrors;
    std::vector<Notification> posted;
    std::vector<std::string> userNotices;

private:
    ScopedEnvironment environment_;
    std::uint64_t strayMovesBefore_ = 0;
};

}  // namespace quorvia::test
