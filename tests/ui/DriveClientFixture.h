#pragma once

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/GenericDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/MountPathCollisionHandler.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "UI/LoginViewController.h"
#include "UI/MainViewController.h"
#include "UI/PopoverManager.h"
#include "UI/QVTextField.h"
#include "support/LogScan.h"
#include "support/SignedInClient.h"
#include "support/TestHome.h"
#include "support/TestRegistry.h"
#include "support/Wait.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <unistd.h>

namespace quorvia::test {

// The application's services in this process against the reference service, with the real
// drive mounted in a temporary home: what a user does in the popover reaches the drive.
class DriveClientFixture : public ::testing::Test {
protected:
    static constexpr const char* kDemoPassword = "Demo-pw-4k9!";

    // What a test changes of the service's demo tree, the drive's look and the services.
    virtual nlohmann::json seed() { return SignedInClient::demoSeed(kDemoPassword); }
    virtual bool cloudView() const { return true; }
    virtual void adjustFactories(ServiceFactories&) {}

    void SetUp() override
    {
        if (::geteuid() != 0 || !std::filesystem::exists("/dev/fuse"))
            GTEST_SKIP() << "mounting needs /dev/fuse and root";
        LogScan::install();
        LogScan::addSecret(kDemoPassword);
        uiApplication();
        for (auto [name, folder] : {std::pair{"HOME", home.home()}, {"XDG_DATA_HOME", home.dataHome()},
                                    {"XDG_CONFIG_HOME", home.configHome()}, {"XDG_CACHE_HOME", home.cacheHome()},
                                    {"XDG_RUNTIME_DIR", home.runtimeDirectory()}}) {
            std::filesystem::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
        ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        ::setenv("LANGUAGE", "en", 1);
        auto defaults = std::make_shared<UserDefaults>((home.configHome() / "prefs.plist").string());
        defaults->setBool(kSettingsEnableCloudView, cloudView());
        UserDefaults::setStandard(defaults);
        SecretStore::setShared(LogScan::remembering(SecretStore::inMemory()));

        const std::string port = std::to_string(server.start(seed()));
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(loopbackService(port));
        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = withRealSignIn(mirrorServiceFactories(services, recorder), services);
            factories.fileTransferManager = [&services] { return std::make_shared<FileTransferManager>(services); };
            factories.vfs = [this] {
                auto environment = DriveEnvironment::fromRegistry();
                environment.terminate = [this] { recorder->record("terminate"); };
                return std::make_shared<VFS>(std::move(environment));
            };
            factories.mountPathCollisionHandler = [&services, this] {
                return std::make_shared<MountPathCollisionHandler>(services, [this] { recorder->record("terminate"); });
            };
            adjustFactories(factories);
            return factories;
        });
        registry->setConfiguration(configuration);
        registry->setUserDefaults(defaults);
        GeneralStore::installStores(*registry);
        registry->context()->setReachability(std::make_shared<ScriptedReachability>(true));
        registry->mountPathCollisionHandler()->setup();
        registry->vfs()->setup();
    }

    void TearDown() override
    {
        if (!registry)
            return;
        if (auto drive = std::dynamic_pointer_cast<VFS>(registry->vfs()); drive && drive->mounted()) {
            drive->unmount();
            // Until the drive has stopped: none of its threads may meet the services' end.
            EXPECT_TRUE(serveUntil([&] { return !drive->mounted() && !drive->fuse(); }, kEventDeadlineSeconds));
        }
        for (QWidget* widget : QApplication::topLevelWidgets())
            delete widget;
        manager.reset();
        if (auto auth = AuthManager::from(*registry))
            auth->tearDown();
        for (const auto& [tenantID, tenant] : registry->tenants())
            tenant->tearDown();
        mainLoop->runPending();
        EXPECT_THAT(LogScan::leaks(), ::testing::IsEmpty());
        GenericDao::setDefaultContextProvider(nullptr);
        SecretStore::setShared(SecretStore::inMemory());
        releaseTestRegistry(registry);
    }

    // Signs in by typing the demo account into the popover; holds once the transfer list shows.
    bool signInThroughThePopover()
    {
        PopoverEnvironment environment;
        environment.registry = registry.get();
        manager = std::make_shared<PopoverManager>(environment, std::make_unique<RecordingStatusItem>());
        manager->setup(PopoverContent::SignIn);
        manager->openPopover();
        auto* login = qobject_cast<LoginViewController*>(manager->rootViewController()->rootViewController());
        if (!login)
            return false;
        QApplication::setActiveWindow(manager->window());
        login->usernameTextField()->textField()->setFocus();
        QTest::keyClicks(login->usernameTextField()->textField(), SignedInClient::kEmail);
        QTest::keyClick(login->usernameTextField()->textField(), Qt::Key_Return);
        QTest::keyClicks(login->passwordTextField()->passwordTextField(), kDemoPassword);
        QTest::keyClick(login->passwordTextField()->passwordTextField(), Qt::Key_Return);
        return serveUntil([&] { return qobject_cast<MainViewController*>(manager->rootViewController()->rootViewController()) != nullptr; });
    }

    // Holds once `check` (file-system calls on the drive, which this thread answers) holds; it
    // runs on a thread of its own while the main queue is served.
    bool driveHolds(const std::function<bool()>& check, double realSeconds = 60)
    {
        std::atomic<bool> held = false, stop = false, finished = false;
        std::thread looker([&] {
            held = waitUntil([&] { return stop || check(); }, realSeconds + 30, 0.2) && !stop;
            finished = true;
        });
        serveUntil([&] { return held.load(); }, realSeconds);
        stop = true;
        serveUntil([&] { return finished.load(); }, 30);
        looker.join();
        return held;
    }

    // Serves the main queue (letting its clock run with the work) and Qt's events.
    bool serveUntil(const std::function<bool()>& condition, double realSeconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return condition();
            if (mainLoop->runPending() == 0) {
                mainLoop->advance(0.02);
                // Nothing is due on the main queue: the drive's and the service's threads, which
                // make the condition true, get the core for a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a pause between polls
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    ScopedVirtualMainQueue mainLoop;
    TestHome home;
    RefServerFixture server;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<PopoverManager> manager;
};

}  // namespace quorvia::test
