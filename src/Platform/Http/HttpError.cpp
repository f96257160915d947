#include "Platform/Http/HttpError.h"

#include "Platform/Http/HttpRedaction.h"

#include <curl/curl.h>

#include <cerrno>

namespace quorvia {

long urlErrorCodeForCurl(int curlCode, int osErrno)
{
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return 0;
    case CURLE_ABORTED_BY_CALLBACK:
        return kURLErrorCancelled;
    case CURLE_OPERATION_TIMEDOUT:
        return kURLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
        return kURLErrorCannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kURLErrorDNSLookupFailed;
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
            return kURLErrorNotConnectedToInternet;
        }
        return kURLErrorCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return kURLErrorNetworkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
        return kURLErrorSecureConnectionFailed;
    case CURLE_URL_MALFORMAT:
        return kURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kURLErrorUnsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS:
        return kURLErrorHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return kURLErrorBadServerResponse;
    case CURLE_READ_ERROR:
        return kURLErrorRequestBodyStreamExhausted;
    case CURLE_WRITE_ERROR:
        return kURLErrorCannotWriteToFile;
    default:
        return kURLErrorUnknown;
    }
}

namespace {

std::string messageForURLErrorCode(long code)
{
    switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "unsupported URL";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorDNSLookupFailed: return "The host name lookup failed.";
    case kURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse: return "The server returned a bad response.";
    case kURLErrorRequestBodyStreamExhausted: return "The request body could not be read.";
    case kURLErrorSecureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case kURLErrorCannotCreateFile: return "The file could not be created.";
    case kURLErrorCannotWriteToFile: return "The file could not be written.";
    default: return "An unknown error occurred.";
    }
}

}  // namespace

Error makeURLError(long code, const std::string& failingURL, const std::string& detail)
{
    Error error{kURLErrorDomain, code, messageForURLErrorCode(code), {}};
    if (!failingURL.empty()) {
        error.userInfo[kHttpErrorFailingURLKey] = redactedURL(failingURL);
    }
    if (!detail.empty()) {
        error.userInfo[kHttpErrorDetailKey] = detail;
    }
    return error;
}

Error makeResponseError(long code, const std::string& message, const HttpResponse& response, const std::string& body)
{
    Error error{kHttpResponseErrorDomain, code, message, {}};
    error.userInfo[kHttpErrorFailingURLKey] = redactedURL(response.url);
    error.userInfo[kHttpErrorResponseStatusKey] = std::to_string(response.statusCode);
    error.userInfo[kHttpErrorResponseHeadersKey] = formatHeaderLines(response.headers);
    error.userInfo[kHttpErrorResponseURLKey] = redactedURL(response.url);
    error.userInfo[kHttpErrorResponseDataKey] = body;
    return error;
}

bool isNetworkFailure(const Error& error)
{
    if (error.domain != kURLErrorDomain)
        return false;
    switch (error.code) {
    case kURLErrorTimedOut:
    case kURLErrorCannotFindHost:
    case kURLErrorCannotConnectToHost:
    case kURLErrorNetworkConnectionLost:
    case kURLErrorDNSLookupFailed:
    case kURLErrorNotConnectedToInternet:
        return true;
    default:
        return false;
    }
}

std::optional<HttpResponse> responseFromError(const Error& error)
{
    auto status = error.userInfo.find(kHttpErrorResponseStatusKey);
    if (status == error.userInfo.end()) {
        return std::nullopt;
    }
    HttpResponse response;
    response.statusCode = std::strtol(status->second.c_str(), nullptr, 10);
    if (auto headers = error.userInfo.find(kHttpErrorResponseHeadersKey); headers != error.userInfo.end()) {
        response.headers = parseHeaderLines(headers->second);
    }
    if (auto url = error.userInfo.find(kHttpErrorResponseURLKey); url != error.userInfo.end()) {
        response.url = url->second;
    }
    return response;
}

std::string responseDataFromError(const Error& error)
{
    auto data = error.userInfo.find(kHttpErrorResponseDataKey);
    return data == error.userInfo.end() ? std::string() : data->second;
}

}  // namespace quorvia
