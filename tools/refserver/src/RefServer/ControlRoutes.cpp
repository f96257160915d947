/*
 * Carries out the control requests that shape the server from outside: reset and seeding, faults,
 * journal, held uploads, background load, and edits to tenants, users, tokens, documents and
 * timelines. ControlRoutes::handle() parses the body once, then compares the path with one name
 * after another; a branch sends its answer and returns, or throws and leaves the error answer to
 * Dispatcher::guarded(). Reset and the paths for faults, journal, upload hold and load come before
 * the state lock is taken. The paths after it run with the lock held until they return, and so do
 * event() and tenantState(), which take no lock of their own. The small readers at the top check
 * the type of a JSON field and name that field in the error.
 */
#include "RefServer/ControlRoutes.h"

#include "RefServer/ApiError.h"
#include "RefServer/HttpUtil.h"
#include "RefServer/OtherUser.h"
#include "RefServer/Representation.h"
#include "RefServer/Seed.h"
#include "RefServer/TenantOperations.h"
#include "RefServer/UpdateRoutes.h"

namespace quorvia::refserver {
namespace {

// Missing and null count as the same thing: an error when required, otherwise an empty string. An
// explicit "" passes even for a required key, and a value of another type is refused in both
// cases.
std::string text(const Json& body, const char* key, bool required = true) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) {
        if (required) throw badRequest(std::string("\"") + key + "\" is required");
        return {};
    }
    if (!found->is_string()) throw badRequest(std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// A missing key gives an empty list, but null does not count as missing here: it is refused
// because it is not an array. One item that is not a string refuses the whole list.
std::vector<std::string> texts(const Json& body, const char* key) {
    std::vector<std::string> values;
    auto found = body.find(key);
    if (found == body.end()) return values;
    if (!found->is_array()) throw badRequest(std::string("\"") + key + "\" must be an array");
    for (const auto& item : *found) {
        if (!item.is_string()) throw badRequest(std::string("\"") + key + "\" must hold strings");
        values.push_back(item.get<std::string>());
    }
    return values;
}

// The key is required. A value written as 2.0 is a floating-point number to the JSON parser and is
// refused, while 2 is taken.
int number(const Json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer()) throw badRequest(std::string("\"") + key + "\" must be an integer");
    return found->get<int>();
}

// A missing key leaves the target as it was, which lets one request change a single flag and keep
// the others.
void setFlag(const Json& body, const char* key, bool& target) {
    auto found = body.find(key);
    if (found == body.end()) return;
    if (!found->is_boolean()) throw badRequest(std::string("\"") + key + "\" must be a boolean");
    target = found->get<bool>();
}

// The reference points into the shared state, so the caller must hold the state lock for as long
// as it uses the tenant.
Tenant& tenantOf(ServiceState& state, const Json& body) {
    Tenant* tenant = state.tenant(text(body, "tenant"));
    if (tenant == nullptr) throw notFound("tenant");
    return *tenant;
}

// Events default to a colleague (a user without an account), so that they look like
// changes made elsewhere.
std::string actorOf(const Tenant& tenant, const Json& body) {
    std::string user = text(body, "user", false);
    if (!user.empty()) {
        // A named user must belong to this tenant; a user ID from another tenant is answered as
        // not found.
        if (tenant.users.count(user) == 0) throw notFound("user");
        return user;
    }
    // Checked before colleagueOf() is asked for somebody to act as.
    if (tenant.users.empty()) throw badRequest("the tenant has no users");
    return colleagueOf(tenant);
}

// Just "rate" is required. An absent "seed" or "count" keeps the default of LoadSettings, and an
// absent tenant or user is passed on as an empty string. The seed must be unsigned, so 7 is taken
// and -1 refused.
LoadSettings loadSettings(const Json& body) {
    LoadSettings settings;
    auto rate = body.find("rate");
    if (rate == body.end() || !rate->is_number()) throw badRequest("\"rate\" must be a number");
    settings.rate = rate->get<double>();
    if (body.contains("seed")) {
        if (!body["seed"].is_number_unsigned()) throw badRequest("\"seed\" must be a whole number");
        settings.seed = body["seed"].get<std::uint64_t>();
    }
    if (body.contains("count")) settings.count = number(body, "count");
    settings.tenant = text(body, "tenant", false);
    settings.user = text(body, "user", false);
    return settings;
}

}  // namespace

