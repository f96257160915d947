/*
 * Reads, sets, lists and removes extended attributes on mounted files, and checks which values the
 * drive computes and which it keeps for clients. The helpers make their system calls off the main
 * thread and return the errno or the data. Preview downloads are not carried out by a real
 * service: a scripted one notes them in the recorder, where previewRequests counts them. A test
 * stores the image itself with writePreview, so it can compare the answers before and after the
 * image exists.
 */
#include "MirrorDriveFixture.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "Platform/PropertyList.h"

#include <sys/xattr.h>

namespace quorvia::test {
namespace {

// Drive files' extended attributes read and written through the mount as Linux tools do; the
// transfer service records the preview downloads that reads ask for.
class ExtendedAttributes : public MirrorDriveFixture {
protected:
    void SetUp() override
    {
        MirrorDriveFixture::SetUp();
        // Starts from the factories already installed and replaces one, so the other services stay
        // as the base set them up.
        auto factories = ServiceRegistry::shared().factories();
        // The lambda holds its own shared pointer to the same recorder, so requests made by any
        // instance it builds end up in one log.
        factories.fileTransferManager = [recorder = recorder] { return std::make_shared<ScriptedFileTransfer>(recorder); };
        ServiceRegistry::shared().setFactories(factories);
        // Only d1 gets a preview; b.pdf is used below as the document without one.
        tenantDao->document().findByID("d1")->setHasPreview(true);
        tenantDao->save();
        // The folders follow the content cache: identifier, "1", identifier. No file is created
        // here.
        previewFile = ServiceRegistry::shared().context()->previewsDirectoryURL().value_or("") / "d1" / "1" / "d1";
    }

    // On failure value stays empty, so an expected error is paired with an empty string.
    struct Answer {
        int error = 0;
        std::string value;
    };
    Answer get(const std::string& drivePath, const std::string& name)
    {
        return offMain([path = at(drivePath), name] {
            Answer answer;
            // Twice the 64 KiB that Linux allows for a value, so a buffer that is too short cannot
            // be the cause of an error here.
            char buffer[128 * 1024];
            ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
            // The value is taken by length and not as a C string, so zero bytes in it are kept.
            if (size < 0)
                answer.error = errno;
            else
                answer.value.assign(buffer, static_cast<size_t>(size));
            return answer;
        });
    }
    int set(const std::string& drivePath, const std::string& name, const std::string& value)
    {
        return offMain([path = at(drivePath), name, value] {
            // Flags of 0 create the attribute or replace an existing one.
            return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
        });
    }
    int remove(const std::string& drivePath, const std::string& name)
    {
        return offMain([path = at(drivePath), name] { return ::lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno; });
    }
    std::vector<std::string> names(const std::string& drivePath)
    {
        return offMain([path = at(drivePath)] {
            std::vector<std::string> found;
            char buffer[4096];
            ssize_t size = ::llistxattr(path.c_str(), buffer, sizeof buffer);
            // The kernel returns the names one after another, each ended by a zero byte:
            // "user.tag" takes 8 bytes and the next name starts 9 further on. If the call fails,
            // size is -1 and the loop does not run, so an error looks like an empty list.
            for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(buffer + at)) + 1)
                found.emplace_back(buffer + at);
            return found;
        });
    }
    int previewRequests(const std::string& documentID) const
    {
        auto events = recorder->events();
        // Compares whole events, so a count for "d1" does not include one for "d10".
        return static_cast<int>(std::count(events.begin(), events.end(), "fileTransfer.downloadPreviewFor " + documentID));
    }
    void writePreview(const std::string& bytes)
    {
        std::filesystem::create_directories(previewFile.parent_path());
        // Replaces earlier content. The temporary stream closes at the end of the statement, so
        // the bytes can be read once the helper returns.
        std::ofstream(previewFile, std::ios::binary) << bytes;
    }

    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::filesystem::path previewFile;
};

