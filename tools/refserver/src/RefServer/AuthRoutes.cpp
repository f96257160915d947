/*
 * Signs a person in through a form bound to a cookie session and trades the outcome for tokens.
 * handle() takes the state lock and picks the handler. loginPage() checks the client and the
 * redirect, then opens a session; loginPost() moves that session's stage from Started through
 * PasswordAccepted to Authenticated, or back to Started, and ends by redirecting with a code.
 * token() exchanges such a code, a refresh token or an access token for a new pair. The handlers
 * keep pointers and references into the shared state, so they depend on the lock being held
 * throughout.
 */
#include "RefServer/AuthRoutes.h"

#include <algorithm>

#include "RefServer/Crypto.h"
#include "RefServer/Dates.h"
#include "RefServer/HttpUtil.h"

namespace quorvia::refserver {
namespace {

constexpr const char* kCookieName = "qvsid";
// The count is raised before it is compared, so with 5 the first four wrong codes show the code
// form again and the fifth sends the user back to the password.
constexpr int kMaxSecondFactorAttempts = 5;

const char* kLoginForm = R"(<!DOCTYPE html>
<html><head><title>Sign in</title></head><body>
<form method="post" action="login">
%MESSAGE%<input name="email" type="email"><input name="password" type="password">
<input type="hidden" name="response_type" value="code"><button name="login">Sign in</button>
</form></body></html>)";

const char* kSecondFactorForm = R"(<!DOCTYPE html>
<html><head><title>Second factor</title></head><body>
<form method="post" action="login"><input name="totp_value" autocomplete="one-time-code">
<button>Verify</button></form></body></html>)";

const char* kGrantForm = R"(<!DOCTYPE html>
<html><head><title>Allow access</title></head><body>
<form method="post" action="login"><button name="grant">Allow</button></form></body></html>)";

// The message goes into the page as raw HTML, without escaping, so pass fixed texts and not
// request data. An empty message removes the placeholder and leaves no empty paragraph behind.
std::string loginForm(const std::string& message) {
    std::string page = kLoginForm;
    std::string text = message.empty() ? std::string() : "<p class=\"error\">" + message + "</p>\n";
    // The 9 is the length of "%MESSAGE%"; change both together, and keep the placeholder in the
    // form, because replace() throws when find() returns npos.
    page.replace(page.find("%MESSAGE%"), 9, text);
    return page;
}

void html(httplib::Response& response, int status, const std::string& page) {
    http::sendText(response, status, page, "text/html; charset=utf-8");
}

void oauthError(httplib::Response& response, int status, const char* error) {
    http::sendJson(response, status, Json{{"error", error}});
}

// Lists the field names without their values, which keeps passwords, codes and tokens out of the
// journal.
Json formKeys(const std::map<std::string, std::string>& form) {
    Json keys = Json::array();
    for (const auto& [key, value] : form) keys.push_back(key);
    return keys;
}

}  // namespace

// Decodes "id:secret" and compares the secret with the stored one. A missing header, another
// scheme, bad base64, an unknown id and a wrong secret all give nullopt, so callers cannot tell
// them apart. The prefix match is case-sensitive.
std::optional<OAuthClient> AuthRoutes::clientFromBasic(const httplib::Request& request) const {
    std::string header = request.get_header_value("Authorization");
    static constexpr std::string_view prefix = "Basic ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    bool ok = false;
    std::string decoded = crypto::base64Decode(std::string_view(header).substr(prefix.size()), ok);
    // The split is at the first colon, so a secret may hold colons but an id may not: "app:a:b" is
    // the id "app" with the secret "a:b".
    std::size_t colon = decoded.find(':');
    if (!ok || colon == std::string::npos) return std::nullopt;
    auto found = context_.state.clients.find(decoded.substr(0, colon));
    if (found == context_.state.clients.end()) return std::nullopt;
    if (!crypto::equalSecrets(found->second.secret, decoded.substr(colon + 1))) return std::nullopt;
    return found->second;
}

// A client with registered URIs must match one of them exactly, and the defaults below then do not
// apply.
bool AuthRoutes::redirectAllowed(const OAuthClient& client, const std::string& uri) const {
    if (!client.redirectURIs.empty()) {
        return std::find(client.redirectURIs.begin(), client.redirectURIs.end(), uri) != client.redirectURIs.end();
    }
    std::string port = context_.origin.substr(context_.origin.rfind(':'));
    return uri == context_.origin + "/oauth/" || uri == "http://localhost" + port + "/oauth/";
}

