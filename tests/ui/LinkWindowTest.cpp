/*
 * Opens share-link windows on seeded nodes, works their boxes, fields and buttons as a user would,
 * and compares what the window shows with what the reference server holds. The fixture seeds the
 * server, signs in and fills the local mirror, so the nodes exist locally before a window opens.
 * Requests finish only while the loop is served, so a test acts, serves until a condition holds,
 * and then checks. Alerts are answered by calling their recorded handlers.
 */
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/Link/LinkViewController.h"
#include "UI/Link/LinkWindow.h"
#include "UI/WindowList.h"
#include "integration/Auth/SignInFixture.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QPointer>
#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <ctime>

namespace quorvia::test {
namespace {

// The link window of Ann's nodes in t1 against the reference service: "Projects" (Bob's, no
// link), "Mine" (hers, no link) and the folder "Plans" with a link.
class LinkWindowTest : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        uiApplication();
        auto links = seed();
        auto& acme = links["tenants"][0];
        // c1 belongs to u9 with u1 as one of its users, while c2 belongs to u1; the sharing test
        // needs both kinds of owner. The only link, l1, hangs on f1, so c1 and c2 start without
        // one.
        acme["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u9"}, {"users", {"u1"}}},
                               {{"id", "c2"}, {"name", "Mine"}, {"owner", "u1"}}};
        acme["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"parent", "none"}, {"owner", "u9"}}};
        acme["links"] = {{{"id", "l1"}, {"folder", "f1"}, {"access-control", {{"view-only", true}, {"password", "Sesame-42"}}}}};
        server.reset(links);
        storeSignedInAccount();
        // Root nodes come first, then the folders of c1, which bring in f1. A failed assertion
        // here keeps the test body from running against a mirror without its nodes.
        ASSERT_TRUE(runUntilFinished(provider("t1")->retrieveRootIFolders()));
        ASSERT_TRUE(runUntilFinished(provider("t1")->retrieveFoldersForCollection("c1", false)));
        ASSERT_TRUE(TenantManager::forTenant("t1")->dao()->collection().findByID("c1"));
    }
    void TearDown() override
    {
        // Deleting a window deletes the dialogs it owns, which are top-level widgets too.
        QList<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows.append(QPointer<QWidget>(widget));
        // A QPointer turns null when its widget dies together with its owner, and deleting null
        // does nothing. With plain pointers an owned dialog later in the list would be deleted
        // twice.
        for (const auto& widget : windows)
            delete widget.data();
        if (const char* zone = savedZone_.c_str(); !savedZone_.empty())
            ::setenv("TZ", zone, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        SignInFixture::TearDown();
    }

    // Serves the main queue and Qt until the condition holds.
    bool serveUntil(const std::function<bool()>& condition, double seconds = 30)
    {
        // The result is false when the time runs out first. Tests also pass a condition that is
        // constantly false, to serve the loops for a fixed time and let something unwanted show
        // up.
        return pumpUntil(mainLoop.loop(), condition, seconds);
    }
    LinkViewController* show(const std::string& entityID)
    {
        // The result is null when no window was opened, so callers assert it before use. One round
        // of Qt events runs before the controller is handed out.
        auto* window = LinkWindow::showFor("t1", entityID);
        QCoreApplication::processEvents();
        return window ? window->contentViewController() : nullptr;
    }
    nlohmann::json serverLink(const std::string& key, const std::string& value)
    {
        // Takes a new snapshot of the tenant on each call, so it can be polled inside a wait. A
        // link names its node under "collection" or "folder"; the empty default lets links without
        // the asked key be passed over. With no match the result is a JSON null, which callers
        // test with is_null().
        const auto state = server.tenantState("t1");
        for (const auto& link : state["links"])
            if (link.value(key, "") == value)
                return link;
        return nullptr;
    }
    void setZone(const char* zone)
    {
        if (savedZone_.empty())
            if (const char* current = std::getenv("TZ"))
                savedZone_ = current;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    static std::time_t endOfDay(const QDate& day)
    {
        // The result depends on the zone in force, so setZone has to run first. The struct counts
        // years from 1900 and months from 0: 5 March 2024 becomes 124, 2, 5. An tm_isdst of -1
        // leaves it to mktime to find out whether daylight saving applies on that day.
        std::tm local{};
        local.tm_year = day.year() - 1900;
        local.tm_mon = day.month() - 1;
        local.tm_mday = day.day();
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 59;
        local.tm_isdst = -1;
        return std::mktime(&local);
    }
    // The server's "yyyy-MM-dd'T'HH:mm:ss.SSS+hhmm" as seconds since the epoch.
    static std::time_t parseServerDate(const std::string& text)
    {
        // The first 19 characters are read as if they were UTC, then the zone's offset is taken
        // off. For "2024-03-05T23:59:59.000+1300" the offset is 13 * 3600 = 46800 seconds, giving
        // 10:59:59 UTC; a negative zone makes the subtraction add instead. The milliseconds are
        // dropped. Text shorter than five characters makes substr throw.
        std::tm utc{};
        strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
        const std::string zone = text.substr(text.size() - 5);
        const int sign = zone[0] == '-' ? -1 : 1;
        const int offset = sign * (std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(3, 2)) * 60);
        return timegm(&utc) - offset;
    }

    std::string savedZone_;
};

