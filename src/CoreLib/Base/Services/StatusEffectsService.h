#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class DBNode;
class DBTenant;

// What a change of sync status means beyond the mirror: the badges of the file-manager channel
// and the placeholder names on the drive. Made per tenant by the layer that may reach them, with
// its collaborators; whoever changes a status hands it to the records' rules, which keep only
// the state and tell it what they changed.
class StatusEffectsService {
public:
    virtual ~StatusEffectsService() = default;
    // The item's current status was just set over `previous`: its badge is queued, a file the
    // drive shows under its real name that lost its content takes its placeholder name, and a
    // file that left its busy state lets the work held back meanwhile go on.
    virtual void currentSyncStatusChanged(const std::shared_ptr<DBNode>& node, int previous) = 0;
    // The tenant folder's badge is queued.
    virtual void tenantStatusChanged(const std::shared_ptr<DBTenant>& tenant) = 0;
};

// For a store no tenant's manager holds: the records' state changes alone.
class NoStatusEffects : public StatusEffectsService {
public:
    void currentSyncStatusChanged(const std::shared_ptr<DBNode>&, int) override {}
    void tenantStatusChanged(const std::shared_ptr<DBTenant>&) override {}
};

// The status effects of each tenant, by its identifier, made when asked for.
using StatusEffectsOf = std::function<std::shared_ptr<StatusEffectsService>(const std::string& tenantID)>;

// The effects given, or none when there are none.
inline StatusEffectsService& effectsOrNone(const std::shared_ptr<StatusEffectsService>& effects)
{
    static NoStatusEffects none;
    return effects ? *effects : none;
}

}  // namespace quorvia
