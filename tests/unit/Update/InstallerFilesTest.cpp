/*
 * Checks how an installer package gets its name, its file and its removal. A name taken from the
 * server is cut down to one path component, then a new file is created under it or under a
 * numbered variant, and the clean-up later finds those variants again by the stored name. The last
 * two steps work in temporary folders with symbolic links laid in the way, each pointing to a file
 * outside that must stay untouched.
 */
#include "CoreLib/Update/InstallerFiles.h"

#include "unit/Core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvia {
namespace {

namespace fs = std::filesystem;

// One header, the address after redirects and the link first asked for, with the name they must
// give together.
struct NameCase {
    const char* contentDisposition;
    const char* finalURL;
    const char* link;
    const char* expected;
};

TEST(InstallerFilesTest, TheServersNameBecomesOneSafeComponent)
{
    // The header is tried first, then the last segment of the final address, without its query and
    // with escapes decoded: quorvia%5F2.deb gives quorvia_2.deb. If neither leaves a usable name,
    // only the extension of the link survives, as in quorvia-update.tar.xz. A filename* value wins
    // over a plain filename.
    const NameCase cases[] = {
        {"attachment; filename=\"Quorvia-2.0.deb\"", "http://h/p/x.deb", "", "Quorvia-2.0.deb"},
        {"attachment; filename=\"../../x.deb\"", "", "", "x.deb"},
        {"attachment; filename=/etc/passwd", "", "", "passwd"},
        {"attachment; filename=\"..\\\\..\\\\win.deb\"", "", "", "win.deb"},
        {"attachment; filename*=UTF-8''Quorvia%202.0.tar.gz; filename=\"plain.deb\"", "", "", "Quorvia 2.0.tar.gz"},
        {"attachment; filename=\".hidden.deb\"", "", "", "hidden.deb"},
        {"attachment; filename=\"a\x01\x1f" "b.deb\"", "", "", "ab.deb"},
        {"attachment; filename=\"..\"", "http://h/updates/packages/quorvia_2.0_amd64.deb?x=1", "", "quorvia_2.0_amd64.deb"},
        {"", "http://h/updates/packages/quorvia%5F2.deb", "", "quorvia_2.deb"},
        {"", "http://h/dl/..", "http://h/p/pkg.tar.xz", "quorvia-update.tar.xz"},
        {"", "http://h/", "http://h/p/pkg.DEB", "quorvia-update.DEB"},
        {"inline", "http://h", "http://h/p/noextension", "quorvia-update"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(InstallerFiles::suggestedFilename(each.contentDisposition, each.finalURL, each.link), each.expected)
            << each.contentDisposition << " | " << each.finalURL;
    }
}

TEST(InstallerFilesTest, CompoundExtensionsStayWholeInNumberedNames)
{
    EXPECT_EQ(InstallerFiles::numberedName("Quorvia-2.0.deb", 2), "Quorvia-2.0 (2).deb");
    // Cutting at the last dot would give "quorvia-2.0.tar (3).gz", which no longer ends in the
    // compound extension.
    EXPECT_EQ(InstallerFiles::numberedName("quorvia-2.0.tar.gz", 3), "quorvia-2.0 (3).tar.gz");
    EXPECT_EQ(InstallerFiles::numberedName("quorvia-2.0.TAR.XZ", 2), "quorvia-2.0 (2).TAR.XZ");
    EXPECT_EQ(InstallerFiles::numberedName("package", 2), "package (2)");
}

TEST(InstallerFilesTest, RepeatedNamesGetCountersAndNothingIsFollowedOrReplaced)
{
    test::TemporaryFolder folder;
    test::TemporaryFolder outside;
    const auto victim = outside.path() / "victim";
    test::writeFile(victim, "keep");
    // A link already at the next free name must be neither followed nor replaced.
    fs::create_symlink(victim, folder.path() / "q (3).deb");

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        Error error;
        // Returns the path together with an open descriptor, which the caller has to close.
        auto created = InstallerFiles::createUnique(folder.path(), "q.deb", &error);
        ASSERT_TRUE(created) << error.message;
        ::close(created->second);
        struct stat status {};
        ASSERT_EQ(::lstat(created->first.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        names.push_back(created->first.filename().string());
    }
    // The third round finds q.deb and q (2).deb taken and the link at 3, so it moves on to 4.
    EXPECT_EQ(names, (std::vector<std::string>{"q.deb", "q (2).deb", "q (4).deb"}));
    EXPECT_EQ(test::readFile(victim), "keep");
    EXPECT_FALSE(InstallerFiles::sha512OfFile(folder.path() / "q (3).deb")) << "a link is never hashed";
}

TEST(InstallerFilesTest, CleanUpRemovesOnlyThisUpdatesPackages)
{
    test::TemporaryFolder folder;
    test::TemporaryFolder outside;
    // Bears a name the clean-up would match, so only its place outside the folder protects it.
    const auto victim = outside.path() / "Quorvia-2.0.deb";
    test::writeFile(victim, "keep");
    for (const char* name : {"Quorvia-2.0.deb", "Quorvia-2.0 (2).DEB", "Quorvia-2.0.tar.xz", "Quorvia-2.0 (3).Tar.Gz",
                             "Quorvia-2.0.zip", "Other-1.0.deb", "Quorvia-2.0", "download-abc123"})
        test::writeFile(folder.path() / name, "x");
    // A directory whose name fits the pattern; it must survive, since the clean-up takes files and
    // links.
    fs::create_directories(folder.path() / "Quorvia-2.0 (4).deb");
    fs::create_symlink(victim, folder.path() / "Quorvia-2.0 (5).deb");

    InstallerFiles::deleteTemporaryInstallers(folder.path(), "");  // an empty stem removes nothing
    EXPECT_TRUE(fs::exists(folder.path() / "Quorvia-2.0.deb"));

    InstallerFiles::deleteTemporaryInstallers(folder.path(), "Quorvia-2.0.deb");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.insert(entry.path().filename().string());
    // Numbered and differently cased variants of .deb, .tar.xz and .tar.gz are gone, although the
    // stored name ends in .deb: the stem is matched, not the extension. The bare stem without an
    // extension stays.
    EXPECT_EQ(left, (std::set<std::string>{"Quorvia-2.0.zip", "Other-1.0.deb", "Quorvia-2.0", "download-abc123",
                                           "Quorvia-2.0 (4).deb"}));
    EXPECT_EQ(test::readFile(victim), "keep") << "the link went, never what it points to";
}

}  // namespace
}  // namespace quorvia
