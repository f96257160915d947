#include "CoreLib/DataProvider/Users/DPUserName.h"

#include <gtest/gtest.h>

using namespace quorvia;

// The name a person is shown by: the first and last name the service gives, else the e-mail
// address; nobody when the service gives neither.
TEST(DPUserName, TheNameIsTheFirstAndLastNameOrTheEmail)
{
    const struct {
        const char* user;
        std::optional<std::string> name;
    } rows[] = {
        {R"({"id":"u1","first-name":"Bob","last-name":"Example","email":"bob@acme.example"})", "Bob Example"},
        {R"({"id":"u1","first-name":" Bob ","last-name":"","email":"bob@acme.example"})", "Bob"},
        {R"({"id":"u1","last-name":"Example"})", "Example"},
        {R"({"id":"u1","first-name":"","last-name":" ","email":"bob@acme.example"})", "bob@acme.example"},
        {R"({"id":"u1","first-name":null,"email":""})", std::nullopt},
        {R"(["Bob"])", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DPUserName::nameOf(nlohmann::json::parse(row.user)), row.name) << row.user;
}

// Asked by its identifier, as one path segment.
TEST(DPUserName, AsksForTheUserByIdentifier)
{
    EXPECT_EQ(DPUserName("u-acme-bob").path(), "user/u-acme-bob");
    EXPECT_EQ(DPUserName("a/b").path(), "user/a%2Fb");
}
