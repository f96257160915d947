/*
 * Builds the list of steps, sorts it by version and runs each step that agrees to run and has no
 * key in the user defaults yet. Launch and after-mount runs share one loop and differ in the
 * predicate, key and block they use. Predicate and key are checked just before each step's turn,
 * so an earlier step can switch off a later one in the same run, as the first resync does with the
 * second.
 */
#include "CoreLib/Update/AppUpdate/QVAppUpdater.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/SystemLog.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdateSteps.h"
#include "Platform/UserDefaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quorvia {

QVAppUpdater::QVAppUpdater(ServiceRegistry& registry, StepList steps) : registry_(registry), steps_(std::move(steps))
{
    if (!steps_)
        steps_ = &QVAppUpdater::shippedSteps;
}

// Builds new step objects for each run, so a step cannot carry state in its members from launch to
// mount. For example, "000-020-000" comes before "000_024_000" because "-" sorts before "_" at the
// fourth character. Equal versions keep their list order.
QVAppUpdater::Steps QVAppUpdater::findUpdaters() const
{
    Steps steps = steps_(registry_, *this);
    // Plain byte order: "-" sorts before the digits and the digits before "_".
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a->version() < b->version(); });
    return steps;
}

void QVAppUpdater::performUpdateSteps()
{
    perform(Run::Launch);
}

void QVAppUpdater::performUpdateStepsAfterMount()
{
    perform(Run::AfterMount);
}

void QVAppUpdater::perform(Run run)
{
    auto defaults = registry_.userDefaults();
    const bool launch = run == Run::Launch;
    for (const auto& step : findUpdaters()) {
        // The predicate is asked before the record, so a step that declines leaves no record.
        if (!(launch ? step->canExecuteUpdate() : step->canExecuteAfterMountUpdate()))
            continue;
        // The two keys differ, such as "upd_000_038_000" and "upd_000_038_000-am", so each half of
        // a step is recorded on its own.
        const std::string key = launch ? step->stepName() : step->afterMountStepName();
        // Only the presence of the key counts; the description stored under it is not compared.
        if (defaults->objectForKey(key))
            continue;
        SystemLog::write(fmt::format(fmt::runtime(launch ? "Performing update step: {} " : "Performing after-mount update step: {} "),
                                     key));
        // A failing step must not stop the launch or the mount: it is logged and counts as run.
        try {
            if (launch)
                step->updateBlock();
            else
                step->afterMountUpdateBlock();
        } catch (const std::exception& exception) {
            SystemLog::write(fmt::format("Update step {} failed: {}", key, exception.what()));
        } catch (...) {
            SystemLog::write(fmt::format("Update step {} failed.", key));
        }
        // Written after the block, so a process that ends in the middle of a step leaves no key
        // from here and the step is tried again.
        defaults->setString(key, step->stepDescription());
        {
            // Locked only for the append. Predicates call hasExecuted, which takes the same
            // non-recursive mutex, so it must not be held while a step is asked or run.
            std::lock_guard lock(mutex_);
            executedSteps_.push_back(step->version());
        }
        SystemLog::write(fmt::format(fmt::runtime(launch ? "Finished update step: {}" : "Finished after-mount update step: {}"), key));
    }
    defaults->synchronize();
}

std::vector<std::string> QVAppUpdater::executedSteps() const
{
    std::lock_guard lock(mutex_);
    return executedSteps_;
}

// Matches the version string exactly, and includes steps that failed and after-mount runs. Steps
// run by an earlier process are not known here.
bool QVAppUpdater::hasExecuted(const std::string& version) const
{
    std::lock_guard lock(mutex_);
    return std::find(executedSteps_.begin(), executedSteps_.end(), version) != executedSteps_.end();
}

// A new step must be added here to be run. Its place in the list matters only among equal
// versions.
QVAppUpdater::Steps QVAppUpdater::shippedSteps(ServiceRegistry& registry, const QVAppUpdater& updater)
{
    Steps steps;
    steps.push_back(std::make_unique<QVAppUpdate_000_000_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_020_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_024_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_027_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_030_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_032_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_035_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_036_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_037_000>(registry, updater));
    steps.push_back(std::make_unique<QVAppUpdate_000_038_000>(registry, updater));
    return steps;
}

}  // namespace quorvia
