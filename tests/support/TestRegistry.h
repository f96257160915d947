#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "support/RefServerFixture.h"

#include <functional>
#include <memory>
#include <string>

namespace quorvia::test {

// Where the general store and the tenant stores a registry makes keep their data: files below
// the data directory, or memory only (the registry then counts as a unit test's).
enum class RegistryStores { inFiles, inMemory };

// Makes `registry` a new registry, the one `ServiceRegistry::shared()` answers: the code under
// test finds its services there. `factories` runs once `registry` is set, so that the factories it
// makes may reach the registry, given to it or through the fixture.
inline void installTestRegistry(std::shared_ptr<ServiceRegistry>& registry,
                                const std::function<ServiceFactories(ServiceRegistry&)>& factories,
                                RegistryStores stores = RegistryStores::inFiles)
{
    registry = std::make_shared<ServiceRegistry>();
    registry->setUnitTesting(stores == RegistryStores::inMemory);
    ServiceRegistry::setShared(registry);
    registry->setFactories(factories(*registry));
}

inline void installTestRegistry(std::shared_ptr<ServiceRegistry>& registry, ServiceFactories factories,
                                RegistryStores stores = RegistryStores::inFiles)
{
    installTestRegistry(registry, [&](ServiceRegistry&) { return std::move(factories); }, stores);
}

// Ends the test's registry, the shared one first: nothing finds it while its services end.
inline void releaseTestRegistry(std::shared_ptr<ServiceRegistry>& registry)
{
    ServiceRegistry::setShared(nullptr);
    registry.reset();
}

// `factories` with the mirror's own general store and tenant managers, which find their
// services in `registry`.
inline ServiceFactories withMirrorStores(ServiceFactories factories, ServiceRegistry& registry)
{
    ServiceRegistry* self = &registry;
    factories.generalStore = [self] { return std::make_shared<GeneralStore>(*self); };
    factories.tenantManager = [self](const std::string& id) { return std::make_shared<TenantManager>(id, *self); };
    return factories;
}

// The scripted stand-ins of the services, recording into `recorder` (may be null), over the
// mirror's own stores.
inline ServiceFactories mirrorServiceFactories(ServiceRegistry& registry, std::shared_ptr<SessionRecorder> recorder)
{
    return withMirrorStores(scriptedServiceFactories(std::move(recorder)), registry);
}

// Data providers whose queues hold every request: tests that look at what was queued.
inline decltype(ServiceFactories::dataProvider) heldDataProviders()
{
    return [](const std::string& id) {
        auto provider = std::make_shared<DataProvider>(id);
        provider->restActions().setSuspended(true);
        return provider;
    };
}

// `factories` with the real sign-in: the auth manager, the tenants' settings and data providers
// that talk to the service the configuration names.
inline ServiceFactories withRealSignIn(ServiceFactories factories, ServiceRegistry& services)
{
    ServiceRegistry* self = &services;
    factories.authManager = [self] { return AuthManager::create(*self); };
    factories.tenantSettings = [self](const std::string& id) { return TenantSettings::create(*self, id); };
    factories.dataProvider = [self](const std::string& id) {
        return std::make_shared<DataProvider>(id, DataProvider::Environment::of(*self));
    };
    return factories;
}

// The configuration of a service and its authentication server, both at that loopback port;
// `referenceClient` adds the client identity the reference service accepts.
inline ConfigValues loopbackService(const std::string& port, bool referenceClient = false)
{
    ConfigValues values{{"protocol", "http"},       {"host", "127.0.0.1"},     {"port", port},
                        {"serviceurl", "/api"},     {"oauth2-protocol", "http"}, {"oauth2-host", "127.0.0.1"},
                        {"oauth2-port", port},      {"oauth2-auth-url", "/auth"}};
    if (referenceClient) {
        values["oauth2-client-id"] = RefServerFixture::kClientID;
        values["oauth2-client-secret"] = RefServerFixture::kClientSecret;
    }
    return values;
}

}  // namespace quorvia::test
