/*
 * Pins down the string rules that decide how drive paths are split, which names are left out of
 * uploads and what counts as a usable name or address. Most tests run a table of inputs through
 * one pure function and print the input on failure, so a new edge case is one more row. The path
 * object is checked against the string helpers themselves instead of fixed answers, so the two
 * must be changed together. The ignore rules for uploads cover the same atomic-write names as the
 * path helper.
 */
#include "CoreLib/Base/DrivePath.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/StringUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvia {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(PathUtilTest, NormalizedSystemPathIsRelativeToTheMountFolderOnly)
{
    // The mount has three components, and they are compared whole.
    // "/home/a/Quorvia/Tenant/Doc.pdf" keeps its last two as "/Tenant/Doc.pdf", while "QuorviaX"
    // fails although its text begins with the mount's.
    const string mount = "/home/a/Quorvia";
    struct Case {
        const char* path;
        optional<string> expected;
    } cases[] = {
        {"/home/a/Quorvia/Tenant/Doc.pdf", "/Tenant/Doc.pdf"},
        {"/home/a/Quorvia", "/"},
        {"/home/a/Quorvia/", "/"},
        {"/home/a", nullopt},                   // fewer components
        {"/home/b/Quorvia/Tenant", nullopt},    // as deep, but elsewhere
        {"/home/a/QuorviaX/Tenant", nullopt},   // a sibling sharing the prefix text
        {"home/a/Quorvia/Tenant", nullopt},     // relative
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathUtil::normalizedSystemPath(c.path, mount), c.expected) << c.path;
    // A mount at the root has no components to strip, so the path comes back whole.
    EXPECT_EQ(PathUtil::normalizedSystemPath("/Tenant", "/"), "/Tenant");
}

TEST(PathUtilTest, FirstComponentAndTheRestBelowIt)
{
    // The rest tells two cases apart: "/Tenant" leaves "/" because one component was removed,
    // whereas "/" and "" had none to remove and give nullopt.
    struct Case {
        const char* path;
        optional<string> first;
        optional<string> rest;
    } cases[] = {
        {"/Tenant/Folder/Doc.pdf", "Tenant", "/Folder/Doc.pdf"},
        {"/Tenant/Folder", "Tenant", "/Folder"},
        {"/Tenant", "Tenant", "/"},
        {"/", nullopt, nullopt},
        {"", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathUtil::firstPathComponent(c.path), c.first) << c.path;
        EXPECT_EQ(PathUtil::stringByDeletingFirstPathComponent(c.path), c.rest) << c.path;
    }
}

// The drive's handlers read a path's parts from one split; each part must be what the string
// helpers answer for the same path, odd slashes included.
TEST(DrivePathTest, PartsAreThoseOfTheStringHelpers)
{
    for (const char* text : {"/Tenant/Coll/Folder/Doc.pdf", "/Tenant/Coll", "/Tenant", "/", "", "/Tenant//Coll/",
                             "//Tenant/Coll/a", "Tenant/Coll/a", "Tenant", "/T/C/.fuse_hidden0001"}) {
        const DrivePath path(text);
        const auto components = PathUtil::pathComponents(text);
        // This has to stop the test on a mismatch, since the loop below uses the helper's count to
        // index into the path's own parts.
        ASSERT_EQ(path.componentCount(), components.size()) << text;
        for (std::size_t i = 0; i < components.size(); ++i)
            EXPECT_EQ(path.component(i), components[i]) << text << " #" << i;
        EXPECT_EQ(path.lastComponent(), PathUtil::lastPathComponent(text)) << text;
        EXPECT_EQ(path.parentPath(), PathUtil::stringByDeletingLastPathComponent(text)) << text;
        EXPECT_EQ(DrivePath(path).parentPath(), path.parentPath()) << "a copy splits its own text";
    }
}

