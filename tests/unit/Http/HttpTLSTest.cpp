#include "HttpTestSupport.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpSession.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

using namespace quorvia;
using namespace quorvia::test;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate for 127.0.0.1, written as PEM files into a folder of the test's own.
struct SelfSignedCertificate {
    fs::path folder;
    fs::path certificate;
    fs::path key;

    SelfSignedCertificate()
    {
        folder = fs::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        certificate = folder / "cert.pem";
        key = folder / "key.pem";

        EVP_PKEY* privateKey = EVP_EC_gen("P-256");
        X509* x509 = X509_new();
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), -60);
        X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
        X509_set_pubkey(x509, privateKey);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(x509, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                  std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(x509, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(x509, privateKey, EVP_sha256());

        FILE* file = std::fopen(certificate.c_str(), "w");
        PEM_write_X509(file, x509);
        std::fclose(file);
        file = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(file, privateKey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);
        X509_free(x509);
        EVP_PKEY_free(privateKey);
    }
    ~SelfSignedCertificate() { fs::remove_all(folder); }
};

std::optional<Error> fetch(const std::shared_ptr<HttpSession>& session)
{
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = promise->get_future();
    session->GET(
        "status", nullptr, [promise](const HttpTaskPtr&, const nlohmann::json&) { promise->set_value(std::nullopt); },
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
    EXPECT_FALSE(accepted) << accepted->description();

    // The trusting session's connection is never lent to a session that does not trust the CA.
    auto refusedAgain = fetch(plain);
    ASSERT_TRUE(refusedAgain);
    EXPECT_EQ(refusedAgain->code, kURLErrorServerCertificateUntrusted);
}

}  // namespace
