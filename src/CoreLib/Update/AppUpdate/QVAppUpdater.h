#pragma once

#include "CoreLib/Base/Services/UpdateStepRunnerService.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// Runs the one-time update steps in ascending order of their version string (byte order), the
// launch work and the after-mount work of each once per installation: the launch run before
// logging is set up, the after-mount run after every mount. The user defaults hold one key for
// each that ran; `executedSteps` lists the versions run in this process. Main thread.
class QVAppUpdater : public UpdateStepRunnerService {
public:
    using Steps = std::vector<std::unique_ptr<QVAppUpdate>>;
    using StepList = std::function<Steps(ServiceRegistry& registry, const QVAppUpdater& updater)>;

    // The shipped steps unless a list is given.
    explicit QVAppUpdater(ServiceRegistry& registry, StepList steps = {});

    void performUpdateSteps() override;
    void performUpdateStepsAfterMount() override;
    std::vector<std::string> executedSteps() const override;
    bool hasExecuted(const std::string& version) const;

    // The shipped steps, an explicit list in place of a run-time scan.
    static Steps shippedSteps(ServiceRegistry& registry, const QVAppUpdater& updater);

private:
    enum class Run { Launch, AfterMount };
    Steps findUpdaters() const;
    void perform(Run run);

    ServiceRegistry& registry_;
    StepList steps_;
    mutable std::mutex mutex_;  // guards executedSteps_
    std::vector<std::string> executedSteps_;
};

}  // namespace quorvia