// Takes the state lock itself, so it must not be called with that lock held. If the seed does not
// load, the exception leaves before faults, upload hold, hang flag and journal are touched.
void resetService(ServerContext& context, const Json& seed) {
    // Stopped before the state is replaced and while the state lock is free, so that an operation
    // waiting for this lock does not stand in the way.
    context.load.stop();
    {
        std::lock_guard lock(context.stateMutex);
        try {
            loadSeed(context.state, seed);
        } catch (...) {
            // A seed that fails halfway would leave some of its tenants behind; clearing leaves an
            // empty state instead, and the caller still gets the error.
            context.state.clear();
            throw;
        }
    }
    // Reached after a successful load, with the state lock released again.
    context.faults.clear();
    context.uploadHold.releaseDiscarding();
    context.setHung(false);
    context.journal.clear();
}

// Builds the full picture of one tenant for the "state" path. It reads the shared state without
// locking, so the caller must hold the lock.
Json ControlRoutes::tenantState(const std::string& tenantID) {
    Tenant* tenant = context_.state.tenant(tenantID);
    if (tenant == nullptr) throw notFound("tenant");
    Json collections = Json::array(), folders = Json::array(), documents = Json::array(), links = Json::array();
    for (const auto& [id, c] : tenant->collections) collections.push_back(collectionJson(*tenant, c, {}));
    for (const auto& [id, f] : tenant->folders) folders.push_back(folderJson(*tenant, f, {}));
    for (const auto& [id, d] : tenant->documents) {
        Json json = documentJson(*tenant, d, {});
        // Trashed documents are listed along with the others, so this flag is what tells them
        // apart. It is added on top of what documentJson() delivers, as is the list of versions.
        json["trashed"] = d.trashed;
        Json versions = Json::array();
        for (const auto& v : d.versions)
            versions.push_back({{"version", v.number}, {"filename", v.filename}, {"size", v.size}, {"hash", v.md5}});
        json["versions"] = versions;
        documents.push_back(json);
    }
    for (const auto& [id, l] : tenant->links) links.push_back(linkJson(l, context_.origin));
    Json users = Json::array();
    for (const auto& [id, u] : tenant->users) {
        users.push_back({{"id", id}, {"email", u.email}, {"role", u.role}, {"blocked", u.blocked}, {"mfa-pending", u.mfaPending}});
    }
    // The timeline is given by its length alone, not by its entries.
    return Json{{"id", tenant->id},           {"name", tenant->name},         {"expired", tenant->expired},
                {"cancelled", tenant->cancelled}, {"mfa-enforced", tenant->mfaEnforced}, {"users", users},
                {"collections", collections}, {"folders", folders},           {"documents", documents},
                {"links", links},             {"timeline-length", tenant->timeline.size()}};
}

