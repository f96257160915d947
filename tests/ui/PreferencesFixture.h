#pragma once

#include "support/InstalledProgram.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "ui/PopoverFixture.h"

#include <memory>
#include <string>

namespace quorvia {
class PreferencesWindowController;
}

namespace quorvia::test {

// The popover's scripted services with a real general store and real tenant stores in memory,
// and data providers that hold what is asked of the server (nothing runs): the test answers a
// fetch by posting its notification. Two accounts' tenants:
//   Zulu (default, synced): Beta (checked) > Four (checked), five; Omega (needs opt-in); Zeta
//   Acme (unsynced): Alpha > One > Two; Gamma (needs opt-in)
class PreferencesFixture : public PopoverFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    PreferencesWindowController* openPreferences();
    std::shared_ptr<DAOTenant> dao(const std::string& tenantID);
    std::shared_ptr<DBCollection> collection(const std::string& tenantID, const std::string& id, const std::string& name,
                                             bool hasChildren);
    std::shared_ptr<DBFolder> folder(const std::string& tenantID, const std::string& id, const std::string& name,
                                     const std::shared_ptr<DBIFolder>& parent, bool hasChildren);
    // Server requests the tenant's provider holds.
    std::size_t heldRequests(const std::string& tenantID);
    std::vector<std::string> events() const { return recorder->events(); }

    std::optional<InstalledProgramOnPath> installed;
};

}  // namespace quorvia::test
