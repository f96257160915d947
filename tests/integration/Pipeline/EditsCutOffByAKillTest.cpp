#include "integration/Pipeline/DriveChangesFixture.h"

#include "Platform/AtomicFile.h"
#include "Platform/PropertyList.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace quorvia::test {
namespace {

// Documents already on the service are rewritten through the drive, and the client is killed
// (kill -9) once their `close` has returned. After the restart each goes up once as a new
// version of the same document with the bytes its close left, and the drive shows them. The
// moment of the kill is the row: before the drive's queue took the change (only the drive
// knew of it), while the service held its upload, or after the service committed the upload
// without the client hearing of it.
enum class Killed { BeforeTheQueueTookIt, WhileTheServiceHoldsTheUpload, AfterAnUnansweredCommit };

struct KillRow {
    const char* name;
    int edited;  // documents rewritten
    bool newFile;
    Killed killed;
};

class EditsCutOffByAKillTest : public DriveChangesTest, public ::testing::WithParamInterface<KillRow> {
protected:
    // Writes as an editor saving in place does: open with truncation, write, close; true when
    // the close returned without an error.
    bool writeInPlace(const fs::path& file, const std::string& content)
    {
        const int descriptor = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return false;
        const bool written = ::write(descriptor, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        return ::close(descriptor) == 0 && written;
    }

    // The commands the client's archive holds for a restart.
    std::size_t archivedCommands()
    {
        auto bytes = readWholeFile((client.home().appData() / "exeCommands.plist").string());
        auto root = bytes ? parsePropertyList(*bytes) : std::nullopt;
        const PlistDictionary* dictionary = root ? plistDictionary(*root) : nullptr;
        const PlistValue* list = dictionary ? dictionary->find("$commands") : nullptr;
        const PlistArray* array = list ? plistArray(*list) : nullptr;
        return array ? array->size() : 0;
    }

    // The content folders holding a mark of bytes not yet sent.
    std::size_t marksLeft()
    {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(client.home().appData() / "downloads", error), end; !error && it != end;
             it.increment(error))
            count += fs::exists(it->path() / ".unsent-content") ? 1 : 0;
        return count;
    }