// Plays one event on a tenant through TenantOperations, in the name of the user from actorOf().
// The tenant and the actor are resolved before the type is looked at, so an unknown user is
// reported ahead of an unknown type. The arguments of an operation are read before it is called,
// so a missing field throws before the operation starts. The answer is an empty object, except for
// the two events that return a version number.
Json ControlRoutes::event(const Json& body) {
    Tenant& tenant = tenantOf(context_.state, body);
    TenantOperations operations(context_.state, tenant, actorOf(tenant, body));
    std::string type = text(body, "type");
    if (type == "document-lock-added") {
        operations.addLock(text(body, "document-id"), text(body, "lock"));
    } else if (type == "document-lock-removed") {
        operations.removeLock(text(body, "document-id"), text(body, "lock"));
    } else if (type == "document-ownership-changed") {
        operations.changeDocumentOwner(text(body, "document-id"), text(body, "owner"));
    } else if (type == "document-restored-from-trash") {
        operations.restoreDocument(text(body, "document-id"));
    } else if (type == "document-version-deleted") {
        operations.deleteVersion(text(body, "document-id"), number(body, "version"));
    } else if (type == "document-reverted") {
        return Json{{"version", operations.revertDocument(text(body, "document-id"), number(body, "version"))}};
    } else if (type == "document-moved-to-folder") {
        operations.moveDocumentToFolder(text(body, "document-id"), text(body, "source-folder"), text(body, "target-folder"));
    } else if (type == "document-new-version-uploaded") {
        // "content" is the text of the new version itself; without it an empty body is stored. The
        // body goes into the store first because uploadVersion() takes the stored result, not the
        // text.
        StoredBody stored = storeBody(context_.state.bodies(), text(body, "content", false));
        return Json{{"version", operations.uploadVersion(text(body, "document-id"), stored, text(body, "filename", false))}};
    } else if (type == "collection-shared") {
        operations.shareCollection(text(body, "collection"), texts(body, "users"), texts(body, "groups"));
    } else if (type == "collection-unshared") {
        // The user may be left out; the operation then gets an empty string.
        operations.unshareCollection(text(body, "collection"), text(body, "unshared-user", false));
    } else if (type == "collection-ownership-changed") {
        operations.changeCollectionOwner(text(body, "collection"), text(body, "owner"));
    } else if (type == "collection-auditing-enabled") {
        operations.enableAuditing(text(body, "collection"));
    } else if (type == "collection-opted-in" || type == "collection-opted-out") {
        // Both types share this branch: the comparison gives true for "collection-opted-in" and
        // false for "collection-opted-out".
        operations.setOptIn(text(body, "collection"), type == "collection-opted-in");
    } else if (type == "folder-shared") {
        operations.shareFolder(text(body, "folder"), texts(body, "users"), texts(body, "groups"));
    } else if (type == "folder-unshared") {
        operations.unshareFolder(text(body, "folder"), text(body, "unshared-user", false));
    } else if (type == "group-deleted") {
        operations.deleteGroup(text(body, "group"));
    } else if (type == "user-added-to-group") {
        operations.addUserToGroup(text(body, "group"), text(body, "member"));
    } else if (type == "user-removed-from-group") {
        operations.removeUserFromGroup(text(body, "group"), text(body, "member"));
    } else {
        throw badRequest("unknown event type");
    }
    return Json::object();
}

