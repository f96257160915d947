/*
 * Checks the function that hides file names in logs: its results for paths, for other values and
 * for nil, and the switch that turns it off. The switch is shared by the whole process, so the
 * fixture resets it around each test.
 */
#include "CoreLib/Base/Anonymizer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvia {
namespace {

class AnonymizerTest : public ::testing::Test {
protected:
    void SetUp() override { setLogsAnonymizationDisabled(false); }
    void TearDown() override { setLogsAnonymizationDisabled(false); }
};

TEST_F(AnonymizerTest, TurnsEveryComponentIntoXKeepingTheExtension)
{
    // The leading slash counts as a component of its own: /Users/a/Docs/report.pdf has four names
    // and gives five X. A trailing slash adds none.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"/Users/a/Docs/report.pdf", "/X/X/X/X/X.pdf"},
        {"/", "/X"},
        {"notes", "X"},
        {"notes.txt", "X.txt"},
        {"Docs/report.pdf", "X.pdf"},  // relative: one X whatever its depth
        {"/Tenant/Folder/", "/X/X/X"},
        {"/a/archive.tar.gz", "/X/X/X.gz"},
        {".bashrc", "X"},  // a leading dot starts no extension
        {"", "X"},
        {"/a/b.c/file", "/X/X/X/X"},  // the extension is the last component's only
    };
    for (const auto& c : cases)
        EXPECT_EQ(X(c.input), c.expected) << c.input;
}

TEST_F(AnonymizerTest, ValuesThatAreNotTextBecomeXAndNilStaysNil)
{
    EXPECT_EQ(X(42), "X");
    EXPECT_EQ(X(3.5), "X");
    // An absent optional stays absent, while a null C string becomes the text "(null)".
    EXPECT_EQ(X(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(X(static_cast<const char*>(nullptr)), "(null)");
}

TEST_F(AnonymizerTest, DisabledAnonymisationReturnsTheValueUnchanged)
{
    setLogsAnonymizationDisabled(true);
    EXPECT_EQ(X("/Users/a/Docs/report.pdf"), "/Users/a/Docs/report.pdf");
    // With the switch off a number is still turned into text, so the caller gets a string either
    // way.
    EXPECT_EQ(X(42), "42");
    EXPECT_EQ(X(std::optional<std::string>("a.txt")), "a.txt");
}

TEST_F(AnonymizerTest, CanBeCalledFromManyThreadsWhileTheSwitchFlips)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                std::string result = X("/a/b.txt");
                // Either form is valid while the switch flips, but a mixture of the two is not.
                ASSERT_TRUE(result == "/X/X/X.txt" || result == "/a/b.txt");
            }
        });
    }
    // The last pass, 1999, is odd and leaves anonymisation disabled; TearDown turns it on again
    // for the tests that follow.
    for (int i = 0; i < 2000; ++i)
        setLogsAnonymizationDisabled(i % 2);
    for (auto& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace quorvia
