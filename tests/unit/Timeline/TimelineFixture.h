/*
 * Builds a small two-tenant client on a virtual clock and lets tests play the server's part. SetUp
 * wires a registry whose timelines are real while the drive is scripted and server requests are
 * only held. A test then sets a cursor, starts a timeline, reads what it would have asked through
 * takeFetches or heldRequests, and answers with deliver or applyWithFetchedFoldersGone. Work moves
 * on only while mainQueue runs, so an answer is normally followed by a run before its effects are
 * checked. TearDown stops the timelines and drains the queue before the stores and registry go.
 */
#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/JsonFields.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/DataProvider/Timeline/DPTimeline.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Timeline/THScheduler.h"
#include "CoreLib/Timeline/Timeline.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/MirrorRecords.h"
#include "support/RecordedEvents.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace quorvia::test {

// The user infos posted under one name while it lives.
class PostedNotifications {
public:
    explicit PostedNotifications(const std::string& name)
    {
        // The callback writes into this object, so the registration must not outlive it; the
        // destructor removes it. Only posts made after construction are collected.
        NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& note) { posted.push_back(note.userInfo); });
    }
    ~PostedNotifications() { NotificationCenter::defaultCenter().removeObserver(this); }
    // The registration belongs to this address: a copy would collect nothing of its own.
    PostedNotifications(const PostedNotifications&) = delete;
    PostedNotifications& operator=(const PostedNotifications&) = delete;
    // Posts of both tenants land in the same vector. One that names its tenant only under another
    // key, such as "tenant", is not counted.
    std::size_t countFor(const std::string& tenantID) const
    {
        std::size_t count = 0;
        for (const auto& info : posted)
            if (stringValue(info, "tenantID") == tenantID)
                ++count;
        return count;
    }
    std::vector<UserInfo> posted;
};

// Two tenants with real stores, timelines and data providers whose queues hold what is asked
// of the server (nothing runs), a drive standing in as a plain folder with its own "VFS-Queue",
// on the virtual clock.
class TimelineFixture : public ::testing::Test {
public:
    static constexpr const char* kAcme = "acme-0001";
    static constexpr const char* kBeta = "beta-0002";