// A known path with a method it does not handle falls out of its block and runs on to one of the
// two "no such control" errors: PUT "faults" ends at the method check below the lock, POST
// "journal" at the last line.
void ControlRoutes::handle(const httplib::Request& request, httplib::Response& response, const std::string& path) {
    const std::string& method = request.method;
    Json body = Json::object();
    // An empty request body reads as an empty object, so the branches can look up keys without
    // testing for a body first.
    if (!request.body.empty()) {
        auto parsed = http::jsonBody(request);
        if (!parsed) throw badRequest("the body must be a JSON object");
        body = *parsed;
    }
    if (path == "reset" && method == "POST") {
        try {
            // Without a body the seed is a null value rather than the empty object, which keeps
            // "no seed given" apart from "{}". This branch has to stay ahead of the state lock
            // below, because resetService() takes that lock itself.
            resetService(context_, request.body.empty() ? Json() : body);
        } catch (const SeedError& error) {
            // By now the state has been cleared, so the client gets the reason for the refusal and
            // the service holds no tenants.
            throw badRequest(error.what());
        }
        return http::sendNoContent(response);
    }
    if (path == "faults") {
        if (method == "GET") return http::sendJson(response, 200, context_.faults.list());
        if (method == "DELETE") {
            context_.faults.clear();
            return http::sendNoContent(response);
        }
        if (method == "POST") {
            try {
                // The rule is checked by add(), whose std::invalid_argument is turned into a bad
                // request here; otherwise it would be answered as a 500.
                return http::sendJson(response, 201, {{"id", context_.faults.add(body)}});
            } catch (const std::invalid_argument& error) {
                throw badRequest(error.what());
            }
        }
    }
    if (path.rfind("faults/", 0) == 0 && method == "DELETE") {
        // The prefix "faults/" has 7 characters, so "faults/12" leaves the ID "12".
        if (!context_.faults.remove(path.substr(7))) throw notFound("fault");
        return http::sendNoContent(response);
    }
    if (path == "journal") {
        if (method == "DELETE") {
            context_.journal.clear();
            return http::sendNoContent(response);
        }
        if (method == "GET") {
            std::string since = http::param(request, "since");
            std::uint64_t after = 0;
            if (!since.empty()) {
                // At most 18 digits means at most 999999999999999999, which fits into 64 bits, so
                // std::stoull cannot overflow. The digit test also keeps out "-1", which
                // std::stoull would accept and wrap to a huge number.
                if (since.size() > 18 || since.find_first_not_of("0123456789") != std::string::npos) {
                    throw badRequest("\"since\" must be a number");
                }
                after = std::stoull(since);
            }
            // Without "since" the value stays 0.
            return http::sendJson(response, 200, context_.journal.since(after));
        }
    }

    if (path == "hold-uploads") {
        if (method == "GET") {
            return http::sendJson(response, 200,
                                  {{"hold", context_.uploadHold.on()}, {"waiting", context_.uploadHold.waiting()}});
        }
        if (method == "POST") {
            if (!body.contains("hold") || !body["hold"].is_boolean()) throw badRequest("\"hold\" must be true or false");
            // Tested here because value() below throws its own type error for a wrong type, and
            // that would be answered as a 500 instead of a bad request.
            if (body.contains("discard") && !body["discard"].is_boolean()) throw badRequest("\"discard\" must be true or false");
            context_.uploadHold.set(body["hold"].get<bool>(), body.value("discard", false));
            return http::sendNoContent(response);
        }
    }

    if (path == "load") {
        if (method == "GET") {
            return http::sendJson(response, 200, {{"running", context_.load.running()}, {"performed", context_.load.performed()}});
        }
        if (method == "DELETE") {
            context_.load.stop();
            // The count is read after the stop, so it includes what was performed up to then.
            return http::sendJson(response, 200, {{"performed", context_.load.performed()}});
        }
        if (method == "POST") {
            try {
                // Runs without the state lock, like the other load calls. Settings that start()
                // refuses with std::invalid_argument become a bad request.
                context_.load.start(loadSettings(body));
            } catch (const std::invalid_argument& error) {
                throw badRequest(error.what());
            }
            return http::sendNoContent(response);
        }
    }

    // Held until handle() returns, so the answers below are built from a state that nobody holding
    // the same lock can change meanwhile. Nothing called from here on may take this lock again.
    std::lock_guard lock(context_.stateMutex);
    ServiceState& state = context_.state;
    if (path == "state" && method == "GET") {
        std::string tenantID = http::param(request, "tenant");
        if (!tenantID.empty()) return http::sendJson(response, 200, tenantState(tenantID));
        Json tenants = Json::array();
        // Without a "tenant" parameter the answer lists them all, each built by the same function
        // as the single one.
        for (const auto& [id, tenant] : state.tenants) tenants.push_back(tenantState(id));
        return http::sendJson(response, 200, {{"tenants", tenants}});
    }
    // Reading the state is the one GET below the lock; everything after it changes something and
    // needs POST.
    if (method != "POST") throw ApiError(404, "no such control");
    if (path == "tenant") {
        Tenant& tenant = tenantOf(state, body);
        // Fields that are absent keep their value, here and in the "user" branch.
        setFlag(body, "expired", tenant.expired);
        setFlag(body, "cancelled", tenant.cancelled);
        setFlag(body, "mfa-enforced", tenant.mfaEnforced);
        if (body.contains("name")) tenant.name = text(body, "name");
        if (body.contains("status")) tenant.status = text(body, "status");
        if (body.contains("settings")) {
            if (!body["settings"].is_object()) throw badRequest("\"settings\" must be an object");
            // The given object replaces the settings as a whole; keys that it lacks are gone
            // afterwards.
            tenant.settings = body["settings"];
        }
        return http::sendNoContent(response);
    }
    // The Dispatcher serves control paths without waiting for the hang to end, which is why a
    // request with "hang" false can get through and end it.
    if (path == "hang" && method == "POST") {
        if (!body.contains("hang") || !body["hang"].is_boolean()) throw badRequest("\"hang\" must be true or false");
        context_.setHung(body["hang"].get<bool>());
        return http::sendNoContent(response);
    }
    if (path == "timeline-hold" && method == "POST") {
        Tenant& tenant = tenantOf(state, body);
        if (!body.contains("hold") || !body["hold"].is_boolean()) throw badRequest("\"hold\" must be true or false");
        tenant.timelineHeld = body["hold"].get<bool>();
        return http::sendNoContent(response);
    }
    if (path == "user") {
        Tenant& tenant = tenantOf(state, body);
        auto user = tenant.users.find(text(body, "user"));
        // The user is looked up in the named tenant alone, and the lookup comes before any change
        // is made.
        if (user == tenant.users.end()) throw notFound("user");
        setFlag(body, "blocked", user->second.blocked);
        setFlag(body, "mfa-pending", user->second.mfaPending);
        if (body.contains("role")) user->second.role = text(body, "role");
        return http::sendNoContent(response);
    }
    if (path == "expire-tokens") {
        std::string tenantID = text(body, "tenant", false);
        state.expireAccessTokens(tenantID);
        // Access tokens expire in either case. Refresh tokens are revoked on request, so by
        // default a client keeps the token it can renew with.
        if (body.value("refresh", false)) state.revokeRefreshTokens(tenantID);
        return http::sendNoContent(response);
    }
    if (path == "act-as") {
        Tenant& tenant = tenantOf(state, body);
        auto user = tenant.users.find(text(body, "user"));
        if (user == tenant.users.end()) throw notFound("user");
        // Issues a token pair for the user directly, with no password asked for, so a test can
        // make REST calls in the name of any user of the tenant.
        TokenPair pair = state.issueTokens(tenant.id, user->first, user->second.accountEmail);
        return http::sendJson(response, 200, {{"access_token", pair.access}, {"refresh_token", pair.refresh}});
    }
    if (path == "event") return http::sendJson(response, 200, event(body));
    if (path == "update") {
        publishUpdate(state, body);
        // Relies on publishUpdate() having set state.update. The link uses the "/updates/" prefix
        // that the Dispatcher routes to the update handler.
        return http::sendJson(response, 200, {{"sha512", state.update->sha512},
                                              {"url", context_.origin + "/updates/" + state.update->linkID}});
    }
    if (path == "timeline") {
        Tenant& tenant = tenantOf(state, body);
        // The entry is passed on as it came, whatever its JSON type. The ID in the answer is read
        // back from the stored entry, not from the request.
        if (!body.contains("entry")) throw badRequest("\"entry\" is required");
        const TimelineEntry& entry = state.appendEntry(tenant, body["entry"]);
        return http::sendJson(response, 200, {{"id", entry.json["id"]}});
    }
    if (path == "documents") {
        Tenant& tenant = tenantOf(state, body);
        TenantOperations operations(state, tenant, actorOf(tenant, body));
        // This local hides the HTTP request of the same name up to the end of the block.
        TenantOperations::NewDocument request;
        request.filename = text(body, "filename");
        // As with a new version, absent content stores an empty body, and the store comes first
        // because createDocument() takes the stored result.
        request.body = storeBody(state.bodies(), text(body, "content", false));
        request.folder = text(body, "folder", false);
        request.collections = texts(body, "collections");
        return http::sendJson(response, 201, {{"id", operations.createDocument(request)}});
    }
    throw ApiError(404, "no such control");
}

}  // namespace quorvia::refserver
