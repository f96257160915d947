#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpRedaction.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Http/HttpResponseSerializer.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Http/MultipartFormData.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

using namespace quorvia;
using nlohmann::json;

TEST(HttpSerialization, QueryStringsEncodeNestedValuesInSortedOrder)
{
    EXPECT_EQ(queryStringFromParameters(json{{"b", "x y"}, {"a", 1}}), "a=1&b=x%20y");
    EXPECT_EQ(queryStringFromParameters(json{{"filter", {{"kind", "pdf"}, {"ids", {1, 2}}}}, {"flag", true}, {"bare", nullptr}}),
              "bare&filter%5Bids%5D%5B%5D=1&filter%5Bids%5D%5B%5D=2&filter%5Bkind%5D=pdf&flag=1");
    EXPECT_EQ(percentEncode("ü-._~!*'();:@&=+$,/?#[]"), "%C3%BC-._~%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D");
    EXPECT_EQ(appendQuery("https://h/p?x=1#f", "y=2"), "https://h/p?x=1&y=2#f");
}

TEST(HttpSerialization, JSONSerialiserRefusesParametersThatAreNoValidText)
{
    HttpJSONRequestSerializer serializer;
    Error error;
    EXPECT_FALSE(serializer.request("POST", "https://h/x", json{{"name", std::string("\xff\xfe")}}, &error));
    EXPECT_EQ(error.domain, kHttpRequestErrorDomain);

    auto request = serializer.request("POST", "https://h/x", nullptr, &error);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->body.empty());
    EXPECT_FALSE(request->header("Content-Type"));
}

TEST(HttpSerialization, ResponseSerialiserAcceptsOnly2xxWithAnAcceptableType)
{
    struct Row {
        long status;
        std::string contentType;
        std::string body;
        bool accepted;
        long code;
    };
    const std::vector<Row> rows = {
        {200, "application/json; charset=utf-8", R"({"a":1})", true, 0},
        {201, "text/json", "[1]", true, 0},
        {204, "", "", true, 0},
        {200, "text/plain", "", true, 0},  // an empty body has no type to judge
        {200, "text/html", R"({"a":1})", false, kHttpErrorUnacceptableContent},
        {200, "", R"({"a":1})", false, kHttpErrorUnacceptableContent},
        {200, "application/json", "<html>", false, kHttpErrorUnacceptableContent},
        {302, "application/json", "{}", false, kHttpErrorUnacceptableStatusCode},
        {401, "text/plain", "Unknown or expired token", false, kHttpErrorUnacceptableStatusCode},
        {500, "application/json", R"({"error":"x"})", false, kHttpErrorUnacceptableStatusCode},
    };
    HttpResponseSerializer serializer;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.contentType + " " + row.body);
        HttpResponse response{row.status, "https://h/x?access_token=abc", {}};
        if (!row.contentType.empty()) {
            response.headers["content-type"] = row.contentType;
        }
        json object;
        Error error;
        ASSERT_EQ(serializer.responseObject(response, row.body, object, error), row.accepted);
        if (row.accepted) {
            continue;
        }
        EXPECT_EQ(error.domain, kHttpResponseErrorDomain);
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(responseFromError(error)->statusCode, row.status);
        EXPECT_EQ(responseDataFromError(error), row.body);
        EXPECT_EQ(error.userInfo.at(kHttpErrorFailingURLKey), "https://h/x?access_token=<redacted>");
    }
}

TEST(HttpSerialization, CurlResultsMapToURLErrorCodes)
{
    struct Row {
        CURLcode curl;
        int osErrno;
        long code;
    };
    const std::vector<Row> rows = {
        {CURLE_OPERATION_TIMEDOUT, 0, -1001},
        {CURLE_COULDNT_RESOLVE_HOST, 0, -1003},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, -1004},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, -1009},
        {CURLE_RECV_ERROR, ECONNRESET, -1005},
        {CURLE_GOT_NOTHING, 0, -1005},
        {CURLE_PARTIAL_FILE, 0, -1005},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, -1006},
        {CURLE_ABORTED_BY_CALLBACK, 0, -999},
        {CURLE_PEER_FAILED_VERIFICATION, 0, -1202},
        {CURLE_SSL_CONNECT_ERROR, 0, -1200},
        {CURLE_TOO_MANY_REDIRECTS, 0, -1007},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, -1002},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(curl_easy_strerror(row.curl));
        EXPECT_EQ(urlErrorCodeForCurl(row.curl, row.osErrno), row.code);
    }
    const Error error = makeURLError(kURLErrorTimedOut, "https://h/token?code=secret&state=s");
    EXPECT_EQ(error.domain, kURLErrorDomain);
    EXPECT_EQ(error.userInfo.at(kHttpErrorFailingURLKey), "https://h/token?code=<redacted>&state=s");
}

TEST(HttpSerialization, SecretsAreRedactedFromAddressesHeadersAndParameters)
{
    EXPECT_EQ(redactedURL("https://user:pw@h/p?access_token=a&refresh_token=b&password=c&totp_value=d&fields=id"),
              "https://<redacted>@h/p?access_token=<redacted>&refresh_token=<redacted>&password=<redacted>"
              "&totp_value=<redacted>&fields=id");
    EXPECT_EQ(redactedURL("https://h/document/abc;version=3"), "https://h/document/abc;version=3");

    const HttpHeaders headers = redactedHeaders(
        {{"authorization", "Bearer t"}, {"Cookie", "s=1"}, {"Set-Cookie", "s=2"}, {"Accept", "application/json"}});
    EXPECT_EQ(headers.at("Authorization"), kRedacted);
    EXPECT_EQ(headers.at("Cookie"), kRedacted);
    EXPECT_EQ(headers.at("Set-Cookie"), kRedacted);
    EXPECT_EQ(headers.at("Accept"), "application/json");

    const json redacted = redactedParameters(
        {{"grant_type", "password"}, {"code", "123"}, {"credentials", {{"password", "p"}, {"user", "u"}}}});
    EXPECT_EQ(redacted["grant_type"], "password");
    EXPECT_EQ(redacted["code"], kRedacted);
    EXPECT_EQ(redacted["credentials"]["password"], kRedacted);
    EXPECT_EQ(redacted["credentials"]["user"], "u");
}

TEST(HttpSerialization, MultipartBodyKeepsThePartsInTheCallersOrder)
{
    auto form = std::make_shared<MultipartFormData>("B");
    form->appendPart({{"Content-Disposition", "form-data; name=\"metadata\""}, {"Content-Type", "application/json"}},
                     "{}");
    form->appendPart("note\"\r\nX-Injected: 1", "text");
    MultipartFormData::Reader reader(form);
    std::string body;
    char buffer[7];
    for (long count; (count = reader.read(buffer, sizeof buffer)) > 0;) {
        body.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(body,
              "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n{}\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"note%22%0D%0AX-Injected: 1\"\r\n\r\ntext\r\n"
              "--B--\r\n");
    EXPECT_EQ(form->contentLength(), static_cast<int64_t>(body.size()));
}