TEST_F(ExtendedAttributes, ComputedAttributesAnswerBareAndInTheUserNamespace)
{
    // Gives the table a file that has been created but has no document yet.
    ASSERT_EQ(shell("touch " + at("/Acme/Projects/Specs/new.txt")).status, 0);
    struct Case {
        const char* path;
        const char* name;
        int error;
        std::string value;
    };
    // Each row names a path, an attribute and the expected answer. The first two ask for the same
    // value without and with the "user." prefix.
    const Case cases[] = {
        {"/Acme/Projects/Specs/a.txt", "documentID", 0, "d1"},
        {"/Acme/Projects/Specs/a.txt", "user.documentID", 0, "d1"},
        {"/Acme/Projects/Specs/b.pdf", "user.documentID", 0, "d2"},
        {"/Acme/Projects/Specs/a.txt", "user.previewPath", 0, previewFile.string()},
        {"/Acme/Projects/Specs/b.pdf", "user.previewPath", ENODATA, ""},  // no preview on the server
        {"/Acme/Projects/Specs", "user.documentID", ENODATA, ""},         // a folder
        {"/Acme/Projects/Specs/new.txt", "user.documentID", ENODATA, ""}, // not uploaded yet
        {"/Acme/Projects/Specs/a.txt", "user.com.apple.LaunchServices.OpenWith", ENODATA, ""},  // no placeholder
        {"/Acme/Projects/Specs/a.txt", "user.unknown", ENODATA, ""},
    };
    for (const auto& c : cases) {
        auto answer = get(c.path, c.name);
        EXPECT_EQ(answer.error, c.error) << c.path << " " << c.name;
        EXPECT_EQ(answer.value, c.value) << c.path << " " << c.name;
    }
    // The form a user types.
    auto dumped = shell("getfattr --absolute-names --only-values -n user.documentID " + at("/Acme/Projects/Specs/a.txt"));
    EXPECT_EQ(dumped.status, 0) << dumped.output;
    // --only-values prints the bare value without a newline, so the output can be compared
    // exactly.
    EXPECT_EQ(dumped.output, "d1");
}

TEST_F(ExtendedAttributes, PreviewReadsAskForOneDownloadAndAnswerTheImageOnceStored)
{
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "user.previewData").error, ENODATA);
    // The read that found no image is what asked for the download. The count is taken here, before
    // any other attribute is read.
    EXPECT_EQ(previewRequests("d1"), 1);
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "user.previewPath").value, previewFile.string());
    EXPECT_FALSE(std::filesystem::exists(previewFile)) << "the path is answered before the file exists";

    // The first byte is not text, which shows that the image's bytes come through unchanged.
    writePreview("\x89PNG image");
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "user.previewData").value, "\x89PNG image");
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "previewData").value, "\x89PNG image");
    EXPECT_EQ(previewRequests("b.pdf"), 0);

    // Larger values cannot cross the interface: readers use the file that previewPath names.
    writePreview(std::string(64 * 1024 + 1, 'x'));
    // The file now holds 65537 bytes, one more than the 65536 Linux allows for an attribute value.
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "user.previewData").error, E2BIG);
}

