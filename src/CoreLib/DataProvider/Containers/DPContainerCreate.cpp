/*
 * Turns the answer to a creation request into an identifier in the mirror. The success block
 * extracts the string "id", then moves to the main thread, where the record is updated and saved
 * before created() runs. Without a usable identifier the record stays as it was and
 * creationFailed() takes over.
 */
#include "CoreLib/DataProvider/Containers/DPContainerCreate.h"

#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBNode.h"
#include "Platform/MainQueue.h"

namespace quorvia {

HttpSession::Success DPContainerCreate::successBlock()
{
    auto self = std::static_pointer_cast<DPContainerCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& response) {
        std::optional<std::string> serverID;
        if (response.is_object() && response.contains("id") && response["id"].is_string())
            serverID = response["id"].get<std::string>();
        // Captures the extracted identifier rather than the response, which is only a reference
        // and may not outlive this callback.
        mainQueue().async([self, serverID] {
            if (!DPMirrorAccess::isUsableServerID(serverID)) {
                self->creationFailed(std::string("unusable ") + self->resource(false) + " identifier in the answer");
                return;
            }
            auto dao = DPMirrorAccess::dao(self->tenantID());
            if (auto container = dao ? self->record(*dao) : nullptr) {
                container->setEntityID(*serverID);
                dao->save();
            }
            self->created(*serverID);
        });
    };
}

}  // namespace quorvia
