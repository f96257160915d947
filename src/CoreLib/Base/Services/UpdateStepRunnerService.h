#pragma once

#include <string>
#include <vector>

namespace quorvia {

// The one-time update steps (`QVAppUpdater`).
class UpdateStepRunnerService {
public:
    virtual ~UpdateStepRunnerService() = default;
    virtual void performUpdateSteps() = 0;
    virtual void performUpdateStepsAfterMount() = 0;
    virtual std::vector<std::string> executedSteps() const = 0;
};

}  // namespace quorvia
