#pragma once

#include "CoreLib/Base/Constants.h"
#include "Platform/NotificationCenter.h"

#include <memory>

namespace quorvia {

// Calls the owner's didRefreshToken / didFailToRefreshToken when a tenant's token refresh ends.
// The owner is held weakly: a notification after its end is dropped. Registering again replaces
// the earlier observers.
template <class Owner>
void observeTokenRefresh(NotificationCenter& center, const Owner* owner, std::weak_ptr<Owner> weak)
{
    center.addObserver(owner, kRefreshTokenSuccessNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didRefreshToken(notification);
    });
    center.addObserver(owner, kRefreshTokenFailNotification, [weak](const Notification& notification) {
        if (auto self = weak.lock())
            self->didFailToRefreshToken(notification);
    });
}

}  // namespace quorvia
