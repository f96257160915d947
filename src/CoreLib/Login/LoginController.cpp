/*
 * Walks the sign-in form as a chain of HTTP exchanges: a GET obtains the session cookie, then the
 * credentials, a second-factor code if asked for, and the grant are posted with that cookie. The
 * credentials step stops when the second-factor page comes back; the caller then resumes with the
 * code, and both ways end in the same grant step. What happened is read from the page body or from
 * the address reached after redirects. A post that gets no answer is reported as invalid
 * credentials.
 */
#include "CoreLib/Login/LoginController.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/MainQueue.h"

#include <cstring>
#include <future>

namespace quorvia {

namespace {

constexpr const char* kSecondFactorMarker = "name=\"totp_value\"";

// The result of one post. The fields keep their defaults when the transfer failed, so callers test
// answered first and can tell a failed transfer from an empty page.
struct FormAnswer {
    bool answered = false;
    std::string body;
    std::string finalURL;
};

// One form post to the sign-in page with the session cookie; redirects are followed and the
// status is not looked at: the page or the final address tells what happened.
FormAnswer postForm(const LoginEndpoints& endpoints, const std::string& body, const std::string& cookie)
{
    HttpSessionConfiguration configuration;
    configuration.additionalCAFile = endpoints.trustedCAFile;
    // Runs the completion directly on the thread that finishes the transfer. The calling thread is
    // blocked on the future below, so a completion queued to it would never run.
    configuration.completionExecutor = [](std::function<void()> work) { work(); };
    auto session = HttpSession::create(endpoints.loginURL, configuration);

    HttpRequest request;
    request.method = "POST";
    request.url = endpoints.loginURL;
    request.headers["Cookie"] = cookie;
    request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    request.body = body;

    // Shared with the callback, so the promise outlives set_value even if this function has
    // already woken up and returned.
    auto answer = std::make_shared<std::promise<FormAnswer>>();
    HttpTransferCallbacks callbacks;
    callbacks.didComplete = [answer](const HttpTaskPtr& task, const std::string& responseData,
                                     const std::optional<Error>& error) {
        FormAnswer result;
        auto response = task->response();
        if (!error && response) {
            result.answered = true;
            result.body = responseData;
            result.finalURL = response->url;
        }
        answer->set_value(std::move(result));
    };
    auto future = answer->get_future();
    session->uploadTask(std::move(request), std::move(callbacks))->resume();
    return future.get();
}

// Checks lead bytes, sequence lengths and continuation bytes, not the code points they encode.
// Empty text is valid. For example, C3 A9 passes: C3 shifted right by 5 is 6, which means two
// bytes, and A9 masked with C0 gives 80.
bool isValidUTF8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot start a character, such as a stray continuation byte.
        // The bounds test that follows also rejects a sequence cut off at the end, so the inner
        // loop stays within the text.
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes a form-encoded value: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "+" becomes a space.
// A "%" without two hexadecimal digits after it is kept as it stands, so "100%" comes back
// unchanged.
std::string percentDecoded(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            result += ' ';
        } else {
            result += text[i];
        }
    }
    return result;
}

LoginResponse invalidCredentials()
{
    LoginResponse response;
    response.invalidCredentials = true;
    return response;
}

LoginResponse wantsTwoFactorAuth()
{
    LoginResponse response;
    response.wantsTwoFactorAuth = true;
    return response;
}

// Scheme, authority and path without query or fragment.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

LoginEndpoints LoginEndpoints::fromConfiguration(Configuration& configuration)
{
    return {configuration.loginURL(), configuration.redirectURI(), configuration.clientID(),
            configuration.trustedCAFile()};
}

void LoginController::performSSLPinningAndGetCookie(const std::shared_ptr<HttpSession>& authClient,
                                                    const LoginEndpoints& endpoints, CookieCompletion completion)
{
    // Shared by the success and failure callbacks. A missing task, response or header leaves the
    // cookie empty, and the completion still runs.
    auto deliver = [completion](const HttpTaskPtr& task) {
        std::optional<std::string> cookie;
        if (task) {
            if (auto response = task->response()) {
                cookie = response->header("Set-Cookie");
            }
        }
        mainQueue().async([completion, cookie] { completion(cookie); });
    };
    const nlohmann::json query = {
        {"client_id", endpoints.clientID}, {"redirect_uri", endpoints.redirectURI}, {"response_type", "code"}};
    // The page is HTML: it normally ends in the failure path, which is handled alike.
    authClient->GET(
        "login", query, [deliver](const HttpTaskPtr& task, const nlohmann::json&) { deliver(task); },
        [deliver](const HttpTaskPtr& task, const Error&) { deliver(task); });
}