// Holds the state lock until the chosen handler returns, so the handlers must not lock it again. A
// known path with an unexpected method gets the same 404 as an unknown path.
void AuthRoutes::handle(const httplib::Request& request, httplib::Response& response, const std::string& path,
                        Json& journal) {
    std::lock_guard lock(context_.stateMutex);
    if (path == "login" && request.method == "GET") return loginPage(request, response);
    if (path == "login" && request.method == "POST") return loginPost(request, response, journal);
    if (path == "token" && request.method == "POST") return token(request, response, journal);
    http::sendText(response, 404, "Not found");
}

void AuthRoutes::redirectPage(httplib::Response& response) {
    html(response, 200, "<!DOCTYPE html><html><body><p>You are signed in. You may close this page.</p></body></html>");
}

void AuthRoutes::loginPage(const httplib::Request& request, httplib::Response& response) {
    auto client = clientFromBasic(request);
    if (!client) return http::sendText(response, 401, "Unknown client");
    std::string clientID = http::param(request, "client_id");
    std::string redirectURI = http::param(request, "redirect_uri");
    // The client is named twice, in the Basic header and in the query, and both must agree. No
    // session is started for a refused request, so each session holds a client and redirect that
    // passed this check.
    if (clientID != client->id || !redirectAllowed(*client, redirectURI) ||
        http::param(request, "response_type") != "code") {
        return http::sendText(response, 400, "Invalid sign-in request");
    }
    LoginSession session;
    session.clientID = clientID;
    session.redirectURI = redirectURI;
    std::string sid = context_.state.startLoginSession(session);
    response.set_header("Set-Cookie", std::string(kCookieName) + "=" + sid + "; Path=/; HttpOnly");
    html(response, 200, loginForm(""));
}

// The field that is present selects the step: "email" first, then "totp_value", then "grant". The
// later steps check the session's stage, so posting "grant" early shows the sign-in form instead
// of issuing a code.
void AuthRoutes::loginPost(const httplib::Request& request, httplib::Response& response, Json& journal) {
    auto form = http::parseForm(request.body);
    journal["form"] = formKeys(form);
    LoginSession* session = context_.state.loginSession(http::cookieValue(request.get_header_value("Cookie"), kCookieName));
    if (session == nullptr) return html(response, 200, loginForm("Your session has expired. Please start again."));

    if (form.count("email")) {
        // The credentials post repeats the client and the redirect; they must be the session's.
        if ((form.count("client_id") && form["client_id"] != session->clientID) ||
            (form.count("redirect_uri") && form["redirect_uri"] != session->redirectURI)) {
            // A mismatch also takes back progress made earlier in this session, so an old
            // Authenticated stage cannot be used for a grant afterwards.
            session->stage = LoginStage::Started;
            return html(response, 200, loginForm("Invalid sign-in request."));
        }
        auto account = context_.state.accounts.find(form["email"]);
        // The comparison with end() must come first, because the right-hand side reads the
        // account. An unknown address and a wrong password lead to the same message.
        bool valid = account != context_.state.accounts.end() &&
                     crypto::equalSecrets(crypto::passwordHash(form["password"], account->second.passwordSalt),
                                          account->second.passwordHash);
        if (!valid) {
            session->stage = LoginStage::Started;
            session->accountEmail.clear();
            return html(response, 200, loginForm("The e-mail address or the password is incorrect."));
        }
        session->accountEmail = account->first;
        // Each accepted password gives a fresh set of attempts at the second factor.
        session->secondFactorAttempts = 0;
        // An empty code means the account has no second factor, and the session goes straight to
        // the grant form.
        if (!account->second.secondFactorCode.empty()) {
            session->stage = LoginStage::PasswordAccepted;
            return html(response, 200, kSecondFactorForm);
        }
        session->stage = LoginStage::Authenticated;
        return html(response, 200, kGrantForm);
    }
    if (form.count("totp_value")) {
        if (session->stage != LoginStage::PasswordAccepted) return html(response, 200, loginForm(""));
        // The PasswordAccepted stage is set right after accountEmail is filled, so there is an
        // address to look up here. at() throws if the account has since gone.
        const Account& account = context_.state.accounts.at(session->accountEmail);
        if (crypto::equalSecrets(form["totp_value"], account.secondFactorCode)) {
            session->stage = LoginStage::Authenticated;
            return html(response, 200, kGrantForm);
        }
        // Guessing is cut short: after a few wrong codes the password is asked again.
        if (++session->secondFactorAttempts >= kMaxSecondFactorAttempts) {
            session->stage = LoginStage::Started;
            return html(response, 200, loginForm("Too many wrong codes. Please sign in again."));
        }
        return html(response, 200, kSecondFactorForm);
    }
    if (form.count("grant")) {
        if (session->stage != LoginStage::Authenticated) return html(response, 200, loginForm(""));
        // The code carries the client and redirect from the session, not from this post; token()
        // compares both when the code is redeemed.
        AuthorizationCode code;
        code.clientID = session->clientID;
        code.redirectURI = session->redirectURI;
        code.accountEmail = session->accountEmail;
        code.expires = nowMillis() + context_.state.codeLifetime;
        std::string text = context_.state.issueCode(code);
        // One sign-in yields one code: a second "grant" post finds the stage at Started and gets
        // the sign-in form.
        session->stage = LoginStage::Started;
        std::string separator = session->redirectURI.find('?') == std::string::npos ? "?" : "&";
        // 303 makes the browser follow with GET, so the form post is not repeated at the redirect
        // address.
        response.status = 303;
        response.set_header("Location", session->redirectURI + separator + "code=" + text);
        return;
    }
    html(response, 200, loginForm(""));
}