// A document not downloaded yet is a placeholder on the drive ("….quorvia"); its window names
// the document as the service gives its name, markup-like characters and all.
TEST_F(LinkWindowTest, APlaceholdersWindowNamesTheDocumentAsTyped)
{
    const std::string name = "Tom & <b>Jerry \"Co\".pdf";
    auto links = seed();
    auto& acme = links["tenants"][0];
    acme["collections"] = {{{"id", "c2"}, {"name", "Mine"}, {"owner", "u1"}}};
    acme["documents"] = {{{"id", "d7"}, {"filename", name}, {"owner", "u1"}, {"content", "pdf"}, {"collections", {"c2"}}}};
    // Replaces the data that SetUp seeded, so the account is stored and the nodes are fetched
    // again before the document's metadata.
    server.reset(links);
    storeSignedInAccount();
    ASSERT_TRUE(runUntilFinished(provider("t1")->retrieveRootIFolders()));
    ASSERT_TRUE(runUntilFinished(provider("t1")->retrieveMetadataForDocument("d7")));
    auto document = TenantManager::forTenant("t1")->dao()->document().findByID("d7");
    ASSERT_TRUE(document);
    const auto files = document->files();
    ASSERT_FALSE(files.empty());
    // The file's own name carries the cloud extension, so the title check below can't pass by
    // showing the file name.
    ASSERT_TRUE(files.front()->hasCloudExtension()) << files.front()->filename();

    auto* link = show(files.front()->entityID());
    ASSERT_TRUE(link);
    EXPECT_TRUE(serveUntil([&] { return link->titleLabel()->text().toStdString() == name; }))
        << link->titleLabel()->text().toStdString();
}