TEST_F(ExtendedAttributes, ClientAttributesAreKeptButNeverReplaceComputedOnes)
{
    const std::string file = "/Acme/Projects/Specs/a.txt";
    EXPECT_EQ(set(file, "user.tag", "red"), 0);
    // The write is accepted without an error, yet the read below still gives "d1": the computed
    // value wins when the attribute is read.
    EXPECT_EQ(set(file, "user.documentID", "forged"), 0);
    EXPECT_EQ(set(file, "user.com.apple.LaunchServices.OpenWith", "chosen"), 0);
    EXPECT_EQ(get(file, "user.tag").value, "red");
    EXPECT_EQ(get(file, "user.documentID").value, "d1");
    // The open-with name of a path without the cloud extension is the client's.
    EXPECT_EQ(get(file, "user.com.apple.LaunchServices.OpenWith").value, "chosen");

    auto listed = names(file);
    // The order in which names are listed is not part of the check.
    std::sort(listed.begin(), listed.end());
    // user.documentID is listed here only because a client set it above.
    EXPECT_EQ(listed, (std::vector<std::string>{"user.com.apple.LaunchServices.OpenWith", "user.documentID", "user.tag"}));
    EXPECT_EQ(names("/Acme/Projects/notes.md"), std::vector<std::string>{}) << "computed names are never listed";

    EXPECT_EQ(remove(file, "user.tag"), 0);
    EXPECT_EQ(get(file, "user.tag").error, ENODATA);
    // Removing an attribute that was never set counts as success, while reading one gives ENODATA.
    EXPECT_EQ(remove(file, "user.never-set"), 0);

    // A copy elsewhere carries only what clients set.
    EXPECT_EQ(set("/Acme/Projects/notes.md", "user.tag", "blue"), 0);
    auto copied = root + "/copy.md";
    // cp copies the attributes that the source lists, so a computed name that is not listed does
    // not reach the copy. getfattr then dumps what arrived, in the same output.
    auto copy = shell("cp --preserve=xattr " + at("/Acme/Projects/notes.md") + " " + copied +
                      " ; getfattr -d --absolute-names " + copied);
    EXPECT_NE(copy.output.find("user.tag=\"blue\""), std::string::npos) << copy.output;
    EXPECT_EQ(copy.output.find("documentID"), std::string::npos) << copy.output;

    // Resets of its folder or of the whole path index keep them; a reset of the path itself drops them.
    vfs->resetIndexForPrefix("/Acme/Projects/Specs");
    vfs->resetPathIndex();
    // The open-with name suits this check because nothing is computed for a.txt under it;
    // user.documentID would answer "d1" even after its stored value was dropped.
    EXPECT_EQ(get(file, "user.com.apple.LaunchServices.OpenWith").value, "chosen");
    vfs->pathHelper().resetIndexForPath(file);
    EXPECT_EQ(get(file, "user.com.apple.LaunchServices.OpenWith").error, ENODATA);
}

TEST_F(ExtendedAttributes, AFileMovedOntoAFormerPathGetsNothingLeftBehindThere)
{
    // A rename in place leaves what clients set under the old path.
    ASSERT_EQ(set("/Acme/Projects/Specs/a.txt", "user.tag", "red"), 0);
    // Frees the name a.txt, so the next move creates an entry there and does not replace a file.
    auto renamed = shell("mv " + at("/Acme/Projects/Specs/a.txt") + " " + at("/Acme/Projects/Specs/a2.txt"));
    ASSERT_EQ(renamed.status, 0) << renamed.output;
    auto moved = shell("mv " + at("/Acme/Projects/notes.md") + " " + at("/Acme/Projects/Specs/a.txt"));
    ASSERT_EQ(moved.status, 0) << moved.output;
    // Were the old value kept by path alone, notes.md would now show the "red" that was set for
    // another file.
    EXPECT_EQ(get("/Acme/Projects/Specs/a.txt", "user.tag").error, ENODATA);
}

TEST_F(ExtendedAttributes, PlaceholdersCarryTheOpenWithPropertyList)
{
    addDocument("d4", "c.pdf.quorvia", tenantDao->folder().findByID("f1"), std::nullopt, 10);
    tenantDao->save();
    // No client has set this attribute here, so the answer is computed by the drive, from the
    // extension that a.txt lacks.
    auto answer = get("/Acme/Projects/Specs/c.pdf.quorvia", "user.com.apple.LaunchServices.OpenWith");
    ASSERT_EQ(answer.error, 0);
    auto parsed = parsePropertyList(answer.value);
    // Stops the test before std::get, which throws if the parsed value is not a dictionary.
    ASSERT_TRUE(parsed && std::holds_alternative<PlistDictionary>(*parsed));
    const auto& entries = std::get<PlistDictionary>(*parsed);
    EXPECT_EQ(std::get<std::string>(*entries.find("bundleidentifier")), kAppID);
    EXPECT_EQ(std::get<int64_t>(*entries.find("version")), 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.value.rfind("bplist00", 0), 0u) << "a binary property list";
}

}  // namespace
}  // namespace quorvia::test
