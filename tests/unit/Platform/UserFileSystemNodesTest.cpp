#include "Platform/UserFileSystemNodes.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

constexpr auto kRoot = UserFileSystemNodes::kRoot;

TEST(UserFileSystemNodes, ANodeKeepsItsNumberAndFollowsRenamesOfItselfAndItsFolders)
{
    UserFileSystemNodes nodes;
    const auto folder = nodes.remember(kRoot, "folder", true);
    const auto file = nodes.remember(folder, "file.txt", false);
    EXPECT_EQ(nodes.remember(folder, "file.txt", false), file) << "a name looked up again keeps its node";
    EXPECT_EQ(nodes.pathOf(kRoot), "/");
    EXPECT_EQ(nodes.pathOf(file), "/folder/file.txt");
    EXPECT_EQ(nodes.pathIn(folder, "other"), "/folder/other");
    EXPECT_EQ(nodes.nodeAt("/folder/file.txt"), file);
    EXPECT_EQ(nodes.child(folder, "file.txt"), file);

    nodes.renamed(kRoot, "folder", kRoot, "renamed");
    EXPECT_EQ(nodes.pathOf(file), "/renamed/file.txt");
    EXPECT_EQ(nodes.nodeAt("/folder/file.txt"), std::nullopt);
    nodes.renamed(folder, "file.txt", kRoot, "up.txt");
    EXPECT_EQ(nodes.pathOf(file), "/up.txt");
}

// A removed name, or one a rename replaced, leaves its node without a path until the kernel
// forgets it; a new item under that name gets a new number.
TEST(UserFileSystemNodes, ANodeWhoseNameWentHasNoPathAndItsNameIsFreeForAnother)
{
    UserFileSystemNodes nodes;
    const auto removed = nodes.remember(kRoot, "a.txt", false);
    nodes.removed(kRoot, "a.txt");
    EXPECT_EQ(nodes.pathOf(removed), std::nullopt);
    const auto again = nodes.remember(kRoot, "a.txt", false);
    EXPECT_NE(again, removed);
    EXPECT_EQ(nodes.pathOf(again), "/a.txt");

    const auto source = nodes.remember(kRoot, "b.txt", false);
    nodes.renamed(kRoot, "b.txt", kRoot, "a.txt");
    EXPECT_EQ(nodes.pathOf(again), std::nullopt) << "the replaced file lost its name";
    EXPECT_EQ(nodes.pathOf(source), "/a.txt");
    EXPECT_EQ(nodes.pathIn(removed, "child"), std::nullopt);
}

TEST(UserFileSystemNodes, ANodeGoesOnlyWhenTheKernelHasForgottenEveryReference)
{
    UserFileSystemNodes nodes;
    const auto file = nodes.remember(kRoot, "a.txt", false);
    nodes.remember(kRoot, "a.txt", false);
    const std::size_t withIt = nodes.size();
    nodes.forget(file, 1);
    EXPECT_EQ(nodes.pathOf(file), "/a.txt");
    nodes.forget(file, 1);
    EXPECT_EQ(nodes.size(), withIt - 1);
    EXPECT_EQ(nodes.pathOf(file), std::nullopt);
    EXPECT_NE(nodes.remember(kRoot, "a.txt", false), file) << "numbers are never given twice";
    nodes.forget(kRoot, 100);
    EXPECT_EQ(nodes.pathOf(kRoot), "/") << "the root is never forgotten";
}

// A name that turned from a file into a folder is another item to the kernel.
TEST(UserFileSystemNodes, ANameOfAnotherKindGetsANewNode)
{
    UserFileSystemNodes nodes;
    const auto file = nodes.remember(kRoot, "name", false);
    const auto folder = nodes.remember(kRoot, "name", true);
    EXPECT_NE(folder, file);
    EXPECT_EQ(nodes.pathOf(file), std::nullopt);
    EXPECT_EQ(nodes.pathOf(folder), "/name");
}

// The kernel keeps a file's pages across opens only while its size and date stay those of the
// open before.
TEST(UserFileSystemNodes, PagesAreKeptOnlyWhileSizeAndDateStay)
{
    UserFileSystemNodes nodes;
    const auto file = nodes.remember(kRoot, "a.txt", false);
    struct stat status {};
    status.st_size = 5;
    nodes.answered(file, status);
    EXPECT_FALSE(nodes.contentUnchangedSinceLastOpen(file)) << "the first open has no pages to keep";
    nodes.answered(file, status);
    EXPECT_TRUE(nodes.contentUnchangedSinceLastOpen(file));
    status.st_size = 6;
    nodes.answered(file, status);
    EXPECT_FALSE(nodes.contentUnchangedSinceLastOpen(file));
    EXPECT_EQ(nodes.lastStatus(file)->st_size, 6);
}

}  // namespace
}  // namespace quorvia
