/*
 * Checks that a session refuses an HTTPS server whose certificate it was not told about, and
 * accepts the same server once its configuration names that certificate as an additional CA file.
 * Both tests start a TLS listener, send GETs through fetch, which blocks and folds the two
 * callbacks into one optional error, and compare a session without the CA file with one that has
 * it.
 */
#include "HttpTestSupport.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"

#include "support/RefServerFixture.h"
#include "support/SelfSignedCertificate.h"

#include <gtest/gtest.h>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// An empty result means success. The callbacks share ownership of the promise because awaitResult
// throws at its deadline, and an answer that comes later must still find a promise to set.
std::optional<Error> fetch(const std::shared_ptr<HttpSession>& session, const std::string& path = "status")
{
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = promise->get_future();
    session->GET(
        path, nullptr, [promise](const HttpTaskPtr&, const nlohmann::json&) { promise->set_value(std::nullopt); },
        [promise](const HttpTaskPtr&, const Error& error) { promise->set_value(error); });
    return awaitResult(future);
}

TEST(HttpTLS, SelfSignedCertificateIsRefusedUnlessItsCAFileIsConfigured)
{
    SelfSignedCertificate certificate;
    LoopbackServer<httplib::SSLServer> service(certificate.certificate.c_str(), certificate.key.c_str());
    ASSERT_TRUE(service.server.is_valid());
    service.server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"ok":true})", "application/json");
    });
    // start() sets the keep-alive limit to one request per connection, so the larger limit below
    // has to come after it or it would be overwritten.
    service.start();
    // Keep connections open, so that a wrongly shared one would be reused below.
    service.server.set_keep_alive_max_count(10);
    service.server.set_keep_alive_timeout(1);

    auto plain = HttpSession::create(service.baseURL("https"));
    auto refused = fetch(plain);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(kURLErrorDomain, kURLErrorServerCertificateUntrusted)) << refused->description();

    HttpSessionConfiguration configuration;
    configuration.additionalCAFile = certificate.certificate.string();
    auto trusting = HttpSession::create(service.baseURL("https"), configuration);
    auto accepted = fetch(trusting);
    // The streamed text is evaluated only when the expectation fails, and then there is an error
    // to describe.
    EXPECT_FALSE(accepted) << accepted->description();

    // The trusting session's connection is never lent to a session that does not trust the CA.
    auto refusedAgain = fetch(plain);
    ASSERT_TRUE(refusedAgain);
    EXPECT_EQ(refusedAgain->code, kURLErrorServerCertificateUntrusted);
}

TEST(HttpTLS, ReferenceServiceTLSListenerIsTrustedOnlyThroughItsCertificateFile)
{
    RefServerFixture service(RefServerFixture::Listeners::WithTLS);
    service.start();
    // rfind with position 0 can match only at the start, so a result of 0 means the URL begins
    // with this prefix.
    ASSERT_EQ(service.tlsBaseURL().rfind("https://127.0.0.1:", 0), 0u) << service.tlsBaseURL();
    const std::string token = service.actAs("t1", "u1");
    auto sessionTrusting = [&](const std::string& caFile) {
        HttpSessionConfiguration configuration;
        configuration.additionalCAFile = caFile;
        auto session = HttpSession::create(service.tlsBaseURL(), configuration);
        session->requestSerializer()->setValue("Bearer " + token, "Authorization");
        return session;
    };

    auto refused = fetch(sessionTrusting({}), "tenants");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(kURLErrorDomain, kURLErrorServerCertificateUntrusted)) << refused->description();

    auto accepted = fetch(sessionTrusting(service.tlsCertificateFile()), "tenants");
    EXPECT_FALSE(accepted) << accepted->description();
    EXPECT_EQ(service.journal().back()["path"], "/api/tenants") << "served by the service itself";
}

}  // namespace