TEST_F(LinkWindowTest, CreatesCopiesChangesAndDeletesTheLinkOfANode)
{
    // Counted before the window opens, so that the difference afterwards is the window's own
    // traffic.
    const std::size_t before = apiRequests().size();
    auto* link = show("c2");
    ASSERT_TRUE(link);
    ASSERT_TRUE(serveUntil([&] { return apiRequests().size() > before && provider("t1")->getRestActions().empty(); }));
    // The wait above ends with the first fetch. Serving a little longer gives a surplus second
    // request time to appear in the count.
    serveUntil([] { return false; }, 0.2);
    const auto requests = apiRequests();
    EXPECT_EQ(requests.size() - before, 1u) << "one fetch of the node's link: " << requests.back();
    EXPECT_EQ(link->window()->windowTitle(), "Share Link");
    EXPECT_EQ(link->titleLabel()->text(), "Mine");
    EXPECT_EQ(link->subtitleLabel()->text(), "This collection has no link yet.");
    EXPECT_FALSE(link->clipboardCopyButton()->isVisible());
    EXPECT_FALSE(link->deleteButton()->isVisible());
    EXPECT_EQ(link->defaultButton()->text(), "Create");
    EXPECT_EQ(LinkWindow::showFor("t1", "c2")->contentViewController(), link) << "the node's open window comes forward";
    EXPECT_TRUE(saveScreenshot(*link->window(), "link-without-link"));

    // The zones lie on opposite sides of UTC, so an expiry worked out in UTC fails in both. At +13
    // hours the day ends at 10:59:59 UTC on the same date, at -8 hours at 07:59:59 UTC on the
    // next.
    for (const char* zone : {"Pacific/Auckland", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone);
        setZone(zone);
        const QDate day = QDate::currentDate().addDays(10);
        // click() toggles, so a pass relies on the boxes being off at its start. The delete that
        // ends the first pass has to leave them so for the second.
        link->passwordCheckbox()->click();
        EXPECT_TRUE(link->passwordTextField()->isVisible());
        // The spaces around the password must not reach the server, which is expected to hold
        // "pw".
        link->passwordTextField()->setText("  pw  ");
        link->expiryDateCheckbox()->click();
        EXPECT_EQ(link->expiryDateField()->date(), QDate::currentDate());
        link->expiryDateField()->setDate(day);
        link->viewOnlyCheckbox()->click();
        link->defaultButton()->click();
        EXPECT_TRUE(link->overlay()) << "the create waits behind the overlay";
        ASSERT_TRUE(serveUntil([&] { return !link->overlay() && link->deleteButton()->isVisible(); }));
        auto created = serverLink("collection", "c2");
        ASSERT_FALSE(created.is_null());
        EXPECT_EQ(created["access-control"].value("password", ""), "pw");
        // The default is the opposite of the expected value, so a missing key fails the check as
        // well.
        EXPECT_EQ(created["access-control"].value("view-only", false), true);
        EXPECT_EQ(parseServerDate(created["access-control"].value("expiry-date", "")), endOfDay(day));
        EXPECT_EQ(link->subtitleLabel()->text().toStdString(), created.value("web", ""));
        EXPECT_EQ(link->defaultButton()->text(), "OK");
        EXPECT_TRUE(saveScreenshot(*link->window(), "link-with-link"));

        link->clipboardCopyButton()->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), created.value("web", ""));
        ASSERT_TRUE(link->overlay());
        EXPECT_EQ(link->overlay()->title(), "Link copied");
        // Moves the loop's time forward instead of sleeping, then runs what has fallen due; the
        // notice must be gone after 0.81 seconds.
        mainLoop->advance(0.81);
        mainLoop->runPending();
        EXPECT_FALSE(link->overlay());

        // "No" keeps the link; "Delete" removes it and the window shows none.
        link->deleteButton()->click();
        ASSERT_FALSE(alerts->handlers.empty());
        EXPECT_EQ(alerts->presented.back().identifier, "delete.link.question");
        alerts->handlers.back()(AlertResponse::SecondButton, {});
        EXPECT_FALSE(serverLink("collection", "c2").is_null());
        link->deleteButton()->click();
        // The second click presents a new question, so the answer goes to the newest handler, not
        // to the one already answered with "No".
        alerts->handlers.back()(AlertResponse::FirstButton, {});
        ASSERT_TRUE(serveUntil([&] { return !link->overlay() && !link->deleteButton()->isVisible(); }));
        EXPECT_TRUE(serverLink("collection", "c2").is_null());
        EXPECT_EQ(link->defaultButton()->text(), "Create");
    }

    // All boxes off: no password, no expiry, not view-only.
    link->defaultButton()->click();
    ASSERT_TRUE(serveUntil([&] { return !link->overlay() && link->deleteButton()->isVisible(); }));
    auto plain = serverLink("collection", "c2");
    ASSERT_FALSE(plain.is_null());
    EXPECT_FALSE(plain["access-control"].contains("password"));
    EXPECT_FALSE(plain["access-control"].contains("expiry-date"));
    EXPECT_EQ(plain["access-control"].value("view-only", true), false);

    // A change is sent and the window closes at once.
    link->viewOnlyCheckbox()->click();
    link->defaultButton()->click();
    // Serves just long enough for the window to close. The link pointer is not used from here on,
    // since its window is gone.
    serveUntil([] { return false; }, 0.05);
    EXPECT_EQ(LinkWindow::find("t1", "c2"), nullptr);
    // The request has to outlive the window that sent it, so the change is looked for on the
    // server.
    ASSERT_TRUE(serveUntil([&] { return serverLink("collection", "c2")["access-control"].value("view-only", false); }));
}