TEST(PathUtilTest, CloudExtensionIsAddedAndRemovedOnlyWhereItBelongs)
{
    const string ext = "quorvia";
    EXPECT_EQ(PathUtil::stringByAppendingCloudExtension("Report.pdf", ext), "Report.pdf.quorvia");
    // Appending twice changes nothing: a name that already carries the extension is returned as it
    // is.
    EXPECT_EQ(PathUtil::stringByAppendingCloudExtension("Report.pdf.quorvia", ext), "Report.pdf.quorvia");
    EXPECT_EQ(PathUtil::stringByDeletingCloudExtension("/T/Report.pdf.quorvia", ext), "/T/Report.pdf");
    EXPECT_EQ(PathUtil::stringByDeletingCloudExtension("Report.pdf", ext), "Report.pdf");
    // The extension is compared with its case, so a user's own "Report.QUORVIA" is not taken for a
    // placeholder name and keeps its ending.
    EXPECT_FALSE(PathUtil::hasCloudExtension("Report.pdf.QUORVIA", ext));
    EXPECT_EQ(PathUtil::stringByDeletingCloudExtension("Report.QUORVIA", ext), "Report.QUORVIA");
    EXPECT_TRUE(PathUtil::isNewID("new_123"));
    // The marker counts only at the start of the ID, not further inside it.
    EXPECT_FALSE(PathUtil::isNewID("abc_new_"));
}

TEST(PathUtilTest, AtomicWritePattern)
{
    // The extension "sb-a1b2c3d4-e5f6g7" has 3 + 8 + 1 + 6 = 18 characters. Dropping the last one
    // leaves 17 and no match. One matching component anywhere in the path is enough, so files
    // inside such a folder match too.
    struct Case {
        const char* path;
        bool expected;
    } cases[] = {
        {"Budget.xlsx.sb-a1b2c3d4-e5f6g7", true},
        {"/T/Budget.xlsx.sb-a1b2c3d4-e5f6g7/Budget.xlsx", true},  // inside such a folder
        {"/T/Doc.docx", false},
        {"sb-a1b2c3d4-e5f6g7", false},                            // one component, no extension
        {"Budget.sb-a1b2c3d4-e5f6g", false},                      // 17 characters
        {"/T/x.sb-a1b2c3d4-e5f6g7/y.sb-a1b2", true},              // the 18 may be the other one
    };
    for (const auto& c : cases)
        EXPECT_EQ(PathUtil::hasAtomicWritePattern(c.path), c.expected) << c.path;
}

TEST(PathUtilTest, SafePathComponents)
{
    for (const char* good : {"abc", "0f3a-11", "name with space", ".hidden"})
        EXPECT_TRUE(PathUtil::isSafePathComponent(good)) << good;
    // The explicit length 3 keeps the embedded null byte. Built from a plain literal, the string
    // would end there and become "a", which is a valid component.
    for (string bad : {string(""), string("."), string(".."), string("a/b"), string("/"), string("a\0b", 3)})
        EXPECT_FALSE(PathUtil::isSafePathComponent(bad)) << bad;
}

TEST(IgnoredFilesTest, FilesNeverUploaded)
{
    // Most rows are decided by the last component alone, but the Budget.xlsx row is ignored
    // because of the folder above it.
    for (const char* ignored : {".DS_Store", "._Report.pdf", "Report.pdf~", "data.tmp", ".fuse_hidden0001",
                                "movie.crdownload", ".dat.nosync0a1b", "/T/F/.DS_Store",
                                "/T/Budget.xlsx.sb-a1b2c3d4-e5f6g7/Budget.xlsx", "#notes.txt#", ".#notes.txt",
                                "notes.txt.kate-swp", ".notes.txt.swp", ".notes.txt.swx", ".~lock.Report.odt#"})
        EXPECT_TRUE(IgnoredFiles::shouldIgnoreForUpload(ignored)) << ignored;
    // These rows mark where the patterns end: "data.TMP" differs in case, the tilde in "~dir"
    // belongs to a folder, and a "#" alone or in mid-name does not wrap a name as "#notes.txt#"
    // does.
    for (const char* kept : {"Report.pdf", "data.TMP", "/T/~dir/Report.pdf", "/T/F/Report.pdf", "#", "issue#12.txt",
                             "notes.swo", ".goutputstream-AB12CD", "sedAb12Cd", ".notes.txt.Ab12Cd"})
        EXPECT_FALSE(IgnoredFiles::shouldIgnoreForUpload(kept)) << kept;
}

TEST(IgnoredFilesTest, FoldersNeverUploaded)
{
    EXPECT_TRUE(IgnoredFiles::shouldIgnoreFolderUploadForName("Budget.xlsx.sb-a1b2c3d4-e5f6g7"));
    EXPECT_TRUE(IgnoredFiles::shouldIgnoreFolderUploadForName("x.AU.y"));
    EXPECT_TRUE(IgnoredFiles::shouldIgnoreFolderUploadForName("(A Document Being Saved By AUHelperService)"));
    // Without a name in front, the same text is no extension, so the folder is uploaded.
    EXPECT_FALSE(IgnoredFiles::shouldIgnoreFolderUploadForName("sb-a1b2c3d4-e5f6g7"));
    EXPECT_FALSE(IgnoredFiles::shouldIgnoreFolderUploadForName("Projects"));
}

