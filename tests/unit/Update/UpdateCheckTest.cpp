/*
 * Drives update checks against a local server and follows each one to its dialog, its download
 * request or the next armed check. A check sends a request, so its answer comes in real time,
 * while the delay to the next check runs on a virtual clock that the tests move by hand. Each
 * check is therefore finished first, and only then is the clock advanced. Counts of log lines,
 * requests and timers show whether a check ran and whether it armed another. The last test covers
 * the clean-up of packages at launch.
 */
#include "CoreLib/Update/AppUpdateManager.h"

#include "CoreLib/Base/Context.h"
#include "support/RefServerFixture.h"
#include "support/Wait.h"

#include "UpdateTestSupport.h"

namespace quorvia {
namespace {

using nlohmann::json;

class UpdateCheckTest : public test::UpdateFixture {
protected:
    void SetUp() override
    {
        UpdateFixture::SetUp();
        port_ = server_.start(test::RefServerFixture::standardSeed());
        // Needs the port, so the server has to be running before the manager is pointed at it.
        setDownloadHost("http://127.0.0.1:" + std::to_string(port_) + "/updates");
        AppUpdateManager::Environment environment;
        environment.registry = registry_.get();
        // Reads the member at each call, so a test can change the number between two checks of the
        // same manager.
        environment.random = [this] { return random_; };
        environment.showDownloadWindow = [this](const std::string& link, const std::string& sha) {
            downloads_.push_back(link + " " + sha);
        };
        manager_ = AppUpdateManager::create(environment);
    }
    void TearDown() override
    {
        // Goes before the base fixture is torn down, because its environment holds a plain pointer
        // to the registry.
        manager_.reset();
        server_.stop();
        UpdateFixture::TearDown();
    }

    json publish(const std::string& version, json extra = json::object())
    {
        extra["version"] = version;
        return server_.control("POST", "update", extra);
    }
    void setAutomaticUpdates(bool enabled) { defaults_->setBool(kSettingsEnableAutoUpdates, enabled); }
    // Runs the main queue until the fetch's answer has been handled; the virtual clock stays
    // where it is, however long the answer takes on a busy machine.
    void finishCheck()
    {
        ASSERT_TRUE(test::waitUntil([this] {
            queue_->runPending();
            return !manager_->inProgress();
        }, 30));
        // The check may stop being in progress with work still queued, so one more pass runs it
        // before a test looks at dialogs or timers.
        queue_->runPending();
    }
    // Logged on the main thread as a check starts, whether or not its answer has come yet.
    static constexpr const char* kChecking = "Checking if update is available.";
    // Counts by path prefix in the server's journal. Package paths share the prefix, but the
    // download window is only recorded here, so no package is fetched.
    size_t updateRequests()
    {
        size_t count = 0;
        for (const auto& entry : server_.journal())
            if (entry.value("path", "").starts_with("/updates/"))
                ++count;
        return count;
    }