    std::size_t uploadsWaiting()
    {
        return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>();
    }
};

TEST_P(EditsCutOffByAKillTest, EachEditGoesUpOnceAsANewVersionAfterTheRestart)
{
    const KillRow& row = GetParam();
    struct Edit {
        std::string name, before, after, id;
        int version = 0;
    };
    std::vector<Edit> edits;
    for (int i = 0; i < row.edited; ++i) {
        Edit edit;
        edit.name = "document-" + std::to_string(i) + ".txt";
        edit.before = edit.name + ": the words the service holds";
        edit.after = edit.name + ": rewritten, longer, and closed just before the client died";
        write(collection() / edit.name, edit.before);
        edits.push_back(std::move(edit));
    }
    for (auto& edit : edits) {
        ASSERT_TRUE(becomesOneDocument(edit.name, edit.before));
        const auto document = documentsNamed(edit.name)[0];
        edit.id = document["id"];
        edit.version = document["version"];
    }
    settle();
    const std::uint64_t start = journalEnd();
    const std::string added = "added after.txt";
    const std::string addedContent = "a new file closed just before the client died";

    if (row.killed != Killed::BeforeTheQueueTookIt)
        client.server().control("POST", "hold-uploads", {{"hold", true}});
    for (const auto& edit : edits)
        ASSERT_TRUE(writeInPlace(collection() / edit.name, edit.after)) << edit.name;
    if (row.newFile) {
        ASSERT_TRUE(writeInPlace(collection() / added, addedContent));
    }
    if (row.killed != Killed::BeforeTheQueueTookIt) {
        ASSERT_TRUE(waitUntil([&] { return uploadsWaiting() >= edits.size(); }, kEventDeadlineSeconds, 0.05)) << client.logTail();
    }
    client.kill();

    switch (row.killed) {
    case Killed::BeforeTheQueueTookIt:
        // The change was the drive's alone: nothing archived, nothing sent.
        ASSERT_EQ(archivedCommands(), 0u) << "the queue took the change before the kill\n" << client.logTail();
        break;
    case Killed::WhileTheServiceHoldsTheUpload:
        client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});
        break;
    case Killed::AfterAnUnansweredCommit:
        client.server().control("POST", "hold-uploads", {{"hold", false}});
        for (const auto& edit : edits)
            ASSERT_TRUE(becomesOneDocument(edit.name, edit.after)) << "the service committed the held upload";
        break;
    }
    const int committedBefore = row.killed == Killed::AfterAnUnansweredCommit ? 1 : 0;
    for (const auto& edit : edits)
        ASSERT_EQ(documentsNamed(edit.name)[0]["version"], edit.version + committedBefore) << edit.name;

    const std::uint64_t restart = journalEnd();
    client.launch(false);
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail();  // not the dead drive's kept attributes
    std::error_code error;
    ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.1))
        << client.logTail();
    for (const auto& edit : edits)
        ASSERT_TRUE(becomesOneDocument(edit.name, edit.after, 60)) << edit.name << " never went up after the restart";
    if (row.newFile) {
        ASSERT_TRUE(becomesOneDocument(added, addedContent, 60));
    }
    // Where the service held the bytes already, only the archive tells that the client is done.
    ASSERT_TRUE(waitUntil([&] { return archivedCommands() == 0; }, 60, 0.1)) << client.logTail();
    settle();

    const auto uploads = uploadsSince(restart);
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        const auto document = documentsNamed(edit.name)[0];
        EXPECT_EQ(document["id"], edit.id) << "a new version, not a new document";
        EXPECT_EQ(document["version"], edit.version + 1) << "one new version, never two";
        const auto sent = std::count_if(uploads.begin(), uploads.end(), [&](const nlohmann::json& upload) {
            return upload.value("path", "") == "/api/document/" + edit.id && upload.value("status", 0) / 100 == 2;
        });
        EXPECT_EQ(sent, 1 - committedBefore) << nlohmann::json(uploads).dump();
        EXPECT_EQ(read(collection() / edit.name), edit.after);
    }
    if (row.newFile) {
        const auto created = std::count_if(uploads.begin(), uploads.end(), [](const nlohmann::json& upload) {
            return upload.value("status", 0) == 201;
        });
        EXPECT_EQ(created, 1) << nlohmann::json(uploadsSince(start)).dump();
        EXPECT_EQ(read(collection() / added), addedContent);
    }
    EXPECT_EQ(state()["documents"].size(), edits.size() + (row.newFile ? 1 : 0));
    // After an unanswered commit the timeline may meet that version before the archived upload
    // starts: it holds the bytes this client sent, so it is the user's own, never a conflict.
    EXPECT_EQ(marksLeft(), 0u) << "what went up is not sent again at the next start";
    const std::string log = client.logTail(std::size_t(-1));
    EXPECT_EQ(occurrences(log, "is in conflict with version"), 0u) << client.logTail(80);
    for (const auto& entry : fs::directory_iterator(collection()))
        EXPECT_EQ(entry.path().filename().string().find("(server version"), std::string::npos)
            << "a conflict copy: " << entry.path();
}

// Killed after the service committed an upload it never answered, then saved again at once
// after the restart: the timeline meets the committed version as the user's own while the newer
// bytes wait, and those go up over it as the next version, never as a conflict with themselves.
class SavedAgainAfterAnUnansweredCommitTest : public EditsCutOffByAKillTest {
protected:
    // Saves `committed` while the service holds the upload, kills the client, and lets the
    // service commit the upload it never answered.
    void killAfterAnUnansweredCommit(const std::string& name, const std::string& committed)
    {
        client.server().control("POST", "hold-uploads", {{"hold", true}});
        ASSERT_TRUE(writeInPlace(collection() / name, committed));
        ASSERT_TRUE(waitUntil([&] { return uploadsWaiting() >= 1; }, kEventDeadlineSeconds, 0.05)) << client.logTail();
        client.kill();
        client.server().control("POST", "hold-uploads", {{"hold", false}});
        ASSERT_TRUE(becomesOneDocument(name, committed)) << "the service committed the held upload";
    }

