#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Http/HttpError.h"
#include "support/SelfSignedCertificate.h"
#include "unit/Auth/AuthFixture.h"
#include "unit/Http/HttpTestSupport.h"

#include <gtest/gtest.h>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// The authentication manager's user-level token, as the sign-in leaves it.
class TokenAuthService : public AuthService {
public:
    std::shared_ptr<Operation> login(const std::string&) override { return nullptr; }
    void tearDown() override {}
    std::optional<std::string> tokenAccess() override { return token; }
    std::optional<std::string> token;
};

struct Answer {
    std::optional<Error> error;
    httplib::Headers headers;
    std::string body;
};

class SessionFactoryTest : public AuthFixture {
protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        auto factories = withMirrorStores(registry.factories(), registry);
        factories.authManager = [this] { return auth; };
        registry.setFactories(factories);

        server.server.Post("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            answerTo(request, response);
        });
        server.server.Get("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            answerTo(request, response);
        });
        server.start();
    }

    void configure(const std::string& scheme, int port, const std::string& servicePath, const std::string& caFile = {})
    {
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{
            {kConfigKeyProtocol, scheme},        {kConfigKeyHost, "127.0.0.1"},
            {kConfigKeyPort, std::to_string(port)}, {kConfigKeyServiceUrl, servicePath},
            {kConfigKeyOAuthProtocol, scheme},   {kConfigKeyOAuthHost, "127.0.0.1"},
            {kConfigKeyOAuthPort, std::to_string(port)}, {kConfigKeyOAuthAuthUrl, "/auth"},
            {kConfigKeyTrustedCAFile, caFile},
        });
        registry.setConfiguration(configuration);
    }

    // The server's threads meet the test's under the test's own lock: the server library's
    // hand-overs are not seen by the race checker.
    void answerTo(const httplib::Request& request, httplib::Response& response)
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        response.set_content(answerBody, answerType);
    }
    void setAnswer(std::string body, std::string type)
    {
        std::lock_guard lock(mutex);
        answerBody = std::move(body);
        answerType = std::move(type);
    }

    httplib::Request lastRequest()
    {
        std::lock_guard lock(mutex);
        return requests.back();
    }

    static Answer send(const std::shared_ptr<QVHTTPSessionManager>& session, const std::string& method,
                       const std::string& path, const nlohmann::json& parameters)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        session->dataTask(
            method, path, parameters,
            [promise](const HttpTaskPtr&, const nlohmann::json&) { promise->set_value(Answer{}); },
            [promise](const HttpTaskPtr&, const Error& error) { promise->set_value(Answer{error, {}, {}}); });
        return awaitResult(future);
    }

    std::shared_ptr<TokenAuthService> auth = std::make_shared<TokenAuthService>();
    std::mutex mutex;
    std::vector<httplib::Request> requests;
    std::string answerBody = "{}";                 // guarded by mutex
    std::string answerType = "application/json";  // guarded by mutex
    // Last, so that it stops before what its handlers use goes.
    LoopbackServer<> server;
};

