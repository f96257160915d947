/*
 * Checks how names on the drive are chosen, and how drive paths, local content paths and request
 * paths are built. The fixture fills one collection with siblings that each block a certain name
 * and adds a newcomer without one, which is then asked for a unique name for many given texts.
 * Other tests shorten a long accented name, name a file for another container, name a second
 * tenant, and walk a file's ancestors. The last one covers where content lies and what an
 * identifier with slashes in it may lead to.
 */
#include "RecordsFixture.h"

#include "CoreLib/Persistence/DriveFilename.h"

namespace quorvia::test {
namespace {

// Both spell the same text in different bytes. The sibling f3 has the decomposed form, so a name
// given in the precomposed form must still clash with it.
const std::string kPrecomposed = "R\xC3\xA9sum\xC3\xA9.txt";   // é as one code point
const std::string kDecomposed = "Re\xCC\x81sume\xCC\x81.txt";  // e + combining acute

// Checks only how bytes group into characters, which is what a cut in the wrong place would break.
bool isValidUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 0x6, so two bytes. A stray continuation
        // byte such as 0x81 fits no pattern, gives 0 and is refused.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

class NamesFixture : public RecordsFixture {
public:
    void SetUp() override
    {
        // The base has to run first, since the records below need the store it sets up.
        RecordsFixture::SetUp();
        container = collection("coll", "Projects");
        file("f1", "report.pdf", container, "doc-9f3c1");
        file("f2", "notes.txt.quorvia", container, "doc-n0tes");
        file("f3", kDecomposed, container, "doc-r3sum");
        // The longest name that leaves room for ".quorvia" within 255 bytes: 247 + 1 + 7 = 255.
        file("f4", std::string(247, 'x'), container, "doc-l0ng1");
        // The new appearance whose name is chosen.
        newcomer = file("f9", "", container, "doc-abcde");
        dao->save();
    }
    std::shared_ptr<DBCollection> container;
    std::shared_ptr<DBFile> newcomer;
};

TEST_F(NamesFixture, UniqueFilenameAmongSiblings)
{
    const std::string longName = std::string(300, 'y') + ".pdf";
    const std::string longStem300 = std::string(300, 'x');
    struct Case {
        std::string given;
        std::string expected;
    };
    // On a clash, the last five characters of the document's identifier go before the extension:
    // doc-abcde turns report.pdf into "report (id abcde).pdf". That suffix is 11 bytes long, hence
    // the 11 taken off in the last row.
    const Case cases[] = {
        {"summary.pdf", "summary.pdf"},
        {"report.pdf", "report (id abcde).pdf"},
        {"Report.pdf", "Report.pdf"},                    // the drive tells case apart
        {"notes.txt", "notes (id abcde).txt"},           // a placeholder blocks its plain name
        {kPrecomposed, "Re\xCC\x81sume\xCC\x81 (id abcde).txt"},
        {"a/b.txt", "a:b.txt"},                          // never a second path component
        {"a:b.txt", "a:b.txt"},
        {"", "Untitled (id abcde)"},
        {".", "Untitled (id abcde)"},
        {"..", "Untitled (id abcde)"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {longName, std::string(DriveFilename::maxLength() - 4, 'y') + ".pdf"},
        // Cut to the same text as a sibling: the identifier suffix still tells them apart.
        {longStem300, std::string(DriveFilename::maxLength() - 11, 'x') + " (id abcde)"},
    };
    for (const auto& c : cases) {
        std::string name = newcomer->uniqueFilename(c.given);
        EXPECT_EQ(name, c.expected) << "for " << c.given.substr(0, 40);
        // Any chosen name may later get the placeholder extension, so a dot and "quorvia" must
        // still fit in 255 bytes.
        EXPECT_LE(name.size() + 1 + std::string("quorvia").size(), 255u);
        EXPECT_EQ(name.find('/'), std::string::npos);
    }
}

TEST_F(NamesFixture, ShorteningKeepsExtensionSuffixAndWholeCharacters)
{
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";  // two bytes each, decomposed to three
    // Decomposing comes first because it makes the text longer: 200 characters of three bytes are
    // 600 bytes before ".docx". The cut comes last, so it must take from the stem and spare the
    // identifier and the extension.
    std::string name = DriveFilename::shortened(DriveFilename::withIdentifier(DriveFilename::decomposed(accented + ".docx"), "doc-77777"));
    EXPECT_LE(name.size(), DriveFilename::maxLength());
    EXPECT_TRUE(name.ends_with(" (id 77777).docx")) << name;
    // Decomposed é is "e" + U+0301: a cut never leaves a partial sequence of bytes.
    EXPECT_TRUE(isValidUtf8(name)) << name;
}

TEST_F(NamesFixture, NameInAnotherContainerAndTenantFolderNames)
{
    auto other = collection("coll2", "Archive");
    file("g1", "report.pdf", other, "doc-99999");
    auto moved = dao->file().findByID("f1");
    // g1 already has report.pdf there, hence the identifier. The container is not synced, so the
    // name also gets the placeholder extension, which goes once it is.
    EXPECT_EQ(moved->uniqueFilenameInContainer(other), "report (id 9f3c1).pdf.quorvia");
    other->setDesiredSyncStatus(DesiredSyncStatusSynced);
    EXPECT_EQ(moved->uniqueFilenameInContainer(other), "report (id 9f3c1).pdf");

    auto second = general->tenant().insertNew();
    // Longer than five characters after the dash, which shows that only the last five, 1a2b3, are
    // used.
    second->setEntityID("tenant-99x1a2b3");
    EXPECT_EQ(second->uniqueFilename("Acme"), "Acme (id 1a2b3)");
    EXPECT_EQ(second->uniqueFilename("Acme/West"), "Acme:West");
    EXPECT_EQ(second->uniqueFilename(".."), "Untitled (id 1a2b3)");
}

TEST_F(NamesFixture, PathsOnTheDrive)
{
    auto sub = folder("sub", "2019", container);
    auto report = file("r", "report.pdf", sub, "doc-r");
    EXPECT_EQ(report->path(), "/Projects/2019/report.pdf");
    EXPECT_EQ(report->relativePath(), "/Acme/Projects/2019/report.pdf");
    EXPECT_EQ(report->fullPath(), mountPath() + "/Acme/Projects/2019/report.pdf");
    EXPECT_EQ(report->rootNode(), container);
    // The two ancestors are the folder and the collection; the path nodes count the file as well.
    EXPECT_EQ(report->ancestors().size(), 2u);
    EXPECT_EQ(report->pathNodes().size(), 3u);
    EXPECT_TRUE(report->hasAncestorIn({sub}));
    // One ancestor without a name leaves the file with no path at all, not a shortened one.
    sub->setFilename(std::nullopt);
    EXPECT_FALSE(report->path());
}

TEST_F(NamesFixture, LocalContentLocations)
{
    auto document = dao->document().findByID("doc-9f3c1");
    auto downloads = registry->context()->downloadDirectoryURL().value();
    document->setVersion(5);
    EXPECT_EQ(document->dataFileURL(), downloads / "doc-9f3c1" / "5" / "doc-9f3c1");
    // From here on the download asks for version 6, though the document itself is still at 5.
    document->setRemoteConflictVersion(6);
    EXPECT_EQ(document->conflictDataFileURL(), downloads / "doc-9f3c1" / "6" / "doc-9f3c1");
    EXPECT_TRUE(document->downloadVersionURL().ends_with("document/doc-9f3c1;version=6"));
    EXPECT_TRUE(document->isCurrentVersionDownloaded() == false);

    // Without a document the file's own identifier names the folder, and the version folder is 1.
    auto drafted = file("local-file-1", "draft.txt", container);
    EXPECT_EQ(drafted->dataFileURL(), downloads / "local-file-1" / "1" / "local-file-1");
    EXPECT_FALSE(drafted->serverID());
    EXPECT_FALSE(drafted->previewFileURL());

    // A server identifier that is no single path component never becomes a path.
    auto hostile = dao->document().insertNew();
    // Joined to the downloads directory as it is, this would climb two levels above it.
    hostile->setEntityID("../../escape");
    hostile->setVersion(1);
    EXPECT_FALSE(hostile->dataFileURL());
    EXPECT_FALSE(hostile->dataDirectoryURL());
    // Nor does it leave its one segment of a request path.
    EXPECT_TRUE(hostile->downloadVersionURL().ends_with("document/..%2F..%2Fescape;version=1"))
        << hostile->downloadVersionURL();
    EXPECT_TRUE(hostile->downloadPreviewURL().ends_with("document/..%2F..%2Fescape;preview=480x480;pages=1"));
}

}  // namespace
}  // namespace quorvia::test
