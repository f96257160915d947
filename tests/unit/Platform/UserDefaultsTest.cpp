/*
 * Drives a preferences store backed by a property list through a real file in a temporary folder
 * made anew for each test. Most checks build a second UserDefaults on the same path or parse the
 * file directly, so they compare what reached the disk and not what the first object holds in
 * memory. The cases cover typed round trips, registered fallbacks, conversion between types, a
 * failed write that is retried, and a file that cannot be parsed.
 */
#include "Platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quorvia;

namespace {

class Defaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/quorvia-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/com.quorvia.client.plist";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string folder;
    std::string path;
};

}  // namespace

TEST_F(Defaults, ValuesRoundTripThroughTheFile)
{
    {
        // The writer lives in its own scope and is gone before the file is read again below.
        UserDefaults defaults(path);
        defaults.setBool("EnableCloudView", true);
        defaults.setInteger("Count", -3);
        defaults.setDouble("Ratio", 0.5);
        defaults.setString("MountPath", "/home/user/Quorvia");
        defaults.setDate("UserLoginDate", PlistDate{700000000});
        defaults.setObject("Steps", PlistArray{std::string("one"), std::string("two")});
        defaults.setObject("Nested", PlistDictionary{{"inner", std::int64_t{1}}});
        defaults.setString("Gone", "soon");
        defaults.removeObjectForKey("Gone");
    }
    UserDefaults reread(path);
    EXPECT_TRUE(reread.boolForKey("EnableCloudView"));
    EXPECT_EQ(reread.integerForKey("Count"), -3);
    EXPECT_EQ(reread.doubleForKey("Ratio"), 0.5);
    EXPECT_EQ(reread.stringForKey("MountPath"), "/home/user/Quorvia");
    EXPECT_EQ(reread.dateForKey("UserLoginDate"), PlistDate{700000000});
    EXPECT_EQ(reread.arrayForKey("Steps")->size(), 2u);
    EXPECT_EQ(reread.dictionaryForKey("Nested")->entries().size(), 1u);
    EXPECT_FALSE(reread.objectForKey("Gone"));

    auto file = readPropertyList(path);
    ASSERT_TRUE(file);
    std::ifstream text(path);
    std::string firstLine;
    std::getline(text, firstLine);
    // rfind with position 0 can match only at the start of the line, so the result is 0 for a line
    // beginning with "<?xml" and npos otherwise.
    EXPECT_EQ(firstLine.rfind("<?xml", 0), 0u) << "the preferences file is an XML property list";
}

TEST_F(Defaults, RegisteredDefaultsAnswerUntilSetAndAreNeverWritten)
{
    UserDefaults defaults(path);
    defaults.registerDefaults({{"EnableAutoUpdates", true}, {"RelaunchFinderOnLaunch", false}});
    EXPECT_TRUE(defaults.boolForKey("EnableAutoUpdates"));
    defaults.setBool("EnableAutoUpdates", false);
    EXPECT_FALSE(defaults.boolForKey("EnableAutoUpdates"));
    // Removing drops only the false set above; the registered true shows through again.
    defaults.removeObjectForKey("EnableAutoUpdates");
    EXPECT_TRUE(defaults.boolForKey("EnableAutoUpdates"));

    auto file = readPropertyList(path);
    ASSERT_TRUE(file);
    // The one key that was set has been removed, so the file holds an empty dictionary, while the
    // merged view still counts both registered keys.
    EXPECT_EQ(std::get<PlistDictionary>(*file).size(), 0u);
    EXPECT_EQ(defaults.dictionaryRepresentation().size(), 2u);
}

TEST_F(Defaults, ReadsConvertLikeSettings)
{
    UserDefaults defaults("");
    struct Row {
        PlistValue stored;
        bool asBool;
        std::int64_t asInteger;
    };
    // Expected conversions: 2.7 is cut to 2, the text "12" reads as true and as 12, and text that
    // is neither a number nor a yes/no word gives false and 0, as an array does.
    const Row rows[] = {
        {true, true, 1},           {std::int64_t{0}, false, 0}, {2.7, true, 2},
        {std::string("YES"), true, 1}, {std::string("false"), false, 0}, {std::string("12"), true, 12},
        {std::string("text"), false, 0}, {PlistArray{}, false, 0},
    };
    for (const auto& row : rows) {
        defaults.setObject("key", row.stored);
        EXPECT_EQ(defaults.boolForKey("key"), row.asBool);
        EXPECT_EQ(defaults.integerForKey("key"), row.asInteger);
    }
    EXPECT_FALSE(defaults.boolForKey("absent"));
    // The last row of the loop left an empty array under this key.
    EXPECT_EQ(defaults.stringForKey("key"), std::nullopt) << "an array is not a string";
}

TEST_F(Defaults, AFailedWriteIsKeptUntilSynchronizeSucceeds)
{
    const std::string nested = folder + "/config/prefs.plist";
    UserDefaults defaults(nested);
    defaults.setString("MountPath", "/mnt/x");  // the folder does not exist yet
    Error error;
    EXPECT_FALSE(defaults.synchronize(&error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);

    // With the folder in place, synchronize writes the value set earlier; nobody sets it again.
    std::filesystem::create_directory(folder + "/config");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(nested).stringForKey("MountPath"), "/mnt/x");
}

TEST_F(Defaults, AnUnreadableFileStartsEmptyAndIsReplacedOnTheNextChange)
{
    {
        // The inner scope closes the stream, so the bad text is on disk before UserDefaults opens
        // the file.
        std::ofstream corrupt(path);
        corrupt << "not a plist";
    }
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.objectForKey("anything"));
    defaults.setBool("EnableCloudView", true);
    EXPECT_TRUE(UserDefaults(path).boolForKey("EnableCloudView"));
}
