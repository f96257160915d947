/*
 * Gives the authentication tests a registry that runs without real services, alerts or stored
 * secrets. Its set-up installs scripted services that write into one shared recorder, an in-memory
 * secret store and a presenter that holds alerts open; tests then add tenants, act, and read the
 * results from the recorder, the alerts and the store. Derived fixtures call this set-up first and
 * may then replace single factories or the notification center.
 */
#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace quorvia::test {

// Records what the error handler asks of the authentication manager.
class RecordingAuthActions : public AuthActions {
public:
    // Shares the recorder with the scripted services, so requests to the manager and service calls
    // land in one ordered list.
    explicit RecordingAuthActions(std::shared_ptr<SessionRecorder> recorder) : recorder_(std::move(recorder)) {}
    void refreshTokenForTenant(const std::string& tenantID) override { recorder_->record("auth.refresh " + tenantID); }
    void logout() override { recorder_->record("auth.logout"); }

private:
    std::shared_ptr<SessionRecorder> recorder_;
};

// Keeps alerts open until the test closes them, as a user who has not answered yet.
class HeldAlertPresenter : public AlertPresenter {
public:
    void present(const AlertRequest& request, Handler handler) override
    {
        // The handler is kept and not called, so code under test sees an alert that is still
        // unanswered when present returns.
        presented.push_back(request);
        open.push_back(std::move(handler));
    }
    // Just notes the key: the alert stays in `presented` and its handler in `open`, so counts of
    // shown alerts do not fall.
    void withdraw(const std::string& key) override { withdrawn.push_back(key); }
    void closeAll()
    {
        // The handlers are moved out before they are called: one that presents a new alert would
        // otherwise grow the container during the loop. Such a new alert stays open.
        auto handlers = std::move(open);
        open.clear();
        for (auto& handler : handlers)
            handler(AlertResponse::FirstButton, {});
    }
    std::vector<AlertRequest> presented;
    std::deque<Handler> open;
    std::vector<std::string> withdrawn;
};

// A registry with an in-memory general store, scripted services recording into `recorder`,
// and the tenants given, each valid with the access token "token-<id>".
class AuthFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string tables of the source tree, for the alert texts.
        setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        // A fresh store for each test, so secrets do not carry over from one to the next.
        SecretStore::setShared(SecretStore::inMemory());
        registry.setUnitTesting(true);
        registry.setNotificationCenter(&center);
        auto factories = scriptedServiceFactories(recorder);
        // These two replace whatever the scripted set holds, and must be assigned before the
        // factories are handed to the registry.
        factories.generalStore = [this] { return std::make_shared<GeneralStore>(registry); };
        factories.alertPresenter = [this] { return alerts; };
        registry.setFactories(factories);
    }

    std::shared_ptr<DBTenant> addTenant(const std::string& id, const std::string& name)
    {
        auto tenant = GeneralStore::daoOf(registry)->tenant().insertNew();
        tenant->setEntityID(id);
        tenant->setName(name);
        // The folder name starts out equal to the display name; a test of renaming relies on that.
        tenant->setFilename(name);
        tenant->setValid(true);
        tenant->setUserID("user-" + id);
        tenant->setTokenAccess("token-" + id);
        tenant->setTokenRefresh("refresh-" + id);
        // Saved before it is returned. A caller that changes the record afterwards, for example to
        // set its account, has to save again.
        EXPECT_TRUE(GeneralStore::daoOf(registry)->save());
        return tenant;
    }

    std::shared_ptr<DBTenant> tenant(const std::string& id) { return GeneralStore::daoOf(registry)->tenant().findByID(id); }
    // Asks the registry's table and not the store: a tenant can have a record in one and be absent
    // from the other.
    bool inTable(const std::string& id) { return registry.tenant(id) != nullptr; }
    std::vector<std::string> events() { return recorder->events(); }

    ScopedVirtualMainQueue mainQueue;
    // Declared before the registry and so destroyed after it, because the registry holds its
    // address.
    NotificationCenter center;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<HeldAlertPresenter> alerts = std::make_shared<HeldAlertPresenter>();
    ServiceRegistry registry;
    // Has to follow `recorder`, from which it is initialised.
    RecordingAuthActions actions{recorder};
};

}  // namespace quorvia::test