    test::RefServerFixture server_;
    int port_ = 0;
    std::uint32_t random_ = 0;
    std::vector<std::string> downloads_;
    std::shared_ptr<AppUpdateManager> manager_;
};

TEST_F(UpdateCheckTest, ANewerVersionIsOfferedAndArmsNoFurtherCheck)
{
    // Switched on so that the missing timer below is due to the found update and not to the
    // setting.
    setAutomaticUpdates(true);
    json published = publish("0.2.0", {{"release_notes", {{"en", "Faster sync"}}}});
    manager_->checkForUpdate();
    finishCheck();

    ASSERT_EQ(alertIdentifiers(), std::vector<std::string>{"new.version.available.title"});
    const AlertRequest offer = alerts_->presented().front();  // a copy: the list comes by value
    EXPECT_NE(offer.title.find("0.2.0"), std::string::npos);
    EXPECT_EQ(offer.message, "Faster sync");
    EXPECT_TRUE(offer.attachToPreferences);
    EXPECT_TRUE(manager_->isUpdateAvailable());
    EXPECT_EQ(queue_->timerCount(), 0u) << "a found update arms nothing";
    // The scripted presenter answered "download": the window gets the link and the digest.
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_NE(downloads_[0].find("/updates/packages/quorvia_0.2.0_amd64.deb " + published["sha512"].get<std::string>()),
              std::string::npos);

    // Known now: a silent check is refused, a check with dialogs still runs.
    manager_->checkForUpdate();
    EXPECT_EQ(countLogLines("Refused to check if update is available (already available or check in progress)."), 1u);
    EXPECT_FALSE(manager_->inProgress());
    // Queued before the check, since the presenter answers as soon as the dialog comes up;
    // otherwise it would choose the download again.
    alerts_->queueResponse(AlertResponse::SecondButton);  // "not.now"
    manager_->checkForUpdateShowingError(true);
    EXPECT_TRUE(manager_->inProgress());
    finishCheck();
    EXPECT_EQ(alerts_->presented().size(), 2u);
    EXPECT_EQ(downloads_.size(), 1u) << "not now downloads nothing";
    EXPECT_TRUE(manager_->isUpdateAvailable()) << "and the update stays known";
}

TEST_F(UpdateCheckTest, TheSameVersionArmsTheNextCheckSixToEightHoursLater)
{
    publish("0.1.0");
    setAutomaticUpdates(true);
    // The delay is 21600 seconds plus the random number modulo 7200. So 0 gives 6 hours, 7199
    // gives 28799 seconds, logged as 8.00 after rounding, and 10800 leaves 3600, which makes 25200
    // seconds or 7 hours.
    for (auto [random, delay, hours] : {std::tuple{0u, 21600.0, "6.00"}, std::tuple{7199u, 28799.0, "8.00"},
                                        std::tuple{7200u + 3600u, 25200.0, "7.00"}}) {
        random_ = random;
        manager_->checkForUpdate();
        finishCheck();
        EXPECT_TRUE(alerts_->presented().empty()) << "a silent check shows nothing";
        EXPECT_EQ(countLogLines(std::string("Scheduling update check in ") + hours + " hours."), 1u);
        ASSERT_EQ(queue_->timerCount(), 1u);
        // Both counts grow over the rounds, so each round compares with its own starting values.
        const size_t before = updateRequests();
        const size_t started = countLogLines(kChecking);
        // The armed check runs whatever the setting says; switched off, it arms no other, and the
        // next round arms its own. Off before it fires: its answer may be handled within advance.
        setAutomaticUpdates(false);
        // Stops one second short of the delay, where nothing may have started; the last second
        // then has to start the check.
        queue_->advance(delay - 1);
        EXPECT_EQ(countLogLines(kChecking), started);
        EXPECT_FALSE(manager_->inProgress());
        queue_->advance(1);
        EXPECT_EQ(countLogLines(kChecking), started + 1) << "the armed check starts at " << delay << " s";
        // Its answer comes over the network: wait until it has been handled.
        finishCheck();
        EXPECT_EQ(updateRequests(), before + 1);
        // The setting was off when the answer was handled, so the next round begins without a
        // timer and its count of one is its own.
        EXPECT_EQ(queue_->timerCount(), 0u);
        setAutomaticUpdates(true);
    }
}

TEST_F(UpdateCheckTest, ACheckArmedBeforeSwitchingOffStillRunsOnceAndArmsNone)
{
    publish("0.1.0");
    setAutomaticUpdates(true);
    manager_->checkForUpdate();
    finishCheck();
    ASSERT_EQ(queue_->timerCount(), 1u);
    setAutomaticUpdates(false);
    const size_t before = updateRequests();
    // The longest delay that can be drawn lies within this sum, so the armed check is due whatever
    // the random number was.
    queue_->advance(kUpdateCheckMinimumDelay + kUpdateCheckSpread);
    finishCheck();
    EXPECT_EQ(updateRequests(), before + 1) << "the armed check ran";
    EXPECT_EQ(queue_->timerCount(), 0u) << "and armed none";
    // The one line comes from the first check; the armed check found the setting off and logged
    // none.
    EXPECT_EQ(countLogLines("Scheduling update check in"), 1u);
}

TEST_F(UpdateCheckTest, ASecondCheckIsRefusedWhileOneRuns)
{
    publish("0.1.0");
    manager_->checkForUpdateShowingError(true);
    // The queue has not been run since the first call, so that check is still waiting for its
    // answer.
    manager_->checkForUpdateShowingError(true);
    EXPECT_EQ(countLogLines("Refused to check if update is available"), 1u);
    finishCheck();
    EXPECT_EQ(updateRequests(), 1u);
    // One dialog for two calls: the refused check stays silent even though it was asked to show
    // errors.
    EXPECT_EQ(alertIdentifiers(), std::vector<std::string>{"already.running.latest.version"});
}

TEST_F(UpdateCheckTest, FailuresShowTheErrorDialogOnlyWhenAskedAndArmTheNextCheck)
{
    struct Failure {
        const char* name;
        // Null stands apart from the other cases because it resets the server instead of adding a
        // fault.
        json fault;  // the answer of the update information; null: no update published (404)
        const char* logLine;
    };
    const Failure failures[] = {
        {"404 with a JSON error body", nullptr, "Error parsing quorvia_update_macos.json"},
        {"not JSON", {{"status", 200}, {"body", "<html>maintenance</html>"}, {"content-type", "text/html"}},
         "Error parsing quorvia_update_macos.json"},
        {"not an object", {{"status", 200}, {"body", "[1, 2]"}, {"content-type", "application/json"}},
         "Error parsing quorvia_update_macos.json"},
        {"a missing key",
         {{"status", 200}, {"body", R"({"version":"9.0.0","release_notes":{},"link":"http://x/p.deb"})"},
          {"content-type", "application/json"}},
         "Error parsing quorvia_update_macos.json"},
        {"a value of the wrong type",
         {{"status", 200}, {"body", R"({"version":9,"release_notes":{},"link":"http://x/p.deb","sha512":"ab"})"},
          {"content-type", "application/json"}},
         "Error parsing quorvia_update_macos.json"},
        {"an invalid version",
         {{"status", 200}, {"body", R"({"version":"nine","release_notes":{},"link":"http://x/p.deb","sha512":"ab"})"},
          {"content-type", "application/json"}},
         "Error parsing quorvia_update_macos.json"},
        {"the connection dropped", {{"drop", true}}, "Error retrieving quorvia_update_macos.json"},
    };
    setAutomaticUpdates(true);
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // Each failure runs silently first and then with dialogs; the log line and the next timer
        // must come both times.
        for (bool showError : {false, true}) {
            server_.clearFaults();
            if (!failure.fault.is_null()) {
                // Publishes a newer version behind the fault, so an answer that slipped past the
                // fault would be offered as an update and fail the checks.
                publish("9.0.0");
                json rule = failure.fault;
                rule["path"] = "/updates/0b7c6a52-*";
                // A dropped connection is tried again by the transport: drop every attempt.
                rule["times"] = rule.contains("drop") ? -1 : 1;
                server_.addFault(rule);
            } else {
                server_.reset(test::RefServerFixture::standardSeed());
            }
            // Dialogs and log lines pile up over all cases, and several cases share a log line, so
            // only the difference counts.
            const size_t alertsBefore = alerts_->presented().size();
            const size_t linesBefore = countLogLines(failure.logLine);
            manager_->checkForUpdateShowingError(showError);
            finishCheck();
            EXPECT_EQ(countLogLines(failure.logLine), linesBefore + 1);
            EXPECT_EQ(alerts_->presented().size(), alertsBefore + (showError ? 1 : 0));
            if (showError) {
                EXPECT_EQ(alerts_->presented().back().identifier, "Error fetching data");
            }
            // A half-read answer, such as version 9.0.0 without a digest, must not leave an update
            // marked as available.
            EXPECT_FALSE(manager_->isUpdateAvailable());
            EXPECT_EQ(queue_->timerCount(), 1u) << "the next check is armed";
            // Fire it against a service without an update, so that it arms none.
            server_.reset(test::RefServerFixture::standardSeed());
            // Has to come before the clock moves: the fired check fails as well, and a failure
            // arms the next check while the setting is on.
            setAutomaticUpdates(false);
            queue_->advance(kUpdateCheckMinimumDelay + kUpdateCheckSpread);
            finishCheck();
            // Back on for the next round, which expects its own timer.
            setAutomaticUpdates(true);
        }
    }
}

TEST_F(UpdateCheckTest, AServiceThatIsDownTakesTheErrorPath)
{
    // Nothing listens on the port any more, and the manager still ends the check and reports it
    // like a dropped connection.
    server_.stop();
    manager_->checkForUpdateShowingError(true);
    finishCheck();
    EXPECT_EQ(countLogLines("Error retrieving quorvia_update_macos.json"), 1u);
    EXPECT_EQ(alertIdentifiers(), std::vector<std::string>{"Error fetching data"});
}

TEST_F(UpdateCheckTest, ReleaseNotesFollowThePreferredLanguageWithEnglishAsFallback)
{
    const json both = {{"en", "English"}, {"de", "Deutsch"}};
    const json english = {{"en", "English"}};
    struct Case {
        std::vector<std::string> preferred;
        json notes;
        const char* expected;
    };
    // The region is ignored, so de-AT takes the German notes. In the last case German is the
    // second choice and has notes, yet English is expected: the fallback comes before later
    // preferences.
    const Case cases[] = {
        {{"de-AT", "en"}, both, "Deutsch"},
        {{"de"}, english, "English"},
        {{"fr", "de"}, both, "English"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(AppUpdateManager::releaseNotesFor(each.notes, Context::supportedLanguage(each.preferred)),
                  each.expected);
    }
}

}  // namespace
}  // namespace quorvia

namespace quorvia {
namespace {

TEST_F(UpdateCheckTest, TheLaunchRemovesThePackagesOfTheStoredNameFromTheUpdatesFolderOnly)
{
    const auto updates = registry_->context()->updatesDirectoryURL();
    // Same name as a package to be removed but in another folder, so it shows that the folder
    // limits the clean-up.
    const auto elsewhere = folder_.path() / "Quorvia-2.0.deb";
    for (const char* name : {"Quorvia-2.0.deb", "Quorvia-2.0 (2).DEB", "Quorvia-2.0.zip"})
        test::writeFile(updates / name, "x");
    test::writeFile(elsewhere, "x");

    manager_->deleteAnyTemporaryInstallers();  // no stored name: nothing
    EXPECT_TRUE(std::filesystem::exists(updates / "Quorvia-2.0.deb"));

    // Stored without a counter; the stem Quorvia-2.0 has to cover the numbered copy with the
    // upper-case extension too.
    defaults_->setString(kSettingsInstallerFilename, "Quorvia-2.0.deb");
    manager_->deleteAnyTemporaryInstallers();
    EXPECT_FALSE(std::filesystem::exists(updates / "Quorvia-2.0.deb"));
    EXPECT_FALSE(std::filesystem::exists(updates / "Quorvia-2.0 (2).DEB"));
    EXPECT_TRUE(std::filesystem::exists(updates / "Quorvia-2.0.zip"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_EQ(defaults_->stringForKey(kSettingsInstallerFilename), "Quorvia-2.0.deb") << "the key stays";
    // One line for each removed file; the zip is not an installer type the clean-up takes, so it
    // adds none.
    EXPECT_EQ(countLogLines("Deleted PKG installer:"), 2u);
}

}  // namespace
}  // namespace quorvia
