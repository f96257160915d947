#pragma once

#include "CoreLib/Base/Services/MountPathService.h"

#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class MountPathResolver;
class ServiceRegistry;

// The mount-path check after every sign-in: settles the folder through `MountPathResolver`,
// asks the user through the registry's alerts when it is occupied, and announces it with
// kMountPathDeterminedNotification, on which the drive mounts. A cancelled alert quits the
// application. Main thread.
class MountPathCollisionHandler : public MountPathService {
public:
    // `terminate` quits the application through its normal quit path.
    MountPathCollisionHandler(ServiceRegistry& registry, std::function<void()> terminate);
    ~MountPathCollisionHandler() override;

    void setup() override;
    void didLogin();
    void didFailLogin();
    void checkCollisionForMountPath(const std::string& path);

private:
    void collisionSuccessForPath(const std::string& path);
    void collisionFailure();
    std::string productName();

    ServiceRegistry& registry_;
    std::function<void()> terminate_;
    std::unique_ptr<MountPathResolver> resolver_;
};

}  // namespace quorvia
