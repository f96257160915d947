/*
 * Creates, updates, deletes and reads share links through the provider and follows each result to
 * the link record, the server and the posted notification. The notifications matter as much as the
 * records, since a new link's ID is learned from userInfo and then used for the later calls.
 * Failed requests must leave the mirror as it was, while a 404 is taken as news that the link is
 * gone.
 */
#include "WritesFixture.h"

#include "CoreLib/DataProvider/Links/DTOLink.h"
#include "CoreLib/Persistence/DBDocument.h"

namespace quorvia::test {
namespace {

using LinksTest = WritesFixture;

// A missing key and a value that is not a string both give "(none)". That avoids an exception from
// std::get and lets a test expect the absence of a value as plain text.
std::string valueOf(const Notification& notification, const std::string& key)
{
    auto found = notification.userInfo.find(key);
    return found != notification.userInfo.end() && std::holds_alternative<std::string>(found->second)
               ? std::get<std::string>(found->second)
               : std::string("(none)");
}

// One link goes through its whole life, so the steps depend on each other: the ID from the
// creation feeds the update and the delete.
TEST_F(LinksTest, CreatedChangedAndDeleted)
{
    DTOLink wanted;
    wanted.folder = "f1";
    wanted.entityID = "f1";
    wanted.password = "pw";
    wanted.viewOnly = true;
    auto create = provider->createLink(wanted);
    // Requests are compared by content, so an equal one joins the queued creation and the server
    // does not get two links.
    EXPECT_EQ(provider->createLink(wanted), create);  // an equal request while queued
    ASSERT_TRUE(finish(create));
    // Stops the test if nothing was posted, because posted.back() on an empty list is undefined.
    ASSERT_EQ(postedCount(kCreateLinkSuccessNotification), 1);
    const std::string linkID = valueOf(posted.back(), "linkID");
    EXPECT_EQ(valueOf(posted.back(), "entityID"), "f1");
    auto record = dao->link().findByID(linkID);
    ASSERT_NE(record, nullptr);
    // A link on a folder sets the container and leaves the document empty; a document link does
    // the reverse.
    EXPECT_EQ(record->container(), f1);
    EXPECT_EQ(record->document(), nullptr);
    EXPECT_EQ(record->password(), "pw");
    EXPECT_FALSE(record->web().empty());
    EXPECT_EQ(serverRecord("link/" + linkID)["access-control"]["view-only"], true);

    DTOLink changed = wanted;
    changed.linkID = linkID;
    changed.viewOnly = false;
    changed.password.reset();
    ASSERT_TRUE(finish(provider->updateLink(changed)));
    // The record fetched after the creation is read again without a new lookup, so the update has
    // to change that record in place.
    EXPECT_FALSE(record->viewOnly());
    EXPECT_EQ(serverRecord("link/" + linkID)["access-control"]["view-only"], false);
    EXPECT_EQ(postedCount(kUpdateLinkSuccessNotification), 1);

    ASSERT_TRUE(finish(provider->deleteLink(linkID)));
    EXPECT_EQ(dao->link().findByID(linkID), nullptr);
    EXPECT_TRUE(serverRecord("link/" + linkID).is_null());
    EXPECT_EQ(postedCount(kDeleteLinkSuccessNotification), 1);
    EXPECT_TRUE(noticesShown().empty());
}

// When both a document and a folder are given, the document decides what the link points at. The
// entityID is the placement p-d2, yet the record refers to the document behind it.
TEST_F(LinksTest, DocumentLinkPointsAtTheDocument)
{
    DTOLink wanted;
    wanted.document = "d2";
    wanted.folder = "f1";  // the document wins
    wanted.entityID = "p-d2";
    ASSERT_TRUE(finish(provider->createLink(wanted)));
    auto record = dao->link().findByID(valueOf(posted.back(), "linkID"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->document(), d2->document());
    EXPECT_EQ(record->container(), nullptr);
}

TEST_F(LinksTest, FailuresAndLinksTheServerNoLongerKnows)
{
    struct Row {
        std::string name;
        std::function<std::shared_ptr<DPAbstract>()> run;
        std::string notification;
        std::vector<std::string> notices;
        std::function<bool()> mirror;
    };
    // The creation rows expect one link in the mirror, the l1 that was there before, so the row
    // that drops l1 has to come last. A 404 is reported as success for a delete and for a read
    // alike, without a notice.
    const std::vector<Row> rows = {
        {"creation refused",
         [&] {
             refuse("POST", "links", 500);
             DTOLink wanted;
             wanted.collection = "c2";
             wanted.entityID = "c2";
             return provider->createLink(wanted);
         },
         kCreateLinkFailNotification, {"The link could not be created."}, [&] { return dao->link().findAll().size() == 1; }},
        {"creation answered with an unsafe identifier",
         [&] {
             // The status says created, but ".." is not accepted as an ID, so no record is stored
             // and the user sees an ordinary failure.
             refuse("POST", "links", 201, "{\"id\":\"..\",\"web\":\"x\"}");
             DTOLink wanted;
             wanted.collection = "c2";
             wanted.entityID = "c2";
             return provider->createLink(wanted);
         },
         kCreateLinkFailNotification, {"The link could not be created."}, [&] { return dao->link().findAll().size() == 1; }},
        {"deletion of a link unknown here and refused there",
         [&] {
             // There is no local record for l7 to take a name from, hence "N/A" in the notice.
             refuse("DELETE", "link/l7", 403);
             return provider->deleteLink("l7");
         },
         kDeleteLinkFailNotification, {"The link to \"N/A\" could not be deleted."}, [] { return true; }},
        {"deletion answered 404", [&] { return provider->deleteLink("l404"); }, kDeleteLinkSuccessNotification, {},
         [] { return true; }},
        {"read answered 404 drops the record",
         [&] {
             // Dropping the record is not enough: the document's own linkID must be cleared with
             // it, or it would refer to a link that no longer exists.
             refuse("GET", "link/l1", 404);
             return provider->retrieveLink("l1");
         },
         kGetLinkSuccessNotification, {}, [&] { return !dao->link().findByID("l1") && !d1->document()->linkID(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both lists are emptied per row, since two rows expect one kCreateLinkFailNotification
        // each and would otherwise add up.
        notices.clear();
        posted.clear();
        ASSERT_TRUE(finish(row.run()));
        EXPECT_EQ(postedCount(row.notification), 1);
        EXPECT_EQ(noticesShown(), row.notices);
        EXPECT_TRUE(row.mirror());
    }
}

// Reading an entity's link takes up to two requests: first the node, which tells whether there is
// a link, then the link itself. The placement p-d1 is looked up as document d1, and a folder is
// asked for directly.
TEST_F(LinksTest, EntityLinkReadsTheNodeThenItsLink)
{
    // The local record is removed while the server keeps l1, so the checks at the end prove that
    // the read rebuilt it.
    dao->link().deleteObject(dao->link().findByID("l1"), false);
    dao->save();
    struct Row {
        std::string name;
        std::string entityID;
        std::string request;
        std::string linkID;
    };
    for (const Row& row : {Row{"a placement with a link", "p-d1", "/api/document/d1 includes=id%2Clink%2Cowner", "l1"},
                           Row{"a folder without link", "f1", "/api/folder/f1 fields=id%2Clink", "(none)"}}) {
        SCOPED_TRACE(row.name);
        posted.clear();
        const auto since = lastRequest();
        auto read = provider->retrieveLinkForEntity(row.entityID);
        // A second read for the same entity joins the first one.
        EXPECT_EQ(provider->retrieveLinkForEntity(row.entityID), read);
        ASSERT_TRUE(finish(read));
        const auto entries = server.journal(since);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0]["path"].get<std::string>() + " " + entries[0].value("query", std::string()), row.request);
        ASSERT_EQ(postedCount(kGetLinkSuccessNotification), 1);
        EXPECT_EQ(valueOf(posted.back(), "entityID"), row.entityID);
        EXPECT_EQ(valueOf(posted.back(), "linkID"), row.linkID);
        // Without a link the node's answer is enough, so f1 costs one request and p-d1 two.
        EXPECT_EQ(entries.size(), row.linkID == "(none)" ? 1u : 2u);
    }
    auto link = dao->link().findByID("l1");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->document(), d1->document());
    EXPECT_TRUE(link->viewOnly());
}

}  // namespace
}  // namespace quorvia::test