    // Restarts the client and saves `again` as soon as the drive is back; returns once those
    // bytes are on the service and the archive is empty.
    void restartAndSaveAgain(const std::string& name, const std::string& again)
    {
        client.launch(false);
        ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
        std::error_code error;
        ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(collection(), error); }, 60, 0.02));
        ASSERT_TRUE(writeInPlace(collection() / name, again));
        ASSERT_TRUE(becomesOneDocument(name, again, 60)) << client.logTail(80);
        ASSERT_TRUE(waitUntil([&] { return archivedCommands() == 0; }, 60, 0.1)) << client.logTail();
        settle();
    }

    // Neither the log nor the drive shows a conflict.
    void expectNoConflict()
    {
        EXPECT_EQ(occurrences(client.logTail(std::size_t(-1)), "is in conflict with version"), 0u) << client.logTail(80);
        for (const auto& entry : fs::directory_iterator(collection()))
            EXPECT_EQ(entry.path().filename().string().find("(server version"), std::string::npos) << entry.path();
    }
};

TEST_F(SavedAgainAfterAnUnansweredCommitTest, GoesUpOverTheCommittedVersion)
{
    const std::string name = "document.txt";
    write(collection() / name, "the words the service holds");
    ASSERT_TRUE(becomesOneDocument(name, "the words the service holds"));
    settle();
    const int version = documentsNamed(name)[0]["version"];
    ASSERT_NO_FATAL_FAILURE(killAfterAnUnansweredCommit(name, "rewritten and closed just before the client died"));

    const std::string again = "saved again as soon as the drive was back, before its first timeline batch";
    ASSERT_NO_FATAL_FAILURE(restartAndSaveAgain(name, again));
    EXPECT_EQ(documentsNamed(name)[0]["version"], version + 2);
    EXPECT_EQ(read(collection() / name), again);
    expectNoConflict();
}

// The same for a new file: the service committed its first upload unanswered, and the file was
// saved again before the restart's retry asked whether the upload had arrived. The document the
// service made is taken over by the bytes it holds, and the newer bytes go up as its next
// version: one document, never a second one of the same name.
TEST_F(SavedAgainAfterAnUnansweredCommitTest, NewFileGoesUpOverTheDocumentItMade)
{
    const std::string name = "new document.txt";
    ASSERT_NO_FATAL_FAILURE(killAfterAnUnansweredCommit(name, "a new file, closed just before the client died"));
    const std::string id = documentsNamed(name)[0]["id"];

    const std::string again = "saved again as soon as the drive was back, before the upload was tried again";
    ASSERT_NO_FATAL_FAILURE(restartAndSaveAgain(name, again));
    EXPECT_EQ(documentsNamed(name)[0]["id"], id) << "a second document of the same name";
    EXPECT_EQ(documentsNamed(name)[0]["version"], 2);
    EXPECT_EQ(state()["documents"].size(), 1u);
    EXPECT_EQ(read(collection() / name), again);
    expectNoConflict();
}

