#pragma once

namespace quorvia {

// The mount-path check (`MountPathCollisionHandler`): settles the mount folder after sign-in.
class MountPathService {
public:
    virtual ~MountPathService() = default;
    virtual void setup() = 0;
};

}  // namespace quorvia
