/*
 * Resolves what the popover's views use: a member that is set wins, else the application's own is
 * taken.
 */
#include "UI/PopoverEnvironment.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "UI/LoginFormService.h"
#include "UI/TransferLedgers.h"

namespace quorvia {

ServiceRegistry& PopoverEnvironment::services() const
{
    return registry ? *registry : ServiceRegistry::shared();
}

std::shared_ptr<TransferLedgers> PopoverEnvironment::transferLedgers() const
{
    if (ledgers)
        return ledgers;
    // Made anew on each call, so a caller that needs one lasting object must keep the result.
    return std::make_shared<FileTransferLedgers>(services());
}

std::shared_ptr<LoginFormService> PopoverEnvironment::signInForm() const
{
    if (loginForm)
        return loginForm;
    return std::make_shared<ConfiguredLoginForm>(services());
}

}  // namespace quorvia
