#pragma once

#include "CoreLib/Update/AppUpdate/QVAppUpdate.h"

namespace quorvia {

class QVAppUpdater;
class ServiceRegistry;

// The defaults a step overrides as needed: runs in neither run, no name, empty blocks,
// and the after-mount key is the step name followed by "-am".
class QVAppUpdateBase : public QVAppUpdate {
public:
    QVAppUpdateBase(ServiceRegistry& registry, const QVAppUpdater& updater) : registry_(registry), updater_(updater) {}

    std::string version() const override { return {}; }
    bool canExecuteUpdate() const override { return false; }
    std::string stepName() const override { return {}; }
    std::string afterMountStepName() const override { return stepName() + "-am"; }
    std::string stepDescription() const override { return {}; }
    void updateBlock() override {}
    void afterMountUpdateBlock() override {}
    bool canExecuteAfterMountUpdate() const override { return false; }

protected:
    ServiceRegistry& registry() const { return registry_; }
    const QVAppUpdater& updater() const { return updater_; }

private:
    ServiceRegistry& registry_;
    const QVAppUpdater& updater_;
};

}  // namespace quorvia