// The service committed a new file's upload unanswered, and the person moved or renamed the file
// (and saved it again) before the client died: the retry after the restart finds the document
// where that upload sent it, under the name it had then, takes it over, and moves and renames it
// as the person did. One document, at the last name and folder, with the last bytes.
TEST_F(SavedAgainAfterAnUnansweredCommitTest, NewFileMovedOrRenamedBeforeItsRetryStaysOneDocument)
{
    ASSERT_TRUE(fs::create_directory(collection() / "Sub"));
    ASSERT_TRUE(waitUntil([&] { return !folderNamed("Sub").is_null(); }, kEventDeadlineSeconds, 0.1)) << client.logTail();
    const std::string subID = folderNamed("Sub")["id"];
    const struct {
        const char* made;
        const char* becomes;  // below the collection
        bool savedAgain;
    } rows[] = {
        {"moved.txt", "Sub/moved.txt", false},
        {"renamed.txt", "now renamed.txt", false},
        {"both.txt", "Sub/both moved and renamed.txt", true},
    };
    std::size_t made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.becomes);
        const fs::path becomes = row.becomes;
        const std::string name = becomes.filename().string();
        client.server().control("POST", "hold-uploads", {{"hold", true}});
        const std::string committed = std::string(row.made) + ": sent, and committed unanswered";
        ASSERT_TRUE(writeInPlace(collection() / row.made, committed));
        ASSERT_TRUE(waitUntil([&] { return uploadsWaiting() >= 1; }, kEventDeadlineSeconds, 0.05)) << client.logTail();
        const std::size_t taken = analyses();
        std::error_code error;
        fs::rename(collection() / row.made, collection() / becomes, error);
        ASSERT_FALSE(error) << error.message();
        std::string last = committed;
        if (row.savedAgain) {
            last = std::string(row.becomes) + ": saved again before the client died";
            ASSERT_TRUE(writeInPlace(collection() / becomes, last));
        }
        ASSERT_TRUE(queueTakesChangesAfter(taken));
        client.kill();
        client.server().control("POST", "hold-uploads", {{"hold", false}});
        ASSERT_TRUE(becomesOneDocument(row.made, committed)) << "the service committed the held upload";
        const std::string id = documentsNamed(row.made)[0]["id"];
        ++made;

        client.launch(false);
        ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
        ASSERT_TRUE(becomesOneDocument(name, last, 60)) << state()["documents"].dump();
        const nlohmann::json folders =
            becomes.has_parent_path() ? nlohmann::json::array({subID}) : nlohmann::json::array();
        ASSERT_TRUE(waitUntil([&] { return documentsNamed(name)[0]["folders"] == folders; }, 60, 0.1))
            << state()["documents"].dump() << client.logTail(80);
        ASSERT_TRUE(waitUntil([&] { return archivedCommands() == 0; }, 60, 0.1)) << client.logTail();
        settle();
        const auto document = documentsNamed(name);
        ASSERT_EQ(document.size(), 1u);
        EXPECT_EQ(document[0]["id"], id) << "a second document";
        EXPECT_EQ(document[0]["folders"], folders);
        EXPECT_EQ(document[0].value("hash", ""), md5Hex(last));
        EXPECT_EQ(state()["documents"].size(), made) << state()["documents"].dump();
        EXPECT_EQ(read(collection() / becomes), last);
        EXPECT_FALSE(fs::exists(collection() / row.made)) << listing(collection());
    }
    EXPECT_EQ(occurrences(client.logTail(std::size_t(-1)), "is in conflict with version"), 0u) << client.logTail(80);
}

// The start after a kill lists the collection while the upload of the bytes the kill cut off is
// on its way: the service answers the listing before it commits the upload, and the answer
// arrives after the client recorded the new version. The drive keeps the saved bytes; the
// version they replaced is never taken back and fetched over them.
class ListedBeforeItsUploadWasRecordedTest : public EditsCutOffByAKillTest {
protected:
    // The requests for the collection's listing since `since`.
    std::size_t listingsSince(std::uint64_t since)
    {
        std::size_t count = 0;
        for (const auto& entry : client.server().journal(since))
            count += entry.value("path", "") == "/api/documents" ? 1 : 0;
        return count;
    }
    std::size_t listingsRead() const
    {
        return occurrences(client.logTail(std::size_t(-1)), "Finished data-provider: <DPDocuments");
    }
};

