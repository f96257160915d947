/*
 * Ends the session as a chain of callbacks on the main queue. start() registers for the unmount
 * notification, closes the windows and hands destroyed() to the registry as the step after its
 * tear-down; destroyed() wipes the data and later asks for the unmount; didUnmount() reports
 * success and finishes. unmountStarted_ links the last two steps and tells this logout's unmount
 * from an earlier one.
 */
#include "CoreLib/DataProvider/AuthManager/DPLogout.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"

#include <typeinfo>

namespace quorvia {

namespace {

constexpr double kUnmountDelay = 0.33;

}  // namespace

DPLogout::DPLogout(ServiceRegistry& registry) : registry_(registry) {}

DPLogout::~DPLogout() { registry_.notificationCenter().removeObserver(this); }

bool DPLogout::isLogout(const Operation& operation) { return dynamic_cast<const DPLogout*>(&operation) != nullptr; }

bool DPLogout::isEqual(const DPAbstract& other) const { return isLogout(other); }

std::size_t DPLogout::hash() const { return typeid(DPLogout).hash_code(); }

void DPLogout::start()
{
    auto self = std::static_pointer_cast<DPLogout>(shared_from_this());
    mainQueue().async([self] {
        auto& center = self->registry_.notificationCenter();
        // Removing first leaves one observer even if one was registered before. The observer holds
        // the logout weakly, so the notification center does not keep it alive.
        center.removeObserver(self.get(), kVFSUnmountCompletedNotification);
        std::weak_ptr<DPLogout> weak = self;
        center.addObserver(self.get(), kVFSUnmountCompletedNotification, [weak](const Notification&) {
            if (auto logout = weak.lock())
                logout->didUnmount();
        });
        if (self->windowCloser_) {
            self->windowCloser_();
        }
        // The captured pointer keeps the logout alive while the registry tears down the queue it
        // runs on.
        self->registry_.destroyThen([self] { self->destroyed(); });
    });
}

void DPLogout::destroyed()
{
    QV_LOG_INFO(kLogContextDataProvider, "DPLogout destroy block invoked.");
    if (localDataRemoval_) {
        localDataRemoval_();
    }
    SecretStore::shared()->removeAll();
    // Offline choices recorded for the next mount belong to the session that ends here: a
    // sign-in in the same run would otherwise replay them.
    if (auto context = registry_.context())
        context->setInitialSyncTenants(std::nullopt);
    auto self = std::static_pointer_cast<DPLogout>(shared_from_this());
    mainQueue().after(kUnmountDelay, [self] {
        if (auto popover = self->registry_.popoverManager()) {
            popover->refreshSyncingState();
        }
        // Set before unmount() is called, since didUnmount() ignores a notification that arrives
        // while this is empty.
        self->unmountStarted_ = mainQueue().now();
        if (auto drive = self->registry_.vfs()) {
            drive->unmount();
        }
    });
}

void DPLogout::didUnmount()
{
    if (!unmountStarted_) {
        return;  // an unmount that this logout did not ask for
    }
    // With 0.4 seconds elapsed the wait is 0.6, so success comes one second after the request;
    // with 3 seconds elapsed it is 3 more.
    const double elapsed = mainQueue().now() - *unmountStarted_;
    // At least a second from the request; as long again as a slow unmount took.
    const double wait = elapsed < 1.0 ? 1.0 - elapsed : elapsed;
    // Removed before the delay, so that a second notification cannot schedule a second end.
    registry_.notificationCenter().removeObserver(this, kVFSUnmountCompletedNotification);
    auto self = std::static_pointer_cast<DPLogout>(shared_from_this());
    mainQueue().after(wait, [self] {
        self->registry_.notificationCenter().post(kLogoutSuccessNotification);
        self->done();
    });
}

}  // namespace quorvia