TEST_F(SessionFactoryTest, APISessionCarriesTheTokenChosenForItsTenant)
{
    configure("http", server.port, "/api");
    // Store order: an invalid tenant with a token, a valid one without, then a valid one with.
    addTenant("t0", "Zero")->setValid(false);
    addTenant("t2", "Two")->setTokenAccess(std::nullopt);
    addTenant("t1", "One");
    ASSERT_TRUE(GeneralStore::daoOf(registry)->save());

    struct Row {
        std::string name;
        std::string tenantID;
        std::optional<std::string> userToken;
        std::optional<std::string> authorization;
    };
    const std::vector<Row> rows = {
        {"the tenant's own token", "t1", "user-token", "Bearer token-t1"},
        {"a tenant without a token gets no fallback", "t2", "user-token", std::nullopt},
        {"no tenant: the user-level token", "", "user-token", "Bearer user-token"},
        {"no tenant, no user-level token: the first valid tenant with one", "", std::nullopt, "Bearer token-t1"},
        {"an empty user-level token counts as none", "", "", "Bearer token-t1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auth->token = row.userToken;
        auto session = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, row.tenantID, registry);
        EXPECT_EQ(session->tenantID(), row.tenantID);
        EXPECT_EQ(session->baseURL(), server.baseURL() + "/api/");

        const Answer answer = send(session, "POST", "folders", {{"name", "Plans"}});
        ASSERT_FALSE(answer.error) << answer.error->description();
        const auto request = lastRequest();
        EXPECT_EQ(request.path, "/api/folders");
        EXPECT_EQ(request.get_header_value("Accept"), "application/json");
        EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"name", "Plans"}}));
        if (row.authorization) {
            EXPECT_EQ(request.get_header_value(kHTTPAuthKey), *row.authorization);
        } else {
            EXPECT_FALSE(request.has_header(kHTTPAuthKey));
        }
    }

    // Nothing stored with a token and nothing signed in: no header at all.
    auth->token.reset();
    tenant("t1")->setTokenAccess(std::nullopt);
    ASSERT_TRUE(GeneralStore::daoOf(registry)->save());
    auto anonymous = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, "", registry);
    ASSERT_FALSE(send(anonymous, "GET", "tenants", nullptr).error);
    EXPECT_FALSE(lastRequest().has_header(kHTTPAuthKey));

    // Every call makes a session of its own.
    EXPECT_NE(QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, "t1", registry),
              QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, "t1", registry));
}

TEST_F(SessionFactoryTest, HtmlIsAcceptedOnlyOnTheAuthenticationSession)
{
    configure("http", server.port, "/api");
    // A JSON answer labelled as HTML, as the authentication server's pages are.
    setAnswer(R"({"access_token":"a"})", "text/html; charset=utf-8");

    auto authentication = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::Authentication, "", registry);
    EXPECT_EQ(authentication->tenantID(), "");
    const Answer page = send(authentication, "POST", "token", {{"grant_type", "authorization_code"}, {"code", "a b"}});
    EXPECT_FALSE(page.error) << page.error->description();
    const auto request = lastRequest();
    EXPECT_EQ(request.path, "/auth/token");
    EXPECT_EQ(request.get_header_value(kHTTPAuthKey), registry.configuration()->clientCredentialsHeader());
    EXPECT_EQ(request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
    EXPECT_EQ(request.body, "code=a%20b&grant_type=authorization_code");

    auto api = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, "", registry);
    const Answer refused = send(api, "GET", "tenants", nullptr);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, kHttpResponseErrorDomain);
}

TEST_F(SessionFactoryTest, CertificatesAreVerifiedEvenForTheTestServiceUnlessItsCAIsConfigured)
{
    SelfSignedCertificate certificate;
    LoopbackServer<httplib::SSLServer> tls(certificate.certificate.c_str(), certificate.key.c_str());
    tls.server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("[]", "application/json");
    });
    tls.start();

    struct Row {
        std::string name;
        std::string caFile;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"test service, no CA configured", "", false},
        {"test service, its CA configured", certificate.certificate.string(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        configure("https", tls.port, "/mantest/api", row.caFile);
        ASSERT_TRUE(registry.configuration()->isMantest());
        for (const auto type : {QVHTTPSessionType::TenantAPI, QVHTTPSessionType::Authentication}) {
            auto session = QVHTTPSessionManagerFactory::sessionOfType(type, "", registry);
            const Answer answer = send(session, "GET", "tenants", nullptr);
            if (row.accepted) {
                EXPECT_FALSE(answer.error) << answer.error->description();
            } else {
                ASSERT_TRUE(answer.error);
                EXPECT_TRUE(answer.error->is(kURLErrorDomain, kURLErrorServerCertificateUntrusted))
                    << answer.error->description();
            }
        }
    }
}

}  // namespace