TEST_F(ListedBeforeItsUploadWasRecordedTest, KeepsTheNewVersionOnTheDrive)
{
    const std::string name = "document.txt";
    const std::string before = "the words the service holds";
    const std::string after = "rewritten, closed, and sent again after the restart";
    write(collection() / name, before);
    ASSERT_TRUE(becomesOneDocument(name, before));
    settle();
    const auto document = documentsNamed(name)[0];
    const int version = document["version"];

    client.server().control("POST", "hold-uploads", {{"hold", true}});
    ASSERT_TRUE(writeInPlace(collection() / name, after));
    ASSERT_TRUE(waitUntil([&] { return uploadsWaiting() >= 1; }, kEventDeadlineSeconds, 0.05)) << client.logTail();
    client.kill();
    client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});

    // The listing's answer is made as the request comes, and sent a while later.
    client.server().addFault({{"path", "/api/documents"}, {"chunk-delay-ms", 8000}, {"times", 1}});
    client.server().control("POST", "hold-uploads", {{"hold", true}});
    const std::uint64_t restart = journalEnd();
    const std::size_t readBefore = listingsRead();
    client.launch(false);
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return listingsSince(restart) >= 1 && uploadsWaiting() >= 1; }, 60, 0.05))
        << client.logTail();
    client.server().control("POST", "hold-uploads", {{"hold", false}});

    ASSERT_TRUE(becomesOneDocument(name, after, 60));
    ASSERT_TRUE(waitUntil([&] { return listingsRead() > readBefore; }, 60, 0.1)) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return archivedCommands() == 0; }, 60, 0.1)) << client.logTail();
    settle();
    EXPECT_EQ(documentsNamed(name)[0]["version"], version + 1);
    EXPECT_EQ(read(collection() / name), after);
    const std::string id = document["id"];
    EXPECT_TRUE(requestsSince(restart, "GET", "/api/document/" + id + ";version=" + std::to_string(version)).empty())
        << "the replaced version was fetched over the saved bytes";
}

// A mark whose token could not be written (a full disk) still says the bytes are unsent: the
// next start sends them, and the upload's success removes the mark instead of keeping it for ever.
class UnreadableMarkTest : public DriveChangesTest {};

TEST_F(UnreadableMarkTest, IsSentOnceAndThenRemoved)
{
    write(collection() / "marked.txt", "the words the service holds");
    ASSERT_TRUE(becomesOneDocument("marked.txt", "the words the service holds"));
    settle();
    const std::string id = documentsNamed("marked.txt")[0]["id"];
    ASSERT_TRUE(client.stop()) << client.logTail();
    const auto mark = client.home().appData() / "downloads" / id / ".unsent-content";
    write(mark, "");
    client.launch(false);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(mark); }, 60, 0.2)) << "the unreadable mark stays\n" << client.logTail();
    settle();
    EXPECT_EQ(documentsNamed("marked.txt")[0]["version"], 1) << "the bytes the service holds are not sent again";
    EXPECT_EQ(read(collection() / "marked.txt"), "the words the service holds");
}

// A file is deleted through the drive and the client is killed once the `unlink` has returned,
// before the drive's queue took the delete: a document on the service deleted alone (the delete
// waits to be gathered with others) or behind a save still waiting in the queue, or a file just
// made that never reached the service. After the restart the file stays gone (it is never shown
// again, so no save can go into it), its document leaves the service (or never reaches it), and
// the other file keeps its bytes.
enum class DeletedWith { NothingElse, ASaveWaiting };

struct DeleteRow {
    const char* name;
    bool onTheService;
    DeletedWith with;
};

class DeletesCutOffByAKillTest : public DriveChangesTest, public ::testing::WithParamInterface<DeleteRow> {};

