/*
 * Asks again for held tenants on a repeating schedule. start() and tenantHeld() feed one chain:
 * arm() queues a delayed block, the block calls round(), and round() arms again while it still
 * finds a held tenant. The number in armed_ ties a queued block to the current schedule, so an
 * overtaken block does nothing. probeIfDue() is the gate in front of each request.
 */
#include "CoreLib/DataProvider/AuthManager/HeldTenantProbe.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>

namespace quorvia {

namespace {

// A round never comes sooner than this after the last, whatever a listing asked meanwhile.
constexpr double kShortestRoundSpacing = 1.0;

bool isProbed(const DBTenant& tenant)
{
    // A cancelled tenant is neither asked for nor keeps the chain of rounds alive.
    return tenant.held() && !tenant.cancelled();
}

}  // namespace

HeldTenantProbe::HeldTenantProbe(ServiceRegistry& registry) : registry_(registry) {}

HeldTenantProbe::~HeldTenantProbe()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void HeldTenantProbe::start()
{
    std::weak_ptr<HeldTenantProbe> weak = weak_from_this();
    onMain([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        auto& center = NotificationCenter::defaultCenter();
        center.removeObserver(self.get(), kServiceAnsweredAgainNotification);
        center.addObserver(self.get(), kServiceAnsweredAgainNotification, [weak](const Notification&) {
            if (auto self = weak.lock())
                self->round(0, true);
        });
        self->round(0, false);
    });
}

void HeldTenantProbe::tenantHeld()
{
    // With a round already scheduled nothing is armed: that round goes through the stored tenants
    // afresh and meets the new one.
    assertMain();
    // The refusal was the ask: the next one is due an interval later.
    if (armed_ == 0)
        arm(kTenantTokenValidationInterval);
}

bool HeldTenantProbe::probeIfDue(DBTenant& tenant, ServiceRegistry& registry, bool evenIfRecent)
{
    if (!isProbed(tenant))
        return false;
    const Date now = tokenCheckNow();
    const auto checked = tenant.lastTokenCheckDate();
    // A tenant without a check date is due at once. With an interval of 300, one asked 299 seconds
    // ago waits and one asked 300 seconds ago is due.
    if (!evenIfRecent && checked && now.seconds - checked->seconds < kTenantTokenValidationInterval)
        return false;
    // Stamped before the answer is known, so another caller within the interval does not ask a
    // second time.
    tenant.setLastTokenCheckDate(now);
    if (auto general = GeneralStore::daoOf(registry))
        general->save();
    mainQueue().async([registry = &registry, tenantID = tenant.entityID()] {
        if (auto provider = DataProvider::forTenant(tenantID, *registry))
            provider->checkTenantValidity();
    });
    return true;
}

void HeldTenantProbe::round(std::uint64_t armed, bool evenIfRecent)
{
    assertMain();
    // A scheduled round that the service's return or a later arming took over; 0: a round now.
    if (armed != 0 && armed != armed_)
        return;
    // Cleared before the early returns, so that tenantHeld() can arm again after a round that ends
    // the chain.
    armed_ = 0;
    auto general = GeneralStore::daoOf(registry_);
    if (!general)
        return;
    double next = kTenantTokenValidationInterval;
    bool anyHeld = false;
    const Date now = tokenCheckNow();
    // The shortest remainder wins: with an interval of 300 and tenants asked 100 and 250 seconds
    // ago, the next round comes in 50.
    for (const auto& tenant : general->tenant().findAll()) {
        if (!isProbed(*tenant))
            continue;
        anyHeld = true;
        if (probeIfDue(*tenant, registry_, evenIfRecent))
            continue;
        // Asked lately by the tenants' listing: due once its interval ends.
        if (const auto checked = tenant->lastTokenCheckDate())
            next = std::min(next, kTenantTokenValidationInterval - (now.seconds - checked->seconds));
    }
    if (anyHeld)
        arm(std::max(next, kShortestRoundSpacing));
}

void HeldTenantProbe::arm(double delay)
{
    // Counting up first keeps 0 free for "resting" and gives each block its own number.
    const std::uint64_t armed = ++rounds_;
    armed_ = armed;
    std::weak_ptr<HeldTenantProbe> weak = weak_from_this();
    mainQueue().after(delay, [weak, armed] {
        if (auto self = weak.lock())
            self->round(armed, false);
    });
}

}  // namespace quorvia