TEST_F(LinkWindowTest, AFailedDeleteShowsTheErrorAndKeepsTheLink)
{
    auto* link = show("f1");
    ASSERT_TRUE(link);
    // The link arrives with the window's first fetch. Waiting for it makes the boxes show the
    // seeded values and keeps that fetch apart from the delete that follows.
    ASSERT_TRUE(serveUntil([&] { return link->deleteButton()->isVisible() && provider("t1")->getRestActions().empty(); }));
    EXPECT_TRUE(link->passwordCheckbox()->isChecked());
    EXPECT_EQ(link->passwordTextField()->text(), "Sesame-42");
    EXPECT_TRUE(link->viewOnlyCheckbox()->isChecked());

    // Only a DELETE of l1 is answered with status 500, so the failure comes from the service and
    // the link stays stored there.
    server.addFault({{"method", "DELETE"}, {"path", "/api/link/l1"}, {"status", 500}});
    link->deleteButton()->click();
    alerts->handlers.back()(AlertResponse::FirstButton, {});
    ASSERT_TRUE(serveUntil([&] { return link->overlay() && link->overlay()->title() == "Something went wrong"; }, 60));
    EXPECT_FALSE(serverLink("id", "l1").is_null());
    mainLoop->advance(1.01);
    mainLoop->runPending();
    EXPECT_FALSE(link->overlay());
    EXPECT_TRUE(link->deleteButton()->isVisible());
}

TEST_F(LinkWindowTest, GuestsAndExternalUsersOfOthersNodesCannotShare)
{
    struct Row {
        const char* role;
        const char* node;
        bool stays;
    };
    // A guest is turned away even from c2, which u1 owns. An external user is turned away from c1,
    // owned by u9, but may share c2.
    for (const Row& row : {Row{"guest", "c2", false}, Row{"external", "c1", false}, Row{"external", "c2", true}}) {
        SCOPED_TRACE(std::string(row.role) + " " + row.node);
        tenant("t1")->setUserRole(row.role);
        ASSERT_TRUE(dao()->save());
        // The controller is still returned for a user who may not share; the window closes only
        // once the loops are served.
        ASSERT_TRUE(show(row.node));
        serveUntil([] { return false; }, 0.05);
        EXPECT_EQ(LinkWindow::find("t1", row.node) != nullptr, row.stays);
        // c2 appears in two rows, so a window left over from one row could be found by a later
        // one.
        WindowList::closeAll();
    }
}

TEST_F(LinkWindowTest, NoticesForOtherNodesAreIgnoredAndEscapeCloses)
{
    auto* link = show("c2");
    ASSERT_TRUE(link);
    serveUntil([&] { return provider("t1")->getRestActions().empty(); });
    // The new name is set in the mirror without a notice, which makes the title a probe: it
    // changes only when the window redraws. "Mine" after the two foreign notices shows that
    // neither caused a redraw.
    TenantManager::forTenant("t1")->dao()->collection().findByID("c2")->setFilename("Renamed");
    NotificationCenter::defaultCenter().post(kGetLinkSuccessNotification, {{"entityID", "c1"}});
    NotificationCenter::defaultCenter().post(kDeleteLinkSuccessNotification, {{"linkID", "l1"}});
    EXPECT_EQ(link->titleLabel()->text(), "Mine");
    NotificationCenter::defaultCenter().post(kGetLinkFailNotification, {{"entityID", "c2"}});
    EXPECT_EQ(link->titleLabel()->text(), "Renamed") << "a failed fetch redraws from the mirror";

    QTest::keyClick(link, Qt::Key_Escape);
    EXPECT_EQ(LinkWindow::find("t1", "c2"), nullptr);
}

}  // namespace
}  // namespace quorvia::test
