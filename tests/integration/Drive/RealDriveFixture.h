#pragma once

#include "CoreLib/Base/Constants.h"
#include "CoreLib/VFS/VFS.h"
#include "integration/Reads/ReadsFixture.h"

namespace quorvia::test {

// The reads fixture with the real drive in place of the scripted one, mounted at
// "<root>/Quorvia" by `mountRealDrive` and unmounted at the end.
class RealDriveFixture : public ReadsFixture {
public:
    std::shared_ptr<VFSService> driveService() override
    {
        if (!realDrive)
            realDrive = std::make_shared<VFS>();
        return realDrive;
    }

    void TearDown() override
    {
        unmountRealDrive();
        ReadsFixture::TearDown();
        realDrive.reset();
    }

    // Unmounts the drive when it is mounted; whether it is gone.
    bool unmountRealDrive()
    {
        if (!realDrive || !realDrive->mounted())
            return true;
        realDrive->unmount();
        return serveUntil([&] { return !realDrive->mounted() && !realDrive->fuse(); });
    }

    // Mounts the drive, serving its hops until it reports the mount.
    ::testing::AssertionResult mountRealDrive()
    {
        mountPath = (root / "Quorvia").string();
        registry->context()->setMountPath(mountPath);
        std::filesystem::create_directories(mountPath);
        bool mountedNow = false;
        NotificationCenter::defaultCenter().addObserver(this, kVFSMountCompletedNotification,
                                                        [&](const Notification&) { mountedNow = true; });
        std::static_pointer_cast<VFS>(driveService())->mount(mountPath);
        const bool mounted = serveUntil([&] { return mountedNow; });
        NotificationCenter::defaultCenter().removeObserver(this);
        if (!mounted)
            return ::testing::AssertionFailure() << "the drive must mount";
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<VFS> realDrive;
    std::string mountPath;
};

}  // namespace quorvia::test