void AuthRoutes::token(const httplib::Request& request, httplib::Response& response, Json& journal) {
    // The field names are journalled before the client is checked, so refused requests leave a
    // trace too. A field that is absent reads as an empty string below, since operator[] inserts
    // one.
    auto form = http::parseForm(request.body);
    journal["form"] = formKeys(form);
    auto client = clientFromBasic(request);
    if (!client) return oauthError(response, 401, "invalid_client");
    std::string grantType = form["grant_type"];
    journal["grant_type"] = grantType;
    ServiceState& state = context_.state;
    // Shared ending of the three grants: it journals whom the tokens are for and sends the pair.
    // Lifetimes are kept in milliseconds but "expires_in" is in seconds, so 3600000 is sent as
    // 3600.
    auto answer = [&](const TokenPair& pair, const std::string& tenantID, const std::string& userID) {
        journal["tenant"] = tenantID;
        journal["user"] = userID;
        http::sendJson(response, 200,
                       {{"access_token", pair.access},
                        {"refresh_token", pair.refresh},
                        {"token_type", "Bearer"},
                        {"expires_in", state.tokenLifetime / 1000}});
    };

    if (grantType == "authorization_code") {
        // A refused code is 400: the client retries a 401 for ever.
        auto code = state.takeCode(form["code"]);
        // The code must be redeemed by the client it was issued to and with the same redirect URI
        // as at sign-in.
        if (!code || code->clientID != client->id || code->redirectURI != form["redirect_uri"]) {
            return oauthError(response, 400, "invalid_grant");
        }
        const Account& account = state.accounts.at(code->accountEmail);
        // The tokens are for the account's default tenant. If that tenant is gone, or has no user
        // for this account, the code is refused like an invalid one.
        Tenant* home = state.tenant(account.defaultTenantID);
        TenantUser* user = home ? state.userOfAccount(*home, account.email) : nullptr;
        if (user == nullptr) return oauthError(response, 400, "invalid_grant");
        return answer(state.issueTokens(home->id, user->id, account.email), home->id, user->id);
    }
    if (grantType == "refresh_token") {
        // A refused refresh token is 401: the client then falls back to a swap (a 400 would loop).
        auto grant = state.takeRefreshToken(form["refresh_token"]);
        // The tenant is looked up again because it may have disappeared since the refresh token
        // was issued.
        if (!grant || state.tenant(grant->tenantID) == nullptr) return oauthError(response, 401, "invalid_grant");
        return answer(state.issueTokens(grant->tenantID, grant->userID, grant->accountEmail), grant->tenantID,
                      grant->userID);
    }
    // Trades a live access token for a pair that speaks for another user of the same account,
    // possibly in another tenant.
    if (grantType == "swap_token") {
        auto grant = state.grantForAccessToken(form["access_token"]);
        if (!grant) return oauthError(response, 401, "invalid_grant");
        const std::string& wanted = form["user_id"];
        // The first tenant holding the wanted user decides. If that user belongs to another
        // account, or the grant has no account, the loop stops and ends in the same 401 as an
        // unknown user.
        for (auto& [tenantID, tenant] : state.tenants) {
            auto user = tenant.users.find(wanted);
            if (user == tenant.users.end()) continue;
            // The token and the wanted user must be the same person.
            if (grant->accountEmail.empty() || user->second.accountEmail != grant->accountEmail) break;
            return answer(state.issueTokens(tenantID, wanted, grant->accountEmail), tenantID, wanted);
        }
        return oauthError(response, 401, "invalid_grant");
    }
    oauthError(response, 400, "unsupported_grant_type");
}

}  // namespace quorvia::refserver
