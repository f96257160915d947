/*
 * Sends eight kinds of writes into a 403 and checks that the local records return to their earlier
 * state. A row bundles the drive's change with the call that reports it, a check of the restored
 * state and the one notice expected. The loop installs the refusal, runs the write, waits for it
 * and then checks. As all rows use the same records, a row that failed to restore them would
 * disturb the later ones.
 */
#include "WritesFixture.h"

#include "CoreLib/Persistence/DBDocument.h"

namespace quorvia::test {
namespace {

using RefusedWritesTest = WritesFixture;

// Every write the server refuses puts the mirror back as it was before the drive's change and
// tells the user exactly once.
TEST_F(RefusedWritesTest, EachRefusalRestoresTheMirrorWithOneNotice)
{
    // The method and path name the request to refuse and must match what the write sends, or the
    // server would carry it out.
    struct Row {
        std::string name;
        std::string method;
        std::string path;
        std::function<std::shared_ptr<DPAbstract>()> write;  // makes the drive's change, then the request
        std::function<bool()> restored;
        std::string notice;
    };
    // Document d2 is renamed, moved and deleted in turn, and every one of these rows relies on the
    // one before having put back its name, parent and visibility.
    const std::vector<Row> rows = {
        {"collection rename", "PUT", "collection/c1",
         [&] {
             c1->setName("Work");
             c1->setFilename("Work");
             dao->save();
             return provider->renameCollection(c1->objectID(), "Work", "Projects", "Projects");
         },
         [&] { return c1->name() == "Projects" && c1->filename() == "Projects"; },
         "The collection \"Projects\" could not be renamed."},
        {"folder rename", "PUT", "folder/f1",
         [&] {
             f1->setFilename("Ideas");
             dao->save();
             return provider->renameFolder(f1->objectID(), "Plans", "Ideas");
         },
         [&] { return f1->filename() == "Plans"; }, "The folder \"Plans\" could not be renamed."},
        {"folder move", "PUT", "folder/f2",
         [&] {
             // The new parent is saved before the request, so the way back to c1 comes from the
             // source ID handed to moveFolder.
             f2->setParent(f1);
             dao->save();
             return provider->moveFolder(f2->objectID(), c1->objectID(), f1->objectID(), std::nullopt);
         },
         [&] { return f2->parent() == c1; }, "The folder \"Drafts\" could not be moved."},
        {"document rename", "POST", "document/d2",
         [&] {
             d2->setFilename("todo.txt");
             dao->save();
             return provider->renameFile(d2->objectID(), "notes.txt", "todo.txt");
         },
         [&] { return d2->filename() == "notes.txt" && d2->document()->name() == "notes.txt"; },
         "The document \"notes.txt\" could not be renamed: the service does not allow it."},
        {"document move", "POST", "folder/f1",
         [&] {
             // The refusal sits on the destination f1, as a move begins with the add there; c1
             // never gets a removal.
             d2->setParent(f1);
             dao->save();
             return provider->moveFile(d2->objectID(), c1->objectID(), f1->objectID());
         },
         [&] { return d2->parent() == c1; }, "The document \"notes.txt\" could not be moved."},
        {"document delete", "DELETE", "document/d2",
         [&] {
             d2->setMarkedForDeletion(true);
             dao->save();
             return provider->deleteFile("p-d2", "d2");
         },
         [&] { return !d2->markedForDeletion(); }, "The document \"notes.txt\" could not be deleted."},
        {"folder erase", "POST", "folder/f2",
         [&] {
             // A refused erase must keep the contents as well as the folder, so the check also
             // looks for the file p-d3.
             f2->setMarkedForDeletion(true);
             dao->save();
             return provider->eraseFolder("f2", true);
         },
         [&] { return !f2->markedForDeletion() && dao->file().findByID("p-d3") != nullptr; },
         "\"Drafts\" could not be deleted completely. Items you are not allowed to delete were kept."},
        {"collection erase", "POST", "collection/c2",
         [&] {
             c2->setMarkedForDeletion(true);
             // Set to true on purpose: the refused erase has to reset it, so that the children
             // count as not fetched and the collection's content can be listed afresh.
             c2->setChildrenFetched(true);
             dao->save();
             return provider->eraseCollection("c2", false);
         },
         [&] { return !c2->markedForDeletion() && !c2->childrenFetched() && dao->folder().findByID("f3") != nullptr; },
         "\"Archive\" could not be deleted completely. Items you are not allowed to delete were kept."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        notices.clear();
        // Has to be in place before the write runs, since the write both changes the records and
        // starts the request.
        refuse(row.method, row.path, 403);
        auto operation = row.write();
        ASSERT_TRUE(finish(operation));
        EXPECT_TRUE(row.restored());
        // Comparing the whole list catches a missing notice, a wrong text and a second notice
        // alike.
        EXPECT_EQ(noticesShown(), std::vector<std::string>{row.notice});
        EXPECT_EQ(reportsFor(operation), 1);
    }
}

}  // namespace
}  // namespace quorvia::test
