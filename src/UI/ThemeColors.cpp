/*
 * Looks the theme up in the shared registry at each call.
 */
#include "UI/ThemeColors.h"

#include "CoreLib/Base/ServiceRegistry.h"

namespace quorvia {

std::shared_ptr<Theme> currentTheme()
{
    return ServiceRegistry::shared().theme();
}

}  // namespace quorvia