TEST_P(DeletesCutOffByAKillTest, TheDeleteHoldsAfterTheRestart)
{
    const DeleteRow& row = GetParam();
    const std::string gone = "deleted.txt", goneContent = "the words the person deleted";
    const std::string kept = "kept.txt", keptContent = "the words the person keeps";
    write(collection() / kept, keptContent);
    if (row.onTheService) {
        write(collection() / gone, goneContent);
        ASSERT_TRUE(becomesOneDocument(gone, goneContent));
    }
    ASSERT_TRUE(becomesOneDocument(kept, keptContent));
    settle();
    const std::uint64_t start = journalEnd();
    const std::string keptSaved = "the words the person keeps, saved again just before the delete";
    if (row.with == DeletedWith::ASaveWaiting)
        write(collection() / kept, keptSaved);
    if (!row.onTheService)
        write(collection() / gone, goneContent);
    ASSERT_TRUE(fs::remove(collection() / gone));
    client.kill();
    ASSERT_EQ(documentsNamed(gone).size(), row.onTheService ? 1u : 0u) << "the delete reached the service before the kill";

    client.launch(false);
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(collection() / kept); }, kEventDeadlineSeconds, 0.05)) << client.logTail();
    EXPECT_FALSE(fs::exists(collection() / gone)) << "shown again after the restart\n" << listing(collection());
    ASSERT_TRUE(waitUntil([&] { return documentsNamed(gone).empty(); }, 60, 0.2))
        << "the delete was forgotten by the restart\n" << client.logTail();
    const std::string keptNow = row.with == DeletedWith::ASaveWaiting ? keptSaved : keptContent;
    EXPECT_TRUE(becomesOneDocument(kept, keptNow));
    settle();
    EXPECT_FALSE(fs::exists(collection() / gone)) << listing(collection());
    EXPECT_EQ(newDocumentsSince(start).count(gone), 0u) << "the deleted file went up";
    EXPECT_EQ(read(collection() / kept), keptNow);
}

// A folder of documents on the service deleted whole on the drive, the client killed before the
// delete reached the service: after the restart the folder does not come back (the person
// deleted it), or, if it does, it comes back whole; never a folder without its files.
using FolderDeleteCutOffByAKillTest = DriveChangesTest;

TEST_F(FolderDeleteCutOffByAKillTest, StaysGoneAfterTheRestartOrComesBackWhole)
{
    const fs::path folder = collection() / "Gone";
    const std::map<std::string, std::string> files = {{"one.txt", "the first file of the folder"},
                                                      {"two.txt", "the second file of the folder"}};
    ASSERT_TRUE(fs::create_directory(folder));
    for (const auto& [name, content] : files)
        write(folder / name, content);
    for (const auto& [name, content] : files)
        ASSERT_TRUE(becomesOneDocument(name, content));
    settle();
    ASSERT_TRUE(folderNamed("Gone").is_object());
    ASSERT_EQ(fs::remove_all(folder), files.size() + 1);
    client.kill();
    ASSERT_TRUE(folderNamed("Gone").is_object()) << "the delete reached the service before the kill";

    client.launch(false);
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(collection()); }, kEventDeadlineSeconds, 0.05)) << client.logTail();
    settle();
    settle();
    if (fs::exists(folder)) {
        for (const auto& [name, content] : files)
            EXPECT_EQ(read(folder / name), content) << "the folder came back without " << name << "\n" << listing(collection());
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return folderNamed("Gone").is_null(); }, 60, 0.2))
        << "the delete was forgotten by the restart\n" << client.logTail();
    for (const auto& [name, content] : files)
        EXPECT_TRUE(documentsNamed(name).empty()) << name << " is still live on the service";
    EXPECT_FALSE(fs::exists(folder)) << listing(collection());
}

// Files, folders and the collection are renamed or moved through the drive and the client is
// killed once the last `rename` has returned, before the drive's queue took the changes. After
// the restart each change holds: the service and the drive show the same tree, with the new names
// and places, the same collection, documents and folders (never a copy, never an old name brought
// back by the next listing) and the files' bytes unchanged. The changes of a row are made in its
// order.
struct RenameRow {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;  // from, to; below the tenant's folder
};

class RenameCutOffByAKillTest : public DriveChangesTest, public ::testing::WithParamInterface<RenameRow> {
protected:
    // Path below the tenant's folder to the digest of the file's bytes; empty for a folder.
    using Tree = std::map<std::string, std::string>;