TEST(StringUtilTest, FolderNames)
{
    EXPECT_EQ(StringUtil::validFolderName("a<b>c"), "a_b_c");
    // Each forbidden character becomes its own underscore and runs are not merged, so the length
    // stays the same: the nine characters in the next check give nine underscores.
    EXPECT_EQ(StringUtil::validFolderName("a??b"), "a__b");
    EXPECT_EQ(StringUtil::validFolderName("<>:\"/\\|?*"), "_________");
    EXPECT_TRUE(StringUtil::isValidFolderName("Projects 2020"));
    // " .. " is refused like "..", so blanks around a name do not hide a reserved one.
    for (const char* bad : {"   ", "", "a/b", "what?", ".", "..", " .. ", "a*"})
        EXPECT_FALSE(StringUtil::isValidFolderName(bad)) << bad;
}

TEST(StringUtilTest, EmailAddresses)
{
    // A domain needs no dot, and a bracketed address needs all four numbers: "[1.2.3]" is refused
    // below.
    for (const char* good : {"first.last@example.com", "a@b", "user@[192.168.0.1]", "ü@exämple.de"})
        EXPECT_TRUE(StringUtil::emailValid(good)) << good;
    for (const char* bad : {"a..b@example.com", ".a@example.com", "a@", "a b@example.com", "example.com",
                            " a@example.com", "a@b..c", "a@[1.2.3]", "a\"b@example.com"})
        EXPECT_FALSE(StringUtil::emailValid(bad)) << bad;
}

TEST(StringUtilTest, NormalizeMakesServerNamesDriveNames)
{
    // A slash would split the name into two path components on the drive, so it becomes a colon.
    EXPECT_EQ(StringUtil::normalize("Q1/Q2 report"), "Q1:Q2 report");
    EXPECT_EQ(StringUtil::normalize("\xC3\xA9"), "e\xCC\x81");   // é → e + combining acute
    // Only compatibility decomposition takes this ligature apart; canonical decomposition would
    // handle the é above but leave "ﬁ" as it is.
    EXPECT_EQ(StringUtil::normalize("\xEF\xAC\x81le"), "file");  // the fi ligature decomposes
}

TEST(StringUtilTest, TrimmingAndEmptiness)
{
    EXPECT_EQ(StringUtil::trimmed("  a b \n\t"), "a b");
    // The literals are split because "a" is a hex digit: written together, it would be read as
    // part of the \xA0 escape.
    EXPECT_EQ(StringUtil::trimmed("\xC2\xA0" "a" "\xE2\x80\xA8"), "a");  // no-break space, line separator
    EXPECT_EQ(StringUtil::trimmed(std::optional<string>()), "");
    EXPECT_EQ(StringUtil::trimmed(" \n "), "");
    EXPECT_TRUE(StringUtil::isTrimmedStringEmptyOrNil(string(" \n")));
    EXPECT_TRUE(StringUtil::isTrimmedStringEmptyOrNil(nullopt));
    EXPECT_FALSE(StringUtil::isTrimmedStringEmptyOrNil(string(" x ")));
    // The cast gives the null a C string type, so this covers a null pointer as distinct from an
    // absent optional.
    EXPECT_TRUE(StringUtil::isStringEmptyOrNil(static_cast<const char*>(nullptr)));
    // This check does not trim, so a single blank counts as content here but as empty in the
    // trimmed variant above.
    EXPECT_FALSE(StringUtil::isStringEmptyOrNil(string(" ")));
}

TEST(StringUtilTest, RandomStringsUseTheAlphabet)
{
    EXPECT_EQ(StringUtil::random(0), "");
    std::set<string> seen;
    for (int i = 0; i < 50; ++i) {
        string value = StringUtil::random(10);
        ASSERT_EQ(value.size(), 10u);
        EXPECT_EQ(value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), string::npos);
        seen.insert(value);
    }
    // With 36 symbols and 10 places there are about 3.7e15 values, so a repeat among 50 even draws
    // is practically impossible and points to a broken generator.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace quorvia
