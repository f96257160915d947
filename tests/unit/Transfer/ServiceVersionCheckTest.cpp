/*
 * Judges a table of service states in one pass, each row setting the version the service holds now
 * against the base the local bytes were built on. The rows expect digests to decide where both
 * sides have one, so version 4 with the base digest still goes. Without a base digest the numbers
 * decide: 4 over base 3 conflicts, while 3 or 2 over base 3 is sent.
 */
#include "CoreLib/FileTransferManager/ServiceVersionCheck.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

using Verdict = ServiceVersionCheck::Verdict;

// What the service holds when a new version of a file is about to go, against the version and
// digest the local bytes build on: only other content holds the upload back.
TEST(ServiceVersionCheckTest, OnlyOtherContentSinceTheBaseIsAConflict)
{
    struct Row {
        const char* name;
        ServiceVersionCheck::Current current;
        // The third member of the base holds digests the client has sent without hearing an
        // answer. A service digest found there is its own work, not a conflict.
        ServiceVersionCheck::Base base;
        Verdict verdict;
    };
    // Equals the service digest in one row, which turns a newer version into AlreadyThere.
    const std::string local = "local-md5";
    const std::vector<Row> rows = {
        {"nothing came in", {3, "base-md5", "a.txt"}, {3, "base-md5", {}}, Verdict::Send},
        {"a colleague's rename", {4, "base-md5", "b.txt"}, {3, "base-md5", {}}, Verdict::Send},
        {"a colleague's content", {4, "other-md5", "a.txt"}, {3, "base-md5", {}}, Verdict::Conflict},
        {"content, then a rename", {5, "other-md5", "b.txt"}, {3, "base-md5", {}}, Verdict::Conflict},
        {"the client's own commit whose answer was lost", {4, "local-md5", "a.txt"}, {3, "base-md5", {}}, Verdict::AlreadyThere},
        {"no digest kept, same version", {3, "x-md5", "a.txt"}, {3, std::nullopt, {}}, Verdict::Send},
        {"no digest kept, a newer version", {4, "x-md5", "a.txt"}, {3, std::nullopt, {}}, Verdict::Conflict},
        {"a version deleted on the service", {2, "older-md5", "a.txt"}, {3, std::nullopt, {}}, Verdict::Send},
        {"the service names no digest", {4, "", "a.txt"}, {3, "base-md5", {}}, Verdict::Conflict},
        {"the client's own earlier save, answer not heard yet", {4, "sent-md5", "a.txt"}, {3, "base-md5", {"sent-md5"}},
         Verdict::Send},
        {"own earlier save, then a colleague's content", {5, "other-md5", "a.txt"}, {3, "base-md5", {"sent-md5"}},
         Verdict::Conflict},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ServiceVersionCheck::judge(row.current, row.base, local), row.verdict) << row.name;
}

}  // namespace
}  // namespace quorvia