    static Tree renamed(const Tree& tree, const std::string& from, const std::string& to)
    {
        Tree moved;
        for (const auto& [path, digest] : tree)
            if (path == from || path.starts_with(from + "/"))
                moved[to + path.substr(from.size())] = digest;
            else
                moved[path] = digest;
        return moved;
    }

    static std::string text(const Tree& tree)
    {
        std::string out;
        for (const auto& [path, digest] : tree)
            out += "  " + path + (digest.empty() ? "/" : "  " + digest) + "\n";
        return out;
    }

    fs::path tenantFolder() const { return collection().parent_path(); }

    Tree driveTree()
    {
        Tree tree;
        std::error_code error;
        for (fs::recursive_directory_iterator it(tenantFolder(), error), end; !error && it != end; it.increment(error)) {
            const std::string path = it->path().lexically_relative(tenantFolder()).string();
            // The drive may be catching up with its own listing: what cannot be read now shows
            // as such, and the caller looks again.
            std::error_code statError;
            const auto status = fs::status(it->path(), statError);
            if (fs::is_directory(status)) {
                tree[path] = "";
                continue;
            }
            try {
                tree[path] = fs::is_regular_file(status) ? md5Hex(read(it->path())) : "(" + statError.message() + ")";
            } catch (const std::exception& failure) {
                tree[path] = std::string("(") + failure.what() + ")";
            }
        }
        return tree;
    }

    // The service's tree of the tenant; a second item at one path shows as "<path> (again)".
    // `ids` gets the identifiers of its collections, folders and documents.
    Tree serviceTree(std::set<std::string>* ids = nullptr)
    {
        const auto records = state();
        std::map<std::string, std::string> collections;
        for (const auto& collection : records["collections"])
            collections[collection["id"]] = collection.value("name", "");
        std::map<std::string, nlohmann::json> folders;
        for (const auto& folder : records["folders"])
            folders[folder["id"]] = folder;
        auto pathOf = [&](std::string id) {
            std::string path;
            for (int depth = 0; folders.contains(id) && depth < 64; ++depth) {
                const std::string name = folders[id].value("name", "");
                path = path.empty() ? name : name + "/" + path;
                const std::string parent = folders[id].value("parent", "none");
                if (parent == "none")
                    return collections[folders[id].value("collection", "")] + "/" + path;
                id = parent;
            }
            return path;
        };
        Tree tree;
        auto add = [&](std::string path, const std::string& digest, const std::string& id) {
            while (tree.contains(path))
                path += " (again)";
            tree[path] = digest;
            if (ids)
                ids->insert(id);
        };
        for (const auto& [id, name] : collections)
            add(name, "", id);
        for (const auto& [id, folder] : folders)
            add(pathOf(id), "", id);
        for (const auto& document : records["documents"]) {
            if (document.value("trashed", false))
                continue;
            const auto& in = document.value("folders", nlohmann::json::array());
            const auto collectionsIn = document.value("collections", nlohmann::json::object()).value("visible", nlohmann::json::array());
            const std::string collectionIn = collectionsIn.empty() ? "" : collections[collectionsIn[0].get<std::string>()];
            const std::string folder = in.empty() ? collectionIn + "/" : pathOf(in[0].get<std::string>()) + "/";
            add(folder + document.value("filename", ""), document.value("hash", ""), document["id"]);
        }
        return tree;
    }
};