LoginResponse LoginController::loginWith(const LoginEndpoints& endpoints, const std::string& email,
                                         const std::string& password, const std::string& cookie)
{
    // The e-mail address and password go in as given, since the caller has encoded them; a raw "&"
    // in either would start a new field. Only the redirect address and client identifier are
    // encoded here.
    const std::string body = "email=" + email + "&password=" + password +
                             "&response_type=code&redirect_uri=" + formEncoded(endpoints.redirectURI) +
                             "&login=&client_id=" + formEncoded(endpoints.clientID);
    const FormAnswer answer = postForm(endpoints, body, cookie);
    if (!answer.answered) {
        return invalidCredentials();
    }
    // Any answer other than the second-factor page, including a body that is not UTF-8, goes on to
    // the grant step, where the final address decides whether the login worked.
    if (isValidUTF8(answer.body) && answer.body.find(kSecondFactorMarker) != std::string::npos) {
        return wantsTwoFactorAuth();
    }
    return continueLoginWithGrant(endpoints, cookie);
}

LoginResponse LoginController::loginWithTwoFactorCode(const LoginEndpoints& endpoints, const std::string& code,
                                                      const std::string& cookie)
{
    // The page that answers the code is not examined. A rejected code shows up only as a missing
    // authorization code after the grant.
    const FormAnswer answer = postForm(endpoints, "totp_value=" + formEncoded(code), cookie);
    if (!answer.answered) {
        return invalidCredentials();
    }
    return continueLoginWithGrant(endpoints, cookie);
}

LoginResponse LoginController::continueLoginWithGrant(const LoginEndpoints& endpoints, const std::string& cookie)
{
    const FormAnswer answer = postForm(endpoints, "grant=", cookie);
    if (!answer.answered) {
        return invalidCredentials();
    }
    std::string code = authorizationCode(answer.finalURL, endpoints.redirectURI);
    if (code.empty()) {
        return invalidCredentials();
    }
    LoginResponse response;
    response.authCode = std::move(code);
    return response;
}

std::string LoginController::formEncoded(const std::string& value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned byte matters because char may be signed. A zero byte is caught by the first
        // test, before strchr could match it with the list's terminator. A two-byte character such
        // as C3 A9 becomes "%C3%A9".
        const bool escaped = byte < 0x20 || byte >= 0x7F || std::strchr(kLoginFormEscapeChars, c) != nullptr;
        if (escaped) {
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        } else {
            result += c;
        }
    }
    return result;
}

std::string LoginController::authorizationCode(const std::string& finalURL, const std::string& redirectURI)
{
    // Both addresses must be equal once query and fragment are cut off; even a different trailing
    // slash gives no code. An empty redirect address is refused first, as it would match an empty
    // final address.
    if (redirectURI.empty() || withoutQuery(finalURL) != withoutQuery(redirectURI)) {
        return {};
    }
    const auto queryStart = finalURL.find('?');
    if (queryStart == std::string::npos) {
        return {};
    }
    // Without a fragment, find returns npos and the count stays large enough for substr to run to
    // the end. For "?code=a%2Fb&state=1#top" the count is 19 - 0 - 1 = 18, which leaves
    // "code=a%2Fb&state=1".
    const std::string query = finalURL.substr(queryStart + 1, finalURL.find('#', queryStart) - queryStart - 1);
    size_t position = 0;
    while (position <= query.size()) {
        // Clamping npos to the size lets the last pair be read like the others; position then
        // passes the size and the loop ends. Pairs without "=" are skipped, and the first "code"
        // wins.
        const size_t end = std::min(query.find('&', position), query.size());
        const std::string pair = query.substr(position, end - position);
        const auto equals = pair.find('=');
        if (equals != std::string::npos && percentDecoded(pair.substr(0, equals)) == "code") {
            return percentDecoded(pair.substr(equals + 1));
        }
        position = end + 1;
    }
    return {};
}

}  // namespace quorvia