    void SetUp() override
    {
        std::random_device random;
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        root = std::filesystem::temp_directory_path() / ("quorvia-timeline-" + std::to_string(random()));
        // Done before the registry is built, so the services start with the home folder already
        // below root.
        environment_.setHomeBelow(root);
        SecretStore::setShared(SecretStore::inMemory());

        recorder = std::make_shared<SessionRecorder>();
        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = mirrorServiceFactories(services, recorder);
            // These assignments replace the mirror factories' own choices; the factories not named
            // here stay as mirrorServiceFactories made them.
            factories.dataProvider = heldDataProviders();
            factories.timeline = [](const std::string& id) { return std::make_shared<Timeline>(id); };
            factories.fileTransferManager = [&services] { return std::make_shared<FileTransferManager>(services); };
            drive = std::make_shared<ScriptedVFS>(recorder);
            drive->setMounted(true);
            // The capture copies the shared pointer, so the registry works with the very drive
            // object on which tests later call setMounted or setNameOrPlaceChanges.
            factories.vfs = [drive = drive] { return drive; };
            return factories;
        }, RegistryStores::inMemory);
        registry->context()->setMountPath(mountPath().string());

        general = GeneralStore::daoOf(*registry);
        for (const auto* id : {kAcme, kBeta}) {
            auto record = general->tenant().insertNew();
            record->setEntityID(id);
            // The comparison needs the std::string: two bare char pointers would be compared by
            // address, not by text.
            record->setName(id == std::string(kAcme) ? "Acme" : "Beta");
            record->setFilename(id == std::string(kAcme) ? "Acme" : "Beta");
            record->setUserID("me");
            record->setValid(true);
            std::filesystem::create_directories(mountPath() / record->filename());
        }
        general->save();
        // A second loop, so that both records are saved before the first tenant is added.
        for (const auto* id : {kAcme, kBeta})
            registry->addTenant(id);
        // The dao is acme's alone, so collection() and folder() below insert into acme's mirror
        // and never into beta's.
        dao = TenantManager::forTenant(kAcme)->dao();
    }

    void TearDown() override
    {
        for (const auto* id : {kAcme, kBeta})
            if (auto t = timeline(id)) {
                t->stopObserving();
                t->queue().cancelAll();
            }
        // The condition is never true, so this runs a full virtual second, which gives cancelled
        // operations time to leave the queue.
        mainQueue->runUntil([] { return false; }, 1);
        // The fixture's own references go first, so that they don't keep the stores alive past the
        // registry's release.
        dao.reset();
        general.reset();
        releaseTestRegistry(registry);
        environment_.restore();
        // With an error code remove_all reports a failure instead of throwing, so a leftover
        // folder fails no test.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path mountPath() const { return root / "mnt"; }

    static std::shared_ptr<Timeline> timeline(const std::string& tenantID)
    {
        auto manager = TenantManager::forTenant(tenantID);
        // Null when the tenant has no manager or its timeline is of another class; TearDown relies
        // on this check.
        return manager ? std::dynamic_pointer_cast<Timeline>(manager->timeline()) : nullptr;
    }
    static std::shared_ptr<DataProvider> provider(const std::string& tenantID) { return DataProvider::forTenant(tenantID); }

    void setCursor(const std::string& tenantID, std::optional<std::string> cursor)
    {
        // The tenant needs a record in the general store, as the two made by SetUp have. A nullopt
        // cursor clears the stored one.
        general->tenant().findByID(tenantID)->setLastTimelineID(std::move(cursor));
        general->save();
    }
    std::optional<std::string> cursor(const std::string& tenantID)
    {
        return general->tenant().findByID(tenantID)->lastTimelineID();
    }
    void setTenantSynced(const std::string& tenantID)
    {
        general->tenant().findByID(tenantID)->setSyncStatus(TenantSyncStatusSynced);
        general->save();
    }

    // The timeline fetches the provider holds, by starting cursor; they are withdrawn, so that
    // the next call sees only later ones.
    std::vector<std::optional<std::string>> takeFetches(const std::string& tenantID)
    {
        // A fetch without a starting cursor is listed as nullopt: {nullopt} means one search from
        // the beginning, while an empty vector means that nothing was fetched.
        std::vector<std::optional<std::string>> cursors;
        for (const auto& operation : provider(tenantID)->getRestActions())
            if (auto fetch = std::dynamic_pointer_cast<DPTimeline>(operation); fetch && !fetch->isCancelled()) {
                cursors.push_back(fetch->timelineID());
                // Ended without running, so that the same request made again is a new one.
                fetch->cancel();
                fetch->done();
            }
        return cursors;
    }
    // Server operations other than timeline fetches the provider holds.
    std::vector<std::shared_ptr<DPAbstract>> heldRequests(const std::string& tenantID)
    {
        std::vector<std::shared_ptr<DPAbstract>> held;
        // Cancelled requests are passed over, so one that a test has already ended doesn't show up
        // again.
        for (const auto& operation : provider(tenantID)->getRestActions())
            if (auto request = std::dynamic_pointer_cast<DPAbstract>(operation); request && !request->isTimelineFetch() && !request->isCancelled())
                held.push_back(request);
        return held;
    }

    // Applies a batch whose handlers fetch folders this client does not hold: each such fetch
    // is answered as the service answers for a folder gone or not the person's (404).
    ::testing::AssertionResult applyWithFetchedFoldersGone(const std::string& tenantID,
                                                           const std::vector<TimelineEntry>& entries)
    {
        // Calls the handler directly instead of posting, so the timeline need not be observing.
        timeline(tenantID)->didRetrieveTimeline(batch(tenantID, entries));
        auto idle = [&] { return timeline(tenantID)->queue().operations().empty(); };
        // One pass more than there are entries: with two entries, two passes may each answer a
        // fetch and the third must find the queue idle.
        for (int answered = 0; answered <= static_cast<int>(entries.size()); ++answered) {
            if (!mainQueue->runUntil([&] { return idle() || !heldRequests(tenantID).empty(); }, 10))
                return ::testing::AssertionFailure() << "the batch neither ended nor asked the service";
            if (idle())
                return ::testing::AssertionSuccess();
            auto request = heldRequests(tenantID).front();
            // Taken before the request is ended, so the call below doesn't depend on what ending
            // leaves in it.
            auto failure = request->failureCompletionBlock();
            request->cancel();
            request->done();
            HttpResponse response;
            response.statusCode = kHTTPNotFound;
            if (failure)
                failure(makeResponseError(kHTTPNotFound, "not found", response, ""));
        }
        return ::testing::AssertionFailure() << "more fetches than entries";
    }

    // The fetch's answer as the timeline request hands it over.
    // A batch as the timeline fetch posts it.
    static Notification batch(const std::string& tenantID, const std::vector<TimelineEntry>& entries)
    {
        // The entries travel as one JSON string, not as a list, with their count beside it.
        Notification notification{kTimelineSuccessNotification,
                                  {{kUserInfoTimeline, nlohmann::json(entries).dump()},
                                   {kUserInfoTimelineCount, static_cast<std::int64_t>(entries.size())},
                                   {"tenantID", tenantID}}};
        // For e43 and e44 this is "e44", the cursor once the batch is handled. An empty batch has
        // no last entry, so the key is left out.
        if (!entries.empty())
            notification.userInfo[kUserInfoTimelineLast] = entries.back().value("id", std::string());
        return notification;
    }
    static void deliver(const std::string& tenantID, const std::vector<TimelineEntry>& entries)
    {
        auto notification = batch(tenantID, entries);
        // The post reaches the observers of both tenants; only "tenantID" in the user info tells
        // whose answer it is.
        NotificationCenter::defaultCenter().post(notification.name, std::move(notification.userInfo));
    }
    static TimelineEntry entry(const std::string& id, const std::string& type, nlohmann::json details)
    {
        // Passing {} as details gives JSON null, not an empty object.
        return {{"id", id}, {"type", type}, {"details", std::move(details)}};
    }

    // Runs the main queue until the tenant's timeline queue holds nothing but a waiting scheduler.
    bool settle(const std::string& tenantID, double seconds = 10)
    {
        return mainQueue->runUntil(
            [&] {
                auto operations = timeline(tenantID)->queue().operations();
                // An empty queue counts as settled too. A scheduler with a handler beside it does
                // not, and the result is false if that lasts for the given seconds.
                return operations.empty() || (operations.size() == 1 && std::dynamic_pointer_cast<THScheduler>(operations[0]));
            },
            seconds);
    }

    // What the services were asked, of the kind the prefix names.
    std::vector<std::string> recorded(const std::string& prefix) const { return recordedStartingWith(*recorder, prefix); }

    std::shared_ptr<DBCollection> collection(const std::string& id, const std::string& name)
    {
        return insertCollection(*dao, id, name);
    }
    std::shared_ptr<DBFolder> folder(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent)
    {
        return insertFolder(*dao, id, name, parent);
    }

    // Members are destroyed in reverse order, so the virtual queue declared first outlives the
    // registry, drive and stores below it.
    ScopedVirtualMainQueue mainQueue;
    std::filesystem::path root;
    std::shared_ptr<SessionRecorder> recorder;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ScriptedVFS> drive;
    std::shared_ptr<DAOGeneral> general;
    std::shared_ptr<DAOTenant> dao;

private:
    ScopedEnvironment environment_;
};

}  // namespace quorvia::test
