/*
 * Drives an application update from the offer to the hand-over against a local server, with real
 * windows and key presses. A test publishes a release, opens a download window directly or through
 * the update manager's offer, then pumps the main loop until a widget, an alert or the recorder
 * shows the next state. Two outside effects are replaced: quitting is noted in the recorder, and
 * the installer is a small script that writes its arguments to a file. Windows borrow the
 * fixture's registry and callbacks, so they have to be gone before the fixture is torn down.
 */
#include "CoreLib/App/Workspace.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Update/AppUpdateManager.h"
#include "CoreLib/Update/InstallerFiles.h"
#include "Platform/UserDefaults.h"
#include "UI/MessageViewController.h"
#include "UI/QtAlertPresenter.h"
#include "UI/RootViewController.h"
#include "UI/Update/DownloadWindow.h"
#include "UI/WindowList.h"
#include "support/RefServerFixture.h"
#include "ui/PopoverFixture.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include <sys/stat.h>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reference service as the download host, the user defaults in the test's home, and a
// hand-over program that records the arguments it was given.
class UpdateFlowTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        PopoverFixture::SetUp();
        // The port comes from starting the server, and both the download host below and
        // packageLink() are built from it, so this has to precede the configuration.
        port = server.start(RefServerFixture::standardSeed());
        defaults = std::make_shared<UserDefaults>((root / "config" / "preferences.plist").string());
        registry->setUserDefaults(defaults);
        auto configuration = std::make_shared<Configuration>(QUORVIA_SOURCE_DIR "/resources");
        configuration->setConfigValues(
            ConfigValues{{kConfigKeyDownloadHost, "http://127.0.0.1:" + std::to_string(port) + "/updates"}});
        registry->setConfiguration(configuration);

        handOverProgram = root / "hand-over";
        handOverRecord = root / "hand-over.args";
        // The script writes one argument per line to its own path plus ".args", which is why
        // handOverRecord has that name. The unnamed stream closes at the end of this statement, so
        // the file is complete before it is made executable.
        std::ofstream(handOverProgram) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
        ::chmod(handOverProgram.c_str(), 0755);
        defaults->setObject(kSettingsOpenerCommand, PlistArray{handOverProgram.string()});
    }
    void TearDown() override
    {
        // Windows hold a raw registry pointer and a quit callback that captures this fixture, so
        // they are deleted while both still exist and the server still runs.
        for (QWidget* window : WindowList::all())
            delete window;
        PopoverFixture::TearDown();
        server.stop();
    }

    // Announces a release to the server and returns the SHA-512 it reports for the package. A
    // release without a version becomes 0.2.0, the version in the package names used below.
    std::string publish(json release)
    {
        release["version"] = release.value("version", "0.2.0");
        return server.control("POST", "update", release)["sha512"];
    }
    std::string packageLink(const std::string& name)
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/updates/packages/" + name;
    }
    // Without a presenter the window gets a null one. A test that wants to inspect the window's
    // alerts passes its own.
    DownloadEnvironment downloadEnvironment(std::shared_ptr<AlertPresenter> presenter = nullptr)
    {
        DownloadEnvironment environment;
        environment.registry = registry.get();
        environment.alertPresenter = std::move(presenter);
        environment.quit = [this] { recorder->record("quit"); };
        return environment;
    }
    static QMessageBox* openMessageBox()
    {
        // The box is looked up among the application's top-level widgets; hidden ones are passed
        // over, so a box closed earlier is not returned.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                return box;
        }
        return nullptr;
    }
    std::string handedOver() const
    {
        // If the program has not run there is no file, the stream fails to open and the result is
        // an empty string. The tests read that as "nothing handed over".
        std::ifstream stream(handOverRecord);
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    }

    RefServerFixture server;
    int port = 0;
    std::shared_ptr<UserDefaults> defaults;
    fs::path handOverProgram;
    fs::path handOverRecord;
};