TEST_P(RenameCutOffByAKillTest, TheRenameHoldsAfterTheRestart)
{
    const RenameRow& row = GetParam();
    const std::map<std::string, std::string> files = {{"Work/named before.txt", "the words of a file the person renamed"},
                                                      {"Work/Old/inside.txt", "the words of a file in a folder"},
                                                      {"Work/Old/Sub/deep.txt", "the words of a file two folders down"}};
    ASSERT_TRUE(fs::create_directories(collection() / "Old" / "Sub"));
    ASSERT_TRUE(fs::create_directory(collection() / "Dest"));
    Tree initial = {{"Work", ""}, {"Work/Old", ""}, {"Work/Old/Sub", ""}, {"Work/Dest", ""}};
    for (const auto& [path, content] : files) {
        write(tenantFolder() / path, content);
        initial[path] = md5Hex(content);
    }
    ASSERT_TRUE(waitUntil([&] { return serviceTree() == initial; }, 60, 0.2)) << text(serviceTree()) << client.logTail();
    settle();
    std::set<std::string> ids;
    ASSERT_EQ(serviceTree(&ids), initial);

    Tree expected = initial;
    for (const auto& [from, to] : row.renames) {
        fs::rename(tenantFolder() / from, tenantFolder() / to);
        expected = renamed(expected, from, to);
    }
    client.kill();
    ASSERT_EQ(serviceTree(), initial) << "a change reached the service before the kill";

    client.launch(false);
    ASSERT_TRUE(client.waitForMount(60)) << client.logTail();
    std::error_code error;
    ASSERT_TRUE(waitUntil([&] { return client.running() && fs::is_directory(tenantFolder(), error); }, 60, 0.1))
        << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return serviceTree() == expected; }, 60, 0.2))
        << "a change was forgotten by the restart; the service holds\n" << text(serviceTree()) << "expected\n"
        << text(expected) << client.logTail();
    settle();
    std::set<std::string> idsAfter;
    EXPECT_EQ(serviceTree(&idsAfter), expected);
    EXPECT_EQ(idsAfter, ids) << "the same collection, documents and folders, renamed or moved";
    EXPECT_TRUE(waitUntil([&] { return driveTree() == expected; }, kEventDeadlineSeconds, 0.2))
        << "the drive shows\n" << text(driveTree()) << "expected\n" << text(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RenameCutOffByAKillTest,
    ::testing::Values(RenameRow{"File", {{"Work/named before.txt", "Work/named after.txt"}}},
                      RenameRow{"Folder", {{"Work/Old", "Work/New"}}},
                      RenameRow{"FolderMovedIntoAnother", {{"Work/Old", "Work/Dest/Old"}}},
                      RenameRow{"FolderMovedAndRenamed", {{"Work/Old", "Work/Dest/Moved"}}},
                      RenameRow{"FolderMovedToTheTop", {{"Work/Old/Sub", "Work/Sub"}}},
                      RenameRow{"FolderRenamedTwice", {{"Work/Old", "Work/Between"}, {"Work/Between", "Work/New"}}},
                      RenameRow{"FileRenamedThenItsFolder",
                                {{"Work/Old/inside.txt", "Work/Old/renamed.txt"}, {"Work/Old", "Work/New"}}},
                      RenameRow{"Collection", {{"Work", "Renamed Work"}}},
                      RenameRow{"CollectionThenAFolderInIt", {{"Work", "Renamed Work"}, {"Renamed Work/Old", "Renamed Work/New"}}}),
    [](const ::testing::TestParamInfo<RenameRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Rows, DeletesCutOffByAKillTest,
                         ::testing::Values(DeleteRow{"Alone", true, DeletedWith::NothingElse},
                                           DeleteRow{"BehindASaveStillInTheQueue", true, DeletedWith::ASaveWaiting},
                                           DeleteRow{"NewFileNeverSent", false, DeletedWith::NothingElse}),
                         [](const ::testing::TestParamInfo<DeleteRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Rows, EditsCutOffByAKillTest,
    ::testing::Values(KillRow{"OneDocumentBeforeTheQueueTookIt", 1, false, Killed::BeforeTheQueueTookIt},
                      KillRow{"TwoDocumentsAndANewFileBeforeTheQueueTookThem", 2, true, Killed::BeforeTheQueueTookIt},
                      KillRow{"WhileTheServiceHeldTheUpload", 1, false, Killed::WhileTheServiceHoldsTheUpload},
                      KillRow{"AfterTheServiceCommittedTheUploadUnanswered", 1, false, Killed::AfterAnUnansweredCommit}),
    [](const ::testing::TestParamInfo<KillRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
