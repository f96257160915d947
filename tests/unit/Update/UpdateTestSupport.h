/*
 * Provides the base fixture for the update tests: a service registry with scripted services,
 * living wholly in a temporary home. SetUp redirects the environment, builds the registry and then
 * gives it file-backed user defaults; tests afterwards read alerts and log lines through the
 * helpers. The scripted alert presenter and workspace are shared with the registry, so a test sees
 * what the code under test did to them.
 */
#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/UserDefaults.h"
#include "support/LogScan.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"
#include "unit/Core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvia::test {

// A registry on a temporary home: its own user defaults, the scripted services, a scripted
// alert presenter, and a configuration naming the download host.
class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogScan::install();
        // Earlier tests in the same process have already filled the log, so their lines are
        // skipped by position.
        logStart_ = LogScan::lines().size();
        // Done before the registry is built, so that no service can pick up the real user's
        // folders.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment_.set(name, (folder_.path() / name).string());
        environment_.set(kEnvResourcesDirectory, std::string(QUORVIA_SOURCE_DIR) + "/resources");
        auto factories = scriptedServiceFactories(recorder_);
        // The factories return the fixture's own objects, and must be replaced before the registry
        // is installed with them.
        factories.alertPresenter = [this] { return alerts_; };
        factories.workspace = [this] { return workspace_; };
        installTestRegistry(registry_, factories, RegistryStores::inMemory);
        defaults_ = std::make_shared<UserDefaults>((folder_.path() / "preferences.plist").string());
        registry_->setUserDefaults(defaults_);
    }
    void TearDown() override { releaseTestRegistry(registry_); }

    void setDownloadHost(const std::string& host)
    {
        // Builds a new configuration and swaps it in, so values set by an earlier call do not
        // carry over.
        auto configuration = std::make_shared<Configuration>(std::string(QUORVIA_SOURCE_DIR) + "/resources");
        configuration->setConfigValues(ConfigValues{{kConfigKeyDownloadHost, host}});
        registry_->setConfiguration(configuration);
    }

    std::vector<std::string> alertIdentifiers() const
    {
        std::vector<std::string> identifiers;
        for (const auto& request : alerts_->presented())
            identifiers.push_back(request.identifier);
        return identifiers;
    }

    // Lines of this test only.
    size_t countLogLines(const std::string& text) const
    {
        auto lines = LogScan::lines();
        // The start is capped at the log's present size. If it was 10 and the log now has 4 lines,
        // counting starts at the end and gives 0 instead of running past it.
        return static_cast<size_t>(std::count_if(lines.begin() + static_cast<long>(std::min(logStart_, lines.size())),
                                                 lines.end(),
                                                 [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    size_t logStart_ = 0;
    TemporaryFolder folder_;
    ScopedEnvironment environment_;
    ScopedVirtualMainQueue queue_;
    // Must stay above alerts_ and workspace_, whose initialisers use it: members are initialised
    // in the order of declaration.
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::shared_ptr<ScriptedAlertPresenter> alerts_ = std::make_shared<ScriptedAlertPresenter>(recorder_);
    std::shared_ptr<ScriptedWorkspace> workspace_ = std::make_shared<ScriptedWorkspace>(recorder_);
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<ServiceRegistry> registry_;
};

}  // namespace quorvia::test
