/*
 * Checks how Configuration turns a property list into service addresses and client credentials.
 * The fixture writes a production list into a temporary folder, and a test then reads addresses
 * from it or replaces its values. The order matters: an address that has been asked for is kept,
 * so new values must be set before the first question. The file also covers the Base64 encoding
 * and the lists shipped with the program.
 */
#include "CoreLib/Base/Configuration.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

// Builds a flat property list in which each value is a string, ports included. Keys and values are
// inserted without escaping, so they must not contain characters such as & or <.
std::string plist(const std::map<std::string, std::string>& values)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : values)
        text += "<key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::writeFile(folder_.path() / kWebServiceConfigProd,
                        plist({{"protocol", "https"}, {"host", "svc.example"}, {"port", "8443"},
                               {"serviceurl", "/api/v2"}, {"oauth2-protocol", "https"},
                               {"oauth2-host", "auth.example"}, {"oauth2-port", "9443"},
                               {"oauth2-auth-url", "/oauth2"}}));
    }
    test::TemporaryFolder folder_;
};

TEST_F(ConfigurationTest, AddressesFromThePropertyList)
{
    Configuration configuration(folder_.path());
    // The base address gets a closing slash that the configured /api/v2 lacks.
    EXPECT_EQ(configuration.baseURL(), "https://svc.example:8443/api/v2/");
    EXPECT_EQ(configuration.hostURL(), "svc.example");
    EXPECT_EQ(configuration.authURL(), "https://auth.example:9443/oauth2");
    EXPECT_EQ(configuration.loginURL(), "https://auth.example:9443/oauth2/login");
    // The redirect uses the protocol, host and port of the login server but has its own path,
    // /oauth/, instead of the configured /oauth2.
    EXPECT_EQ(configuration.redirectURI(), "https://auth.example:9443/oauth/");
    EXPECT_FALSE(configuration.isMantest());
    EXPECT_EQ(configuration.trustedCAFile(), "");
}

TEST_F(ConfigurationTest, ClientCredentialsDefaultToTheBuiltInValuesAndCanBeConfigured)
{
    Configuration configuration(folder_.path());
    EXPECT_EQ(configuration.clientID(), kQVClientID);
    EXPECT_EQ(configuration.clientCredentialsHeader(),
              "Basic " + base64Encode(std::string(kQVClientID) + ":" + kQVClientSecret));
    configuration.setConfigValues(ConfigValues{{kConfigKeyClientID, "id"}, {kConfigKeyClientSecret, "secret"}});
    // This is the Base64 form of "id:secret". The header was already asked for above, so
    // credentials follow replaced values where addresses do not.
    EXPECT_EQ(configuration.clientCredentialsHeader(), "Basic aWQ6c2VjcmV0");
}

TEST_F(ConfigurationTest, DerivedValuesAreKeptWhenTheValuesAreReplaced)
{
    Configuration configuration(folder_.path());
    // This first question fixes the address; without it the replacement below would take effect.
    EXPECT_EQ(configuration.baseURL(), "https://svc.example:8443/api/v2/");
    configuration.setConfigValues(ConfigValues{{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", "1"},
                                               {"serviceurl", "/mantest"}});
    EXPECT_EQ(configuration.baseURL(), "https://svc.example:8443/api/v2/");
    // It was not asked before the replacement, and it still agrees with the kept address and not
    // with the new /mantest path.
    EXPECT_FALSE(configuration.isMantest());

    // The same kind of replacement on an object that has not been asked yet does count.
    Configuration fresh(folder_.path());
    fresh.setConfigValues(ConfigValues{{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", "1"},
                                       {"serviceurl", "/x/mantest"}});
    EXPECT_EQ(fresh.baseURL(), "http://127.0.0.1:1/x/mantest/");
    EXPECT_TRUE(fresh.isMantest());
}

TEST_F(ConfigurationTest, AMissingListGivesNoValuesAndPlaceholderAddresses)
{
    test::TemporaryFolder empty;
    Configuration configuration(empty.path());
    EXPECT_EQ(configuration.configValues(), std::nullopt);
    // Each of the four missing parts, protocol, host, port and service path, is written as
    // "(null)", and the closing slash is still added. A missing list gives an unusable address
    // instead of an exception.
    EXPECT_EQ(configuration.baseURL(), "(null)://(null):(null)(null)/");
}

TEST(Base64Test, StandardEncoding)
{
    // Output comes in groups of four characters: one leftover byte is padded with two equals
    // signs, two bytes with one, and three bytes need none.
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
}

TEST(ConfigurationResourcesTest, TheShippedListsNameALoopbackServiceAndTheTestOneIsMantest)
{
    Configuration production(std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources");
    EXPECT_EQ(production.hostURL(), "127.0.0.1");
    EXPECT_FALSE(production.isMantest());
    auto mantest = Configuration::readPropertyList(std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources" /
                                                   kWebServiceConfigMantest);
    ASSERT_TRUE(mantest);
    production.setConfigValues(mantest);
    // The first object has already answered and keeps its answers, so the test list is tried on a
    // new one.
    Configuration replaced(std::filesystem::path(QUORVIA_SOURCE_DIR) / "resources");
    replaced.setConfigValues(mantest);
    EXPECT_TRUE(replaced.isMantest());
}

}  // namespace
}  // namespace quorvia