TEST_F(UpdateFlowTest, FromTheOfferThroughTheDownloadWindowToTheRecordedHandOverAndTheQuit)
{
    const std::string sha = publish({{"package-size", 1500000}, {"release_notes", {{"en", "Faster sync and a calmer tray."}}}});
    // A slow body, so that the window can be seen while it downloads.
    server.addFault({{"path", "/updates/packages/*"}, {"chunk-delay-ms", 100}, {"times", 1}});
    // The factories are changed in a copy and set back before updateManager() is asked for, so
    // that the manager comes from the lambda here and its download window uses this fixture's
    // environment.
    auto factories = registry->factories();
    factories.workspace = [this] { return std::make_shared<Workspace>(*registry); };
    factories.updateManager = [this] {
        AppUpdateManager::Environment environment;
        environment.registry = registry.get();
        environment.showDownloadWindow = [this](const std::string& link, const std::string& expectedSha) {
            DownloadWindow::present(link, expectedSha, downloadEnvironment());
        };
        return AppUpdateManager::create(environment);
    };
    registry->setFactories(factories);
    auto updates = std::dynamic_pointer_cast<AppUpdateManager>(registry->updateManager());
    ASSERT_TRUE(updates);

    auto* popover = new RootViewController(environment(), new MessageViewController);
    popover->show();
    popover->viewWillAppear();
    EXPECT_TRUE(popover->newVersionAvailableButton()->isHidden());

    // The scripted presenter answers the offer with its first button, "download".
    updates->checkForUpdate();
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [this] { return !alerts->presented().empty(); }, 30));
    const AlertRequest offer = alerts->presented().front();
    EXPECT_EQ(offer.title, "A new version of Quorvia is available: 0.2.0");
    EXPECT_EQ(offer.message, "Faster sync and a calmer tray.");
    EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Download", "Not now"}));
    {
        // The same request as the application's presenter shows it.
        QtAlertPresenter().present(offer, nullptr);
        QMessageBox* box = openMessageBox();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->defaultButton()->text().toStdString(), "Download");
        EXPECT_TRUE(saveScreenshot(*box, "update-version-available"));
        box->close();
    }

    popover->viewWillDisappear();
    popover->viewWillAppear();  // the next opening shows the button
    EXPECT_FALSE(popover->newVersionAvailableButton()->isHidden());

    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [] { return WindowList::find<DownloadWindow>() != nullptr; }));
    // The QPointer turns null when the window is destroyed, whoever deletes it.
    QPointer<DownloadWindow> window = WindowList::find<DownloadWindow>();
    EXPECT_EQ(window->windowTitle().toStdString(), "Updating Quorvia");
    EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
    DownloadViewController* content = window->contentViewController();
    // Progress above zero proves that body data has arrived, so the checks that follow see a
    // running download and not one about to start.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return content->progressBar()->value() > 0; }, 30));
    ASSERT_TRUE(content->download()->downloading());
    EXPECT_NE(content->infoLabel()->text().toStdString().find(" of "), std::string::npos);
    EXPECT_TRUE(content->notNowButton()->isHidden());
    EXPECT_TRUE(saveScreenshot(*window, "update-downloading"));

    // The not-now button is hidden during the download, so its appearance marks the end of
    // download and verification.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return content->notNowButton()->isVisible(); }, 60));
    EXPECT_EQ(content->actionButton()->text().toStdString(), "Quit and install");
    EXPECT_EQ(content->titleLabel()->text().toStdString(), "The update has been downloaded and verified.");
    EXPECT_TRUE(saveScreenshot(*window, "update-verified"));
    // The path is copied out while the window still exists, because the hand-over is compared with
    // it after the key press.
    const fs::path package = content->download()->downloadFileURL();
    EXPECT_EQ(InstallerFiles::sha512OfFile(package), sha);
    EXPECT_EQ(package.parent_path(), registry->context()->updatesDirectoryURL());

    QApplication::setActiveWindow(window);
    QTest::keyClick(window, Qt::Key_Return);  // "quit.and.install"
    // The script is a separate process and may write its record after the quit was noted, so both
    // are awaited.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return recorded("quit") && !handedOver().empty(); }, 20));
    EXPECT_EQ(handedOver(), package.string() + "\n") << "exactly the verified path, as one argument";
    delete popover;
}

