#include "CoreLib/VFS/VFSCommandQueue.h"

#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace quorvia {

void VFSCommandQueue::addCommand(VFSCommand command)
{
    assertMain();
    touch();
    commands_.push_back(std::move(command));
}

void VFSCommandQueue::touch()
{
    lastAddedCommand.store(mainQueue().now());
}

bool VFSCommandQueue::containsPureDeleteCommandForNode(const DBNode&) const
{
    return false;
}

bool VFSCommandQueue::deleteEligibleForPath(const std::string&) const
{
    return false;
}

void VFSCommandQueue::start()
{
    started_ = true;
}

void VFSCommandQueue::tearDown()
{
    started_ = false;
}

}  // namespace quorvia
