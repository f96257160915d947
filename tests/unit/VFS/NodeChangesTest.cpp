/*
 * Runs NodeChanges::moveItem on real files in a temporary folder and checks its result, the error
 * it reports and the bytes left behind.
 */
#include "CoreLib/VFS/PathHandlers/Util/NodeChanges.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace quorvia {
namespace {

std::string read(const std::filesystem::path& path)
{
    std::ifstream stream(path);
    return std::string((std::istreambuf_iterator<char>(stream)), {});
}

TEST(NodeChangesTest, MovesOfLocalDataNeverReplaceAnything)
{
    char folderTemplate[] = "/tmp/quorvia-node-changes-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    std::filesystem::path root = folderTemplate;
    std::ofstream(root / "source") << "new";
    std::ofstream(root / "target") << "old";

    struct Case {
        std::filesystem::path from;
        std::filesystem::path to;
        bool moved;
        int error;
    };
    // The cases share their files, so order matters: the refused move must leave source in place
    // for the later ones, and the move to free comes last because it takes source away. Moving a
    // file onto itself counts as moved, with error 0, although the target exists.
    for (const Case& c : {Case{root / "source", root / "target", false, EEXIST},
                          Case{root / "missing", root / "elsewhere", false, ENOENT},
                          Case{root / "source", root / "source", true, 0},
                          Case{root / "source", root / "free", true, 0}}) {
        std::error_code error;
        EXPECT_EQ(NodeChanges::moveItem(c.from, c.to, error), c.moved) << c.to;
        EXPECT_EQ(error.value(), c.error) << c.to;
    }
    EXPECT_EQ(read(root / "target"), "old");
    EXPECT_EQ(read(root / "free"), "new");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvia
