/*
 * Sends a container's rename as a PUT and passes a failure on to the subclass. Both steps run on
 * the main thread, because path() and the subclass's undoing of the rename work on mirror records.
 */
#include "CoreLib/DataProvider/Containers/DPContainerRename.h"

#include "CoreLib/Persistence/DBNode.h"
#include "Platform/MainQueue.h"

namespace quorvia {

std::string DPContainerRename::path() const
{
    auto container = record();
    return pathWithIdentifier(resource(false), container ? container->entityID() : std::string());
}

void DPContainerRename::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPContainerRename>(shared_from_this());
    mainQueue().async([self] { self->PUT(); });
}

HttpSession::Failure DPContainerRename::failureBlock()
{
    auto self = std::static_pointer_cast<DPContainerRename>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        mainQueue().async([self, text = error.description()] {
            // Must come before done(), so that an operation waiting for this one finds the mirror
            // already restored.
            self->refused(text);
            self->done();
        });
    };
}

}  // namespace quorvia
