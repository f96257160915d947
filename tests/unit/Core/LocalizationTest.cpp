/*
 * Checks how texts are looked up by key and table, how the language is chosen, and how
 * placeholders are filled. The first tests use small tables written to a temporary folder, where
 * each gap between the languages is deliberate. The later ones read the tables in the source tree,
 * and the last compares the English and German ones key by key.
 */
#include "CoreLib/Base/Localisation/LocalizationHub.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

namespace quorvia {
namespace {

class LocalizationTest : public ::testing::Test {
protected:
    // "only.en" is missing from the German table to force the step to English. "Broken" exists in
    // German alone and is not JSON, so neither language can answer from it.
    void SetUp() override
    {
        test::writeFile(folder_.path() / "en" / "Main.json",
                        R"({"greeting": "Hello {}", "order": "{1} before {0}", "only.en": "English"})");
        test::writeFile(folder_.path() / "de" / "Main.json", R"({"greeting": "Hallo {}", "order": "{1} vor {0}"})");
        test::writeFile(folder_.path() / "de" / "Broken.json", "{not json");
    }
    test::TemporaryFolder folder_;
};

TEST_F(LocalizationTest, LooksUpThePreferredLanguageThenEnglishThenAnswersTheKey)
{
    // There is no French folder, so the choice moves on to "de-AT", which is served by "de". The
    // "en" after it is not reached.
    LocalizationHub hub(folder_.path(), {"fr-FR", "de-AT", "en"});
    EXPECT_EQ(hub.language(), "de");
    EXPECT_EQ(hub.localizedString("greeting", "Main"), "Hallo {}");
    EXPECT_EQ(hub.localizedString("only.en", "Main"), "English");
    EXPECT_EQ(hub.localizedString("missing.key", "Main"), "missing.key");
    EXPECT_EQ(hub.localizedString("greeting", "NoSuchTable"), "greeting");
    // From the German folder this name would lead to the English table and give "Hello {}".
    // Getting the key back shows that a table name cannot climb out of its folder.
    EXPECT_EQ(hub.localizedString("greeting", "../en/Main"), "greeting");
    EXPECT_EQ(hub.localizedString("greeting", "Broken"), "greeting");
}

TEST_F(LocalizationTest, WithoutAKnownLanguageEnglishAnswers)
{
    LocalizationHub hub(folder_.path(), {"fr-FR"});
    EXPECT_EQ(hub.language(), "en");
    EXPECT_EQ(hub.localizedString("greeting", "Main"), "Hello {}");
}

TEST_F(LocalizationTest, PreferredLanguagesComeFromTheEnvironment)
{
    test::ScopedEnvironment environment;
    environment.set("LANGUAGE", std::string("de_AT:fr"));
    // Both are cleared so that settings of the machine running the test cannot join the list.
    environment.set("LC_ALL", std::nullopt);
    environment.set("LC_MESSAGES", std::nullopt);
    environment.set("LANG", std::string("en_US.UTF-8"));
    // The LANGUAGE entries come first, split at the colon, and LANG follows. Underscores become
    // hyphens and the encoding is cut off: "en_US.UTF-8" gives "en-US".
    EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"de-AT", "fr", "en-US"}));
    // LANGUAGE still holds "de_AT:fr" here, yet the list is empty: the "C" locale switches that
    // list off as well.
    environment.set("LANG", std::string("C"));
    EXPECT_EQ(preferredLanguages(), std::vector<std::string>{});
}

TEST(LocalizedFormatTest, FillsPositionalArgumentsAndSurvivesBadPlaceholders)
{
    // The shipped tables answer through L(); the resources folder of the source tree is used.
    test::ScopedEnvironment environment;
    environment.set("QUORVIA_RESOURCES_DIR", std::string(QUORVIA_SOURCE_DIR) + "/resources");
    EXPECT_EQ(L("ok", "Common"), "OK");
    EXPECT_EQ(L("no.such.key", "Common"), "no.such.key");
    EXPECT_NE(localizedFormat("app.already.running.title", "Main", "Quorvia").find("Quorvia"), std::string::npos);
    // No such key exists, so the lookup answers the key itself, which then serves as the format.
    // One argument cannot fill {1}, and the text comes back untouched, without an exception.
    EXPECT_EQ(localizedFormat("{0} and {1}", "Main", "a"), "{0} and {1}");
    EXPECT_EQ(localizedFormat("{1} and {0}", "Main", "a", "b"), "b and a");
}

// Every key of a shipped English table has a German text with the same placeholders, so that no
// German window falls back to English or loses a filled-in value.
TEST(ShippedTablesTest, GermanHasEveryEnglishKeyWithItsPlaceholders)
{
    const std::filesystem::path strings = std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources" / "strings";
    // With exceptions turned off, a missing or malformed file gives a discarded value. That is not
    // an object, so the assertions below report it.
    auto read = [](const std::filesystem::path& path) {
        std::ifstream stream(path);
        return nlohmann::json::parse(stream, nullptr, false);
    };
    // A multiset ignores order but counts repeats. A translation may turn "{0} {1}" around, but
    // using {0} twice where English has it once is a mismatch.
    auto placeholders = [](const std::string& text) {
        static const std::regex pattern(R"(\{[^}]*\})");
        std::multiset<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
            found.insert(it->str());
        return found;
    };
    int tables = 0;
    for (const auto& entry : std::filesystem::directory_iterator(strings / "en")) {
        SCOPED_TRACE(entry.path().filename().string());
        ++tables;
        const auto english = read(entry.path());
        const auto german = read(strings / "de" / entry.path().filename());
        ASSERT_TRUE(english.is_object());
        ASSERT_TRUE(german.is_object()) << "no German table";
        for (const auto& [key, text] : english.items()) {
            auto found = german.find(key);
            // Goes on after a missing text, so one run lists all the gaps of a table.
            if (found == german.end() || !found->is_string()) {
                ADD_FAILURE() << "no German text for " << key;
                continue;
            }
            EXPECT_EQ(placeholders(found->get<std::string>()), placeholders(text.get<std::string>())) << key;
        }
    }
    // Without this an empty folder would pass, as the loop would have checked nothing.
    EXPECT_GT(tables, 0);
}

}  // namespace
}  // namespace quorvia
