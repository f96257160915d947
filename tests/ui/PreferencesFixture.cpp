/*
 * Extends the popover's setup with stores that hold real records, then fills them with two
 * accounts, a tenant for each and a small tree of collections and folders. The stores and data
 * providers are swapped in before the first record is written, and the general store is saved
 * before the registry is given the tenants. The record helpers only insert, so setup saves each
 * tenant's store once its tree is complete.
 */
#include "ui/PreferencesFixture.h"

#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "support/TestRegistry.h"

namespace quorvia::test {

void PreferencesFixture::SetUp()
{
    // Must come first: it creates the root folder and the registry that the following lines use.
    PopoverFixture::SetUp();
    installed.emplace(root / "prefix");
    SecretStore::setShared(SecretStore::inMemory());
    // The file lies in the test's own config folder, so a test can open the same path again and
    // see what was really stored.
    registry->setUserDefaults(std::make_shared<UserDefaults>((root / "config" / "prefs.plist").string()));
    // Starts from the factories already installed, which keeps the other scripted services, and
    // exchanges only the stores and the data provider. Nothing changes for the registry until
    // setFactories.
    auto factories = withMirrorStores(registry->factories(), *registry);
    factories.dataProvider = heldDataProviders();
    registry->setFactories(factories);
    registry->setUnitTesting(true);

    auto general = GeneralStore::daoOf(*registry);
    for (auto [email, tenantID, name] : {std::tuple{"zoe@example.com", "zulu", "Zulu"}, {"zoe@work.example", "acme", "Acme"}}) {
        auto account = general->account().insertNew();
        account->setEntityID(email);
        // tenantID is a char pointer here. Comparing it through std::string compares the text, not
        // the addresses.
        account->setDefaultTenantID(tenantID == std::string("zulu") ? "zulu" : "");
        auto tenant = general->tenant().insertNew();
        tenant->setEntityID(tenantID);
        tenant->setName(name);
        tenant->setFilename(name);
        tenant->setUserID("me");
        tenant->setValid(true);
        tenant->setAccount(account);
    }
    general->save();
    for (const char* id : {"zulu", "acme"})
        registry->addTenant(id);

    // Parents are inserted before their children, because a folder is given its parent's record:
    // Alpha, then One, then Two.
    auto alpha = collection("acme", "alpha", "Alpha", true);
    auto one = folder("acme", "one", "One", alpha, true);
    folder("acme", "two", "Two", one, false);
    collection("acme", "gamma", "Gamma", false)->setNeedsOptIn(true);
    dao("acme")->save();
    auto beta = collection("zulu", "beta", "Beta", true);
    beta->setPrimitiveDesiredSyncStatus(1);
    folder("zulu", "four", "Four", beta, false)->setPrimitiveDesiredSyncStatus(1);
    folder("zulu", "five", "five", beta, false);
    collection("zulu", "zeta", "Zeta", false);
    collection("zulu", "omega", "Omega", false)->setNeedsOptIn(true);
    dao("zulu")->save();
    // The sync status of the tenant itself lives in the general store, not in the tenant's own, so
    // it needs the second save below.
    general->tenant().findByID("zulu")->setSyncStatus(1);
    general->save();
}

void PreferencesFixture::TearDown()
{
    // The windows and the registry go before the installed program they may still refer to.
    PopoverFixture::TearDown();
    installed.reset();
}

// Returns null when a preferences window is already open. The short pump lets work queued by the
// opening run before the test looks at the window.
PreferencesWindowController* PreferencesFixture::openPreferences()
{
    auto* window = PreferencesWindowController::showPreferences(environment());
    pump(mainLoop.loop());
    return window;
}

std::shared_ptr<DAOTenant> PreferencesFixture::dao(const std::string& tenantID)
{
    return TenantManager::forTenant(tenantID)->dao();
}

// Inserts a root record and leaves it unsaved, so the caller can still change it, as setup does
// with the opt-in flag, before saving the store. The name also serves as the filename.
std::shared_ptr<DBCollection> PreferencesFixture::collection(const std::string& tenantID, const std::string& id,
                                                             const std::string& name, bool hasChildren)
{
    auto record = dao(tenantID)->collection().insertNew();
    record->setEntityID(id);
    record->setName(name);
    record->setFilename(name);
    record->setRoot(true);
    record->setHasChildren(hasChildren);
    return record;
}

// The parent may be a collection, as for One under Alpha, or another folder, as for Two under One.
// hasChildren is stored as given and not worked out from the records.
std::shared_ptr<DBFolder> PreferencesFixture::folder(const std::string& tenantID, const std::string& id, const std::string& name,
                                                     const std::shared_ptr<DBIFolder>& parent, bool hasChildren)
{
    auto record = dao(tenantID)->folder().insertNew();
    record->setEntityID(id);
    record->setName(name);
    record->setFilename(name);
    record->setParent(parent);
    record->setHasChildren(hasChildren);
    return record;
}

std::size_t PreferencesFixture::heldRequests(const std::string& tenantID)
{
    // Counts the provider's pending actions at this moment; nothing is pumped first.
    return DataProvider::forTenant(tenantID)->getRestActions().size();
}

}  // namespace quorvia::test
