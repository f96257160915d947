#pragma once

#include <string>

namespace quorvia {

// One one-time update step: work at launch and work after mounting, each run at most once per
// installation (its key in the user defaults records that it ran).
class QVAppUpdate {
public:
    virtual ~QVAppUpdate() = default;
    virtual std::string version() const = 0;
    virtual bool canExecuteUpdate() const = 0;
    virtual std::string stepName() const = 0;
    virtual std::string afterMountStepName() const = 0;
    virtual std::string stepDescription() const = 0;
    virtual void updateBlock() = 0;
    virtual void afterMountUpdateBlock() = 0;
    virtual bool canExecuteAfterMountUpdate() const = 0;
};

}  // namespace quorvia
