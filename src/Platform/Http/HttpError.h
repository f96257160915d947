#pragma once

#include "Platform/Error.h"
#include "Platform/Http/HttpTypes.h"

#include <optional>
#include <string>

namespace quorvia {

// Codes of kURLErrorDomain: transport failures, with the numbers the callers compare.
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorBadURL = -1000;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorUnsupportedURL = -1002;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorDNSLookupFailed = -1006;
inline constexpr long kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr long kURLErrorNotConnectedToInternet = -1009;
inline constexpr long kURLErrorBadServerResponse = -1011;
inline constexpr long kURLErrorCannotDecodeContentData = -1016;
inline constexpr long kURLErrorRequestBodyStreamExhausted = -1021;
inline constexpr long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long kURLErrorServerCertificateUntrusted = -1202;
inline constexpr long kURLErrorCannotCreateFile = -3000;
inline constexpr long kURLErrorCannotWriteToFile = -3003;

// Answers that arrived but are not acceptable (status or content type) fail in this domain, not
// in kURLErrorDomain: callers retry transport failures but not a refused answer.
inline constexpr const char* kHttpResponseErrorDomain = "HttpResponseErrorDomain";
inline constexpr long kHttpErrorUnacceptableStatusCode = -1011;
inline constexpr long kHttpErrorUnacceptableContent = -1016;

// A request that cannot be serialised (parameters that are no valid JSON text).
inline constexpr const char* kHttpRequestErrorDomain = "HttpRequestErrorDomain";
inline constexpr long kHttpErrorRequestSerialization = -1;

// User-info keys. A refused answer carries its status, headers, address and raw body.
inline constexpr const char* kHttpErrorFailingURLKey = "failingURL";  // secrets redacted
inline constexpr const char* kHttpErrorDetailKey = "detail";          // the transport's own words
inline constexpr const char* kHttpErrorResponseStatusKey = "responseStatusCode";
inline constexpr const char* kHttpErrorResponseHeadersKey = "responseHeaders";
inline constexpr const char* kHttpErrorResponseURLKey = "responseURL";
inline constexpr const char* kHttpErrorResponseDataKey = "responseData";

// The kURLErrorDomain code of a libcurl result; `osErrno` tells an unreachable network (offline)
// from a refused connection.
long urlErrorCodeForCurl(int curlCode, int osErrno);

Error makeURLError(long code, const std::string& failingURL, const std::string& detail = {});
Error makeResponseError(long code, const std::string& message, const HttpResponse& response, const std::string& body);

// A transport failure that says the host could not be reached (not a cancel, not a bad answer).
bool isNetworkFailure(const Error& error);

// The refused answer an error carries, when it carries one.
std::optional<HttpResponse> responseFromError(const Error& error);
std::string responseDataFromError(const Error& error);

}  // namespace quorvia
