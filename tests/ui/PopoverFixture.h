#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "UI/PopoverEnvironment.h"
#include "UI/StatusItem.h"
#include "support/VirtualMainQueue.h"
#include "ui/UiApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvia::test {

// Runs the virtual main queue and Qt's events until the condition holds or `realSeconds` pass.
bool pumpUntil(VirtualClockMainQueue& loop, const std::function<bool()>& condition, double realSeconds = 10);
// Runs what is ready on both, briefly.
void pump(VirtualClockMainQueue& loop, double realSeconds = 0.05);

// Saves the widget's picture as ui-screenshots/<name>.png in the build folder and checks it: the
// widget's size, and more than a few colours (not a blank window).
::testing::AssertionResult saveScreenshot(QWidget& widget, const std::string& name);

// A status item that records each image it is given.
class RecordingStatusItem : public StatusItem {
public:
    struct Image {
        std::string name;
        double opacity;
        bool operator==(const Image&) const = default;
    };
    void setImage(const std::string& name, double opacity) override { images->push_back({name, opacity}); }
    void setActivationHandler(std::function<void()> handler) override { *activate = std::move(handler); }
    void setMenu(std::vector<MenuEntry> entries) override { *menu = std::move(entries); }

    std::shared_ptr<std::vector<Image>> images = std::make_shared<std::vector<Image>>();
    std::shared_ptr<std::function<void()>> activate = std::make_shared<std::function<void()>>();
    std::shared_ptr<std::vector<MenuEntry>> menu = std::make_shared<std::vector<MenuEntry>>();
};

// A registry of scripted services around the popover's views: the general store's tenants, the
// reachability, the update manager's answer and every alert are the test's to set. The test's
// thread is the main thread, on a virtual clock.
class PopoverFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void setSignedIn(bool signedIn);
    void setUpdateAvailable(bool available);
    void post(const char* name, UserInfo userInfo = {}) { registry->notificationCenter().post(name, std::move(userInfo)); }
    bool recorded(const std::string& event) const { return recorder->contains(event); }
    PopoverEnvironment environment();

    ScopedVirtualMainQueue mainLoop;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ScriptedReachability> reachability = std::make_shared<ScriptedReachability>(true);
    std::shared_ptr<ScriptedAlertPresenter> alerts;
    std::filesystem::path root;
};

}  // namespace quorvia::test
