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
#include "UI/CircularProgressView.h"
#include "UI/LoginViewController.h"
#include "UI/MainViewController.h"
#include "UI/PopoverManager.h"
#include "UI/QVTextField.h"
#include "UI/TransferTableCell.h"
#include "support/LogScan.h"
#include "support/SignedInClient.h"
#include "support/TestHome.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

namespace quorvia::test {
namespace {

constexpr const char* kDemoPassword = "Demo-pw-4k9!";

// The application's services in this process against the reference service, with the real
// drive mounted in a temporary home: what a user does in the popover reaches the drive.
class SignInToTransferListTest : public ::testing::Test {
protected:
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
        defaults->setBool(kSettingsEnableCloudView, true);
        UserDefaults::setStandard(defaults);
        SecretStore::setShared(LogScan::remembering(SecretStore::inMemory()));

        const std::string port = std::to_string(server.start(SignedInClient::demoSeed(kDemoPassword)));
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{{"protocol", "http"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", port},
                                                    {"serviceurl", "/api"},
                                                    {"oauth2-protocol", "http"},
                                                    {"oauth2-host", "127.0.0.1"},
                                                    {"oauth2-port", port},
                                                    {"oauth2-auth-url", "/auth"}});
        registry = std::make_shared<ServiceRegistry>();
        ServiceRegistry::setShared(registry);
        registry->setConfiguration(configuration);
        registry->setUserDefaults(defaults);
        ServiceRegistry& services = *registry;
        auto factories = scriptedServiceFactories(recorder);
        factories.generalStore = [&services] { return std::make_shared<GeneralStore>(services); };
        factories.tenantManager = [&services](const std::string& id) { return std::make_shared<TenantManager>(id, services); };
        factories.authManager = [&services] { return AuthManager::create(services); };
        factories.tenantSettings = [&services](const std::string& id) { return TenantSettings::create(services, id); };
        factories.dataProvider = [&services](const std::string& id) {
            return std::make_shared<DataProvider>(id, DataProvider::Environment::of(services));
        };
        factories.fileTransferManager = [&services] { return std::make_shared<FileTransferManager>(services); };
        factories.vfs = [this] {
            auto environment = DriveEnvironment::fromRegistry();
            environment.terminate = [this] { recorder->record("terminate"); };
            return std::make_shared<VFS>(std::move(environment));
        };
        factories.mountPathCollisionHandler = [&services, this] {
            return std::make_shared<MountPathCollisionHandler>(services, [this] { recorder->record("terminate"); });
        };
        registry->setFactories(factories);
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
            serveUntil([&] { return !drive->mounted(); }, 30);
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
        ServiceRegistry::setShared(nullptr);
        GenericDao::setDefaultContextProvider(nullptr);
        SecretStore::setShared(SecretStore::inMemory());
        registry.reset();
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
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

TEST_F(SignInToTransferListTest, TypingTheAccountEndsInTheTransferListAndAnUploadShowsItsRingThenACheckMark)
{
    PopoverEnvironment environment;
    environment.registry = registry.get();
    manager = std::make_shared<PopoverManager>(environment, std::make_unique<RecordingStatusItem>());
    manager->setup(PopoverContent::SignIn);
    manager->openPopover();
    auto* login = qobject_cast<LoginViewController*>(manager->rootViewController()->rootViewController());
    ASSERT_TRUE(login);
    QApplication::setActiveWindow(manager->window());
    login->usernameTextField()->textField()->setFocus();
    QTest::keyClicks(login->usernameTextField()->textField(), SignedInClient::kEmail);
    QTest::keyClick(login->usernameTextField()->textField(), Qt::Key_Return);
    QTest::keyClicks(login->passwordTextField()->passwordTextField(), kDemoPassword);
    QTest::keyClick(login->passwordTextField()->passwordTextField(), Qt::Key_Return);

    MainViewController* list = nullptr;
    ASSERT_TRUE(serveUntil([&] {
        list = qobject_cast<MainViewController*>(manager->rootViewController()->rootViewController());
        return list != nullptr;
    })) << "signed in, mounted and showing the transfer list";
    const auto folder = home.home() / "Quorvia" / "Acme Corp" / "My Documents";

    // The service holds the upload until the ring has been seen, so that a fast upload cannot
    // slip between two looks at the list.
    server.control("POST", "hold-uploads", {{"hold", true}});
    bool released = false;
    auto release = [&] {
        if (!released)
            server.control("POST", "hold-uploads", {{"hold", false}});
        released = true;
    };
    std::atomic<bool> written = false;
    std::atomic<bool> writeFailed = false;
    std::thread writer([&] {
        // The tenant's collections appear once its folder is listed.
        std::error_code error;
        for (int attempt = 0; attempt < 300 && !std::filesystem::exists(folder, error); ++attempt) {
            for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), error))
                (void)entry;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::ofstream file(folder / "Popover upload.txt", std::ios::binary);
        file << "written through the drive\n";
        file.close();
        writeFailed = !file;
        written = true;
    });
    bool sawRing = false;
    std::set<std::string> seen;
    const bool checked = serveUntil([&] {
        TransferTableCell* cell = list->visibleCells().empty() ? nullptr : list->visibleCells().front();
        const std::string label = list->segment(TransferDirection::Uploads)->text().toStdString();
        seen.insert(label + (cell ? (cell->progressView()->isHidden() ? " result" : " ring") : " none"));
        if (cell && cell->filenameLabel()->text().contains("Popover upload") && !cell->progressView()->isHidden() &&
            label == "Uploads (1)")
            sawRing = true;
        if (sawRing)
            release();
        return written && cell && cell->statusImageName() == "checkmark";
    });
    release();
    // The write's file-system calls are answered on this thread: serve them to the end.
    serveUntil([&] { return written.load(); }, 30);
    writer.join();
    ASSERT_FALSE(writeFailed) << "the file could not be written onto the drive";
    EXPECT_TRUE(sawRing) << "\"Uploads (1)\" with a ring while the upload runs; seen: " << ::testing::PrintToString(seen);
    EXPECT_TRUE(checked) << "a check mark once it is done";
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->text(), "Uploads");
}

}  // namespace
}  // namespace quorvia::test