TEST_F(UpdateFlowTest, RefusalsCloseTheWindowWithTheirAlertAndHandNothingOver)
{
    const std::string sha = publish({{"package-size", 100000}});
    const std::string link = packageLink("quorvia_0.2.0_amd64.deb");
    // This local presenter hides the fixture's member of the same name, so only alerts from the
    // download windows are counted.
    auto alerts = std::make_shared<ScriptedAlertPresenter>(recorder);

    struct Case {
        const char* name;
        std::string expectedSha;
        bool syncing;
        const char* alert;
    };
    // The digest is the right one in other letter case, so this refusal shows that the comparison
    // is case-sensitive.
    std::string upper = sha;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const Case cases[] = {
        {"syncing", sha, true, "syncing.title"},
        {"upper-case digest", upper, false, "file.corrupted"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto store = std::dynamic_pointer_cast<ScriptedGeneralStore>(registry->generalStore());
        // The syncing case needs a listed tenant as well as its sync flag; the other case clears
        // both, since the registry is shared by the two rounds.
        store->setTenants(each.syncing ? std::map<std::string, std::string>{{"t1", "Tenant One"}}
                                       : std::map<std::string, std::string>{});
        if (auto tenant = std::dynamic_pointer_cast<ScriptedTenantManager>(registry->tenant("t1")))
            tenant->setSyncInProgress(each.syncing);
        // The presenter also lives through both rounds: the count goes from 0 to 1 in the first
        // and from 1 to 2 in the second.
        const size_t before = alerts->presented().size();
        QPointer<DownloadWindow> window = DownloadWindow::present(link, each.expectedSha, downloadEnvironment(alerts));
        DownloadViewController* content = window->contentViewController();
        // The window may close by itself or stay open with its buttons. The null test stands first
        // because content dies with the window and must not be read afterwards.
        ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return window.isNull() || content->notNowButton()->isVisible(); }, 30));
        // A window that is still open has not refused yet; Return presses on to the hand-over,
        // where the refusal is expected.
        if (!window.isNull()) {
            QApplication::setActiveWindow(window);
            QTest::keyClick(window, Qt::Key_Return);
        }
        ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return window.isNull(); }, 10)) << "the alert closed the window";
        ASSERT_EQ(alerts->presented().size(), before + 1);
        EXPECT_EQ(alerts->presented().back().identifier, each.alert);
        EXPECT_TRUE(handedOver().empty());
        EXPECT_FALSE(recorded("quit"));
    }
}

TEST_F(UpdateFlowTest, AbortingDuringASlowBodyClosesTheWindowWithoutAnErrorAlert)
{
    publish({{"package-size", 2000000}});
    server.addFault({{"path", "/updates/packages/*"}, {"chunk-delay-ms", 200}, {"times", -1}});
    auto alerts = std::make_shared<ScriptedAlertPresenter>(recorder);
    // The expected digest "00" cannot match a SHA-512, but the download is aborted before that
    // matters.
    QPointer<DownloadWindow> window =
        DownloadWindow::present(packageLink("quorvia_0.2.0_amd64.deb"), "00", downloadEnvironment(alerts));
    DownloadViewController* content = window->contentViewController();
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return content->progressBar()->value() > 0; }, 30));
    QApplication::setActiveWindow(window);
    QTest::keyClick(window, Qt::Key_Escape);  // the not-now button is not offered while downloading
    EXPECT_FALSE(window.isNull());
    // One answer is queued for the next alert only. The second Return finds the queue empty and
    // gets the presenter's default, the first button, which aborts.
    alerts->queueResponse(AlertResponse::SecondButton);  // "no": go on
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_FALSE(window.isNull());
    EXPECT_TRUE(content->download()->downloading());
    QTest::keyClick(window, Qt::Key_Return);  // "abort"
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return window.isNull(); }, 10));
    // Pumping on after the window has closed gives a late error alert the time to show up in the
    // list checked below.
    pump(mainLoop.loop(), 0.3);
    std::vector<std::string> identifiers;
    for (const auto& request : alerts->presented())
        identifiers.push_back(request.identifier);
    // Two entries stand for the two Return presses; Escape raised no alert, and neither did the
    // broken-off transfer.
    EXPECT_EQ(identifiers, (std::vector<std::string>{"abort.download.title", "abort.download.title"}));
}

}  // namespace
}  // namespace quorvia::test
