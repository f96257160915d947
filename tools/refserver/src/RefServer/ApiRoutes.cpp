/*
 * Turns an HTTP request on the tenant API into a call on the tenant state and a JSON answer.
 * handle() splits the path, sends content reads on to content_ without a lock, then takes the
 * state mutex, authenticates and picks a handler by method and segments. Handlers check parameters
 * first, work through TenantOperations or the caller's tenant directly, and report refusals by
 * throwing ApiError. The lists hold pointers into the tenant's maps, so they rely on the mutex
 * that handle() keeps until the answer is built. upload() only routes multipart bodies to content_
 * and takes no lock itself.
 */
#include "RefServer/ApiRoutes.h"

#include <algorithm>
#include <map>
#include <set>

#include "RefServer/ApiError.h"
#include "RefServer/Dates.h"
#include "RefServer/HttpUtil.h"
#include "RefServer/Representation.h"

namespace quorvia::refserver {
namespace {

// Upper bound for "rows" in document lists, document searches and timeline requests; a larger
// value is refused with 400, not cut down to the limit.
constexpr int kMaxRows = 1000;
// Bounds each id list separately, both JSON arrays and the comma-separated "ids" of the folder
// list. A search may therefore name this many collections and as many folders.
constexpr std::size_t kMaxIDsPerRequest = 10000;

// Keeps empty parts, so "document/" gives "document" and "", and empty text gives one empty part.
// The result thus has at least one element, which lets handle() read segments[0] without a size
// check.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes text.size() so that a trailing separator still yields its empty last
    // part. After the last part start becomes text.size() + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Refuses an absent, null or non-string value with 400. An empty string passes, so a rule against
// empty names has to be applied by the code that receives the value.
std::string requiredText(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw badRequest(std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// Absent, null and "" all come back as the empty string, and callers treat that as "not given".
// Another type is still an error rather than being ignored.
std::string optionalText(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return {};
    if (!found->is_string()) throw badRequest(std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// Accepts an empty array and keeps order and duplicates. The size is tested before any element is
// copied, so an oversized list is refused without being walked.
std::vector<std::string> idArray(const Json& value, const char* what) {
    if (!value.is_array() || value.size() > kMaxIDsPerRequest) throw badRequest(std::string("\"") + what + "\" must be an array of ids");
    std::vector<std::string> ids;
    for (const auto& item : value) {
        if (!item.is_string()) throw badRequest(std::string("\"") + what + "\" must be an array of ids");
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

// Returns a reference into `body`, not a copy, so the body must outlive every use of the result.
const Json& paramsOf(const Json& body) {
    auto found = body.find("params");
    if (found == body.end() || !found->is_object()) throw badRequest("\"params\" must be an object");
    return *found;
}

// For query parameters, which arrive as text. Empty text, as from a parameter without a value,
// takes the fallback without a range check; signs, spaces and decimals are refused because only
// digits are allowed.
int boundedInteger(const std::string& text, int fallback, int low, int high, const char* what) {
    if (text.empty()) return fallback;
    // Nine digits give at most 999999999, which fits a 32-bit int, so std::stoi below can't throw
    // for overflow. Leading zeros count towards the nine: "0000000001" is refused although its
    // value is 1.
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw badRequest(std::string("invalid ") + what);
    }
    int value = std::stoi(text);
    if (value < low || value > high) throw badRequest(std::string("invalid ") + what);
    return value;
}

// The JSON counterpart of boundedInteger. Null counts as absent, while 5.0 and "5" are refused
// since neither is stored as a JSON integer.
int jsonInteger(const Json& object, const char* key, int fallback, int low, int high) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    if (!found->is_number_integer()) throw badRequest(std::string("\"") + key + "\" must be an integer");
    // Read as long long so that the range is checked before narrowing; casting to int first could
    // turn a huge number into one that seems to be in range.
    auto value = found->get<long long>();
    if (value < low || value > high) throw badRequest(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(value);
}

// What both the document list and the search hand to pageOfDocuments. Unless a search names a
// sort, the defaults give the newest version date first.
struct DocumentQuery {
    std::string sortField = "version-date";
    bool ascending = false;
    std::optional<Millis> to;    // inclusive
    std::optional<Millis> from;  // inclusive
    int offset = 0;
    int rows = 100;
};

// Every field name other than "upload-date" means the version date, so an unknown name has to be
// refused before it gets here, as searchDocuments does.
Millis sortDate(const Document& document, const std::string& field) {
    return field == "upload-date" ? document.current().uploadDate : document.current().versionDate;
}

// Filters by date, sorts, then cuts out the page, in that order, so offset and rows count only
// documents inside the date range. Takes the vector by value because it erases from it and
// reorders it.
Json pageOfDocuments(const Tenant& tenant, std::vector<const Document*> documents, const DocumentQuery& query,
                     const FieldSelection& fields) {
    // The range is tested against the version date even when the page is sorted by upload date.
    // Both ends are inclusive: a document dated exactly `from` or `to` stays.
    std::erase_if(documents, [&](const Document* d) {
        Millis date = d->current().versionDate;
        return (query.to && date > *query.to) || (query.from && date < *query.from);
    });
    auto less = [&](const Document* a, const Document* b) {
        if (query.sortField == "filename") {
            // Lowercased copies make the order ignore ASCII case, so "b.txt" comes before "C.txt".
            // Names that differ only in case compare equal here and fall through to the id.
            std::string left = a->current().filename, right = b->current().filename;
            std::transform(left.begin(), left.end(), left.begin(), ::tolower);
            std::transform(right.begin(), right.end(), right.begin(), ::tolower);
            if (left != right) return left < right;
        } else {
            Millis left = sortDate(*a, query.sortField), right = sortDate(*b, query.sortField);
            if (left != right) return left < right;
        }
        // The id settles ties, so the order is total. Without it, documents with equal dates could
        // change places between two requests, and a client paging by offset could miss one or see
        // it twice.
        return a->id < b->id;
    };
    std::sort(documents.begin(), documents.end(), [&](const Document* a, const Document* b) {
        // Descending order swaps the arguments instead of negating the result: !less(a, b) would
        // be true for an element compared with itself, which std::sort doesn't allow. The id
        // tie-break is reversed along with the rest.
        return query.ascending ? less(a, b) : less(b, a);
    });
    Json list = Json::array();
    // With offset 100 and rows 100 this takes indexes 100 to 199. An offset at or past the end
    // gives an empty list, not an error.
    for (std::size_t i = static_cast<std::size_t>(query.offset);
         i < documents.size() && list.size() < static_cast<std::size_t>(query.rows); ++i) {
        list.push_back(documentJson(tenant, *documents[i], fields));
    }
    return Json{{"documents", list}};
}

// Empty text means no bound and gives nullopt; text that parseDate can't read is a 400, so a
// mistyped date doesn't silently widen the result.
std::optional<Millis> dateParameter(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto parsed = parseDate(text);
    if (!parsed) throw badRequest("dates look like 2024-01-02T03:04:05.000+0000");
    return parsed;
}

// Shared by creating and updating a link. It checks only the types and the date format; whether
// the target exists is left to TenantOperations.
Link linkFromParams(const Json& body) {
    Link wanted;
    wanted.documentID = optionalText(body, "document-id");
    // At most one target is set, with the document before the collection and the collection before
    // the folder. A body with "document-id":"d1" and "folder":"f1" gives a link to d1, and the
    // folder value isn't even checked for its type.
    if (wanted.documentID.empty()) wanted.collection = optionalText(body, "collection");
    if (wanted.documentID.empty() && wanted.collection.empty()) wanted.folder = optionalText(body, "folder");
    auto access = body.find("access-control");
    if (access != body.end()) {
        if (!access->is_object()) throw badRequest("\"access-control\" must be an object");
        std::string expiry = optionalText(*access, "expiry-date");
        wanted.expiryDate = dateParameter(expiry);
        wanted.password = optionalText(*access, "password");
        // A null "view-only" is refused, unlike a null "max-downloads" below, which counts as not
        // given.
        if (access->contains("view-only")) {
            if (!(*access)["view-only"].is_boolean()) throw badRequest("\"view-only\" must be a boolean");
            wanted.viewOnly = (*access)["view-only"].get<bool>();
        }
        if (access->contains("max-downloads") && !(*access)["max-downloads"].is_null()) {
            if (!(*access)["max-downloads"].is_number_integer()) throw badRequest("\"max-downloads\" must be an integer");
            wanted.maxDownloads = (*access)["max-downloads"].get<std::int64_t>();
        }
    }
    return wanted;
}

}  // namespace

// Checks run from specific to general: content paths, the tenant list, settings and users,
// one-segment resources, then "{kind}/{id}". A branch that doesn't match falls through, so the
// single throw at the end answers unknown paths and unsupported methods alike.
void ApiRoutes::handle(const httplib::Request& request, httplib::Response& response, const std::string& path,
                       Json& journal) {
    std::vector<std::string> segments = split(path, '/');
    const std::string& method = request.method;
    // "document/{id};version=N" and ";preview=WxH": streamed without holding the state lock.
    if (segments.size() == 2 && segments[0] == "document" && segments[1].find(';') != std::string::npos) {
        // This is the one place that answers 405; elsewhere a method that isn't handled ends in
        // the 404 at the bottom.
        if (method != "GET") throw ApiError(405, "content is read with GET");
        std::vector<std::string> pieces = split(segments[1], ';');
        std::map<std::string, std::string> parameters;
        // Starts at 1 because piece 0 is the document id. "d1;version=3" gives the id "d1" and
        // version → "3"; a piece without "=" becomes a key with an empty value, and a repeated key
        // keeps its last value.
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            std::size_t equals = pieces[i].find('=');
            parameters[pieces[i].substr(0, equals)] = equals == std::string::npos ? "" : pieces[i].substr(equals + 1);
        }
        return content_.read(request, response, pieces[0], parameters, journal);
    }
    // Held until handle() returns, so the references and pointers that handlers take from the
    // state stay valid while the JSON is built from them. Handlers must not lock stateMutex again.
    std::lock_guard lock(context_.stateMutex);

    // Handled before the general authentication because tenants() needs only the account email
    // from the caller, whereas everything after it dereferences caller.tenant.
    if (segments.size() == 1 && segments[0] == "tenants" && method == "GET") {
        return tenants(authenticate(context_.state, request, false, journal), response);
    }
    Caller caller = authenticate(context_.state, request, true, journal);
    // Built for this request with the caller's tenant and user, so an id from the path or the body
    // is looked up on behalf of that user.
    TenantOperations operations(context_.state, *caller.tenant, caller.userID);
    const std::string& kind = segments[0];

    if (segments.size() == 3 && kind == "tenant" && segments[2] == "settings" && method == "GET") {
        return tenantSettings(caller, segments[1], response);
    }
    if (segments.size() == 2 && kind == "user" && method == "GET") {
        return user(caller, segments[1], response);
    }
    if (segments.size() == 1) {
        if (kind == "collections" && method == "GET") return listCollections(caller, request, response);
        if (kind == "folders" && method == "GET") return listFolders(caller, request, response);
        if (kind == "documents" && method == "GET") return listDocuments(caller, request, response);
        if (method == "POST" && (kind == "collections" || kind == "folders" || kind == "documents" ||
                                 kind == "links" || kind == "timeline")) {
            // Parsed once for the five POST resources. The condition above limits `kind` to those
            // names, which is why timeline() can be called at the end without a test.
            auto body = http::jsonBody(request);
            if (!body) throw badRequest("the body must be a JSON object");
            if (kind == "collections") {
                return http::sendJson(response, 201, {{"id", operations.createCollection(requiredText(*body, "name"))}});
            }
            if (kind == "folders") {
                std::string name = requiredText(*body, "name");
                auto parent = body->find("parent");
                if (parent == body->end() || !parent->is_string()) throw badRequest("\"parent\" must be a folder id or \"none\"");
                std::string parentID = parent->get<std::string>();
                std::string collectionID;
                // "none" asks for a top-level folder, and only then is "collection" needed.
                // {"name":"A","parent":"none","collection":"c1"} calls createFolder("A", "",
                // "c1"); with "parent":"f1" the collection argument stays empty.
                if (parentID == "none") {
                    parentID.clear();
                    collectionID = requiredText(*body, "collection");
                }
                return http::sendJson(response, 201, {{"id", operations.createFolder(name, parentID, collectionID)}});
            }
            if (kind == "documents") {
                // A JSON POST to "documents" only searches; new documents arrive as multipart
                // requests through upload().
                if (optionalText(*body, "action") != "search") throw badRequest("unknown action");
                return searchDocuments(caller, *body, response);
            }
            if (kind == "links") {
                Link& created = operations.createLink(linkFromParams(*body));
                return http::sendJson(response, 201, linkJson(created, context_.origin));
            }
            return timeline(caller, *body, response);
        }
    }
    if (segments.size() == 2 && !segments[1].empty()) {
        const std::string& id = segments[1];
        // The parameter name differs by resource: containers read "fields", documents read
        // "includes". Without it the default selection applies.
        auto fields = [&](const char* key) {
            return request.has_param(key) ? FieldSelection::fromList(request.get_param_value(key)) : FieldSelection();
        };
        if (kind == "collection" || kind == "folder") {
            bool isCollection = kind == "collection";
            if (method == "GET") {
                Json json = isCollection ? collectionJson(*caller.tenant, operations.collection(id), fields("fields"))
                                         : folderJson(*caller.tenant, operations.folder(id), fields("fields"));
                return http::sendJson(response, 200, json);
            }
            auto body = http::jsonBody(request);
            // Only PUT and POST need a body, and they are also the only branches below that
            // dereference it. Other methods pass this check and reach the 404.
            if ((method == "PUT" || method == "POST") && !body) throw badRequest("the body must be a JSON object");
            if (method == "PUT" && isCollection) {
                operations.renameCollection(id, requiredText(*body, "name"));
                return http::sendNoContent(response);
            }
            if (method == "PUT") return updateFolder(operations, id, *body, response);
            if (method == "POST") return containerAction(operations, isCollection, id, *body, response, journal);
        }
        if (kind == "document") {
            if (method == "GET") {
                return http::sendJson(response, 200,
                                      documentJson(*caller.tenant, operations.document(id), fields("includes")));
            }
            if (method == "DELETE") {
                // A document that couldn't be deleted is reported with status 200 and its id in
                // "failed-documents", so clients must look at the body or tell 204 from 200.
                if (operations.deleteDocument(id)) return http::sendNoContent(response);
                return http::sendJson(response, 200, {{"failed-documents", {id}}});
            }
            if (method == "POST") {
                auto body = http::jsonBody(request);
                if (!body) throw badRequest("the body must be a JSON object");
                return documentAction(operations, id, *body, response);
            }
        }
        if (kind == "link") {
            if (method == "GET") return http::sendJson(response, 200, linkJson(operations.link(id), context_.origin));
            if (method == "DELETE") {
                operations.deleteLink(id);
                return http::sendNoContent(response);
            }
            if (method == "PUT") {
                auto body = http::jsonBody(request);
                if (!body) throw badRequest("the body must be a JSON object");
                operations.updateLink(id, linkFromParams(*body));
                return http::sendNoContent(response);
            }
        }
    }
    throw ApiError(404, "no such resource");
}

// Without an id content_ is asked for a new document, with an id for a new version of that
// document. The empty-id check keeps "document/" from being taken as the first case.
void ApiRoutes::upload(const httplib::Request& request, httplib::Response& response, const std::string& path,
                       const httplib::ContentReader& reader, Json& journal) {
    std::vector<std::string> segments = split(path, '/');
    if (request.method == "POST" && segments.size() == 1 && segments[0] == "documents") {
        return content_.upload(request, response, {}, reader, journal);
    }
    if (request.method == "POST" && segments.size() == 2 && segments[0] == "document" && !segments[1].empty()) {
        return content_.upload(request, response, segments[1], reader, journal);
    }
    // The body is read off before refusing, since unread bytes on a kept-alive connection could be
    // taken for the start of the next request.
    drainBody(request, reader);
    throw ApiError(404, "uploads go to \"documents\" or \"document/{id}\"");
}

// Lists the tenants in which the account has a user. Expired or cancelled ones are included and
// only flagged, so the client has to decide what to do with them.
void ApiRoutes::tenants(const Caller& caller, httplib::Response& response) {
    Json list = Json::array();
    for (auto& [id, tenant] : context_.state.tenants) {
        TenantUser* user = context_.state.userOfAccount(tenant, caller.accountEmail);
        // The account has no user in this tenant, so the tenant is left out and its existence
        // isn't revealed.
        if (user == nullptr) continue;
        list.push_back({{"id", tenant.id},
                        {"name", tenant.name},
                        {"status", tenant.status},
                        {"expired", tenant.expired},
                        {"cancelled", tenant.cancelled},
                        {"mfa-enforced", tenant.mfaEnforced},
                        {"user",
                         {{"id", user->id},
                          {"email", user->email},
                          {"first-name", user->firstName},
                          {"last-name", user->lastName},
                          {"role", user->role},
                          {"status", user->status}}}});
    }
    // Stays empty when the account isn't found; the key is present in the answer either way.
    std::string defaultTenant;
    auto account = context_.state.accounts.find(caller.accountEmail);
    if (account != context_.state.accounts.end()) defaultTenant = account->second.defaultTenantID;
    http::sendJson(response, 200, {{"tenants", list}, {"default-tenant-id", defaultTenant}});
}

// Looks only in the caller's own tenant, so the id of another tenant's user gets the same 404 as
// an id that doesn't exist.
void ApiRoutes::user(const Caller& caller, const std::string& userID, httplib::Response& response) {
    auto found = caller.tenant->users.find(userID);
    if (found == caller.tenant->users.end()) throw ApiError(404, "no such user");
    const TenantUser& user = found->second;
    http::sendJson(response, 200,
                   {{"id", user.id}, {"email", user.email}, {"first-name", user.firstName}, {"last-name", user.lastName}});
}

void ApiRoutes::tenantSettings(const Caller& caller, const std::string& tenantID, httplib::Response& response) {
    // The id in the path selects nothing; it must merely agree with the token. An id that belongs
    // to no tenant therefore also gives 403, not 404.
    if (tenantID != caller.tenant->id) throw ApiError(403, "the token is for another tenant");
    http::sendJson(response, 200, caller.tenant->settings);
}

void ApiRoutes::listCollections(const Caller& caller, const httplib::Request& request, httplib::Response& response) {
    FieldSelection fields =
        request.has_param("fields") ? FieldSelection::fromList(request.get_param_value("fields")) : FieldSelection();
    std::vector<const Collection*> collections;
    for (const auto& [id, collection] : caller.tenant->collections) {
        const auto& hiddenFrom = collection.unsharedFrom;
        // A collection is listed unless the caller is named in its unsharedFrom, so an empty list
        // there means it is shown to everyone in the tenant.
        if (std::find(hiddenFrom.begin(), hiddenFrom.end(), caller.userID) == hiddenFrom.end()) collections.push_back(&collection);
    }
    std::sort(collections.begin(), collections.end(), [](const Collection* a, const Collection* b) {
        // Plain byte order, so "Zoo" comes before "apple", unlike the filename sort of documents.
        // The id keeps collections with equal names in a fixed order.
        return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
    Json list = Json::array();
    for (const Collection* collection : collections) list.push_back(collectionJson(*caller.tenant, *collection, fields));
    http::sendJson(response, 200, {{"collections", list}});
}

// Has four modes, and the first that applies wins: "ids", then "only-shared-folders", then
// "parent" as "none", then "parent" as a folder id. Parameters of the modes not chosen are
// ignored.
void ApiRoutes::listFolders(const Caller& caller, const httplib::Request& request, httplib::Response& response) {
    const Tenant& tenant = *caller.tenant;
    FieldSelection fields =
        request.has_param("fields") ? FieldSelection::fromList(request.get_param_value("fields")) : FieldSelection();
    std::vector<const Folder*> folders;
    std::string parent = http::param(request, "parent");
    if (request.has_param("ids")) {
        std::vector<std::string> ids = split(request.get_param_value("ids"), ',');
        if (ids.size() > kMaxIDsPerRequest) throw badRequest("too many ids");
        // Unknown ids are skipped without an error, so the answer can be shorter than the request,
        // and an id given twice appears twice. Since the result is sorted by name, clients must
        // match entries by id, not by position.
        for (const auto& id : ids) {
            auto found = tenant.folders.find(id);
            if (found != tenant.folders.end()) folders.push_back(&found->second);
        }
    } else if (http::param(request, "only-shared-folders") == "true") {
        bool topMost = http::param(request, "only-top-most") == "true";
        auto shared = [](const Folder& f) { return !f.users.empty() || !f.groups.empty(); };
        for (const auto& [id, folder] : tenant.folders) {
            if (!shared(folder)) continue;
            bool underShared = false;
            // Looks for another shared folder on this folder's path. If P is shared and contains
            // C, which is shared too, "only-top-most" lists P and drops C; without it both are
            // listed.
            for (const auto& ancestor : folderPath(tenant, folder)) {
                auto found = tenant.folders.find(ancestor);
                if (found != tenant.folders.end() && shared(found->second)) underShared = true;
            }
            if (!topMost || !underShared) folders.push_back(&folder);
        }
    } else if (parent == "none") {
        std::string collection = http::param(request, "collection");
        // An unknown collection is a 404, so the client can tell it from an existing collection
        // with no folders. The folder mode below does the same for its parent.
        if (tenant.collections.count(collection) == 0) throw notFound("collection");
        for (const auto& [id, folder] : tenant.folders) {
            // An empty `parent` marks a top-level folder; deeper folders of the same collection
            // are left out.
            if (folder.collection == collection && folder.parent.empty()) folders.push_back(&folder);
        }
    } else if (!parent.empty()) {
        if (tenant.folders.count(parent) == 0) throw notFound("folder");
        for (const auto& [id, folder] : tenant.folders) {
            if (folder.parent == parent) folders.push_back(&folder);
        }
    } else {
        throw badRequest("name \"parent\", \"ids\" or \"only-shared-folders\"");
    }
    std::sort(folders.begin(), folders.end(), [](const Folder* a, const Folder* b) {
        return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
    Json list = Json::array();
    for (const Folder* folder : folders) list.push_back(folderJson(tenant, *folder, fields));
    http::sendJson(response, 200, {{"folders", list}});
}

// Reads and checks the query parameters before looking at any document. The folder must be named
// explicitly: "none" selects a collection's top level, and a missing value is refused rather than
// listing everything.
void ApiRoutes::listDocuments(const Caller& caller, const httplib::Request& request, httplib::Response& response) {
    Tenant& tenant = *caller.tenant;
    TenantOperations operations(context_.state, tenant, caller.userID);
    DocumentQuery query;
    query.offset = boundedInteger(http::param(request, "offset"), 0, 0, 100000000, "offset");
    query.rows = boundedInteger(http::param(request, "rows"), 100, 1, kMaxRows, "rows");
    query.to = dateParameter(http::param(request, "last-change-to"));
    query.from = dateParameter(http::param(request, "last-change-from"));
    FieldSelection fields =
        request.has_param("includes") ? FieldSelection::fromList(request.get_param_value("includes")) : FieldSelection();
    std::string folder = http::param(request, "folder");
    std::vector<const Document*> documents;
    if (folder == "none") {
        std::string collection = http::param(request, "collection");
        // The returned collection isn't used; the call is made so that the lookup can refuse a bad
        // id before the documents are gathered.
        operations.collection(collection);
        // The collection's top level: documents filed in it but in none of its folders.
        for (const Document* document : operations.documentsInCollection(collection)) {
            // Only folders of this collection count. A document in c1 that also lies in a folder
            // of c2 still shows at the top level of c1, and a folder id that no longer resolves is
            // ignored.
            bool inFolder = std::any_of(document->folders.begin(), document->folders.end(), [&](const std::string& f) {
                auto found = tenant.folders.find(f);
                return found != tenant.folders.end() && found->second.collection == collection;
            });
            if (!inFolder) documents.push_back(document);
        }
    } else if (!folder.empty()) {
        operations.folder(folder);
        // False keeps to the folder itself; it is the argument that a search fills from "deep".
        documents = operations.documentsInFolder(folder, false);
    } else {
        throw badRequest("name \"folder\" (a folder id, or \"none\" with \"collection\")");
    }
    http::sendJson(response, 200, pageOfDocuments(tenant, std::move(documents), query, fields));
}

// Narrows by collections and folders first, then walks the tenant's documents and leaves date
// range, order and paging to pageOfDocuments.
void ApiRoutes::searchDocuments(const Caller& caller, const Json& body, httplib::Response& response) {
    Tenant& tenant = *caller.tenant;
    TenantOperations operations(context_.state, tenant, caller.userID);
    const Json& params = paramsOf(body);
    DocumentQuery query;
    query.offset = jsonInteger(params, "offset", 0, 0, 100000000);
    query.rows = jsonInteger(params, "rows", 100, 1, kMaxRows);
    FieldSelection fields;
    if (params.contains("fields")) {
        const Json& selection = params["fields"];
        if (!selection.is_object() || !selection.contains("includes") || !selection["includes"].is_array()) {
            throw badRequest("\"fields\" must be {\"includes\":[…]}");
        }
        fields = FieldSelection::fromArray(selection["includes"]);
    }
    if (params.contains("sort")) {
        const Json& sort = params["sort"];
        if (!sort.is_object()) throw badRequest("\"sort\" must be an object");
        std::string field = optionalText(sort, "field");
        std::string order = optionalText(sort, "order");
        static const std::set<std::string> known = {"score", "filename", "upload-date", "version-date"};
        if (!field.empty() && known.count(field) == 0) throw badRequest("unknown sort field");
        if (!order.empty() && order != "asc" && order != "desc") throw badRequest("unknown sort order");
        // No relevance is computed, so "score" is accepted and sorts by version date like a
        // missing field.
        query.sortField = field.empty() || field == "score" ? "version-date" : field;
        // Everything but "asc" is descending, including a missing order, so sorting by "filename"
        // alone runs from Z to A.
        query.ascending = order == "asc";
    }

    // Nullopt means that no container filter was given and every document qualifies; an empty set
    // means that a filter was given and nothing passed. Treating the two alike would turn a search
    // without hits into a full listing.
    std::optional<std::set<std::string>> matches;
    // Each filter is a union of its containers, and the filters are then intersected. If the
    // collections hold d1, d2 and d3 and the folders hold d2 and d4, only d2 remains. The new set
    // is built separately because the loop still reads the old one.
    auto intersect = [&](const std::vector<const Document*>& found) {
        std::set<std::string> ids;
        for (const Document* d : found) {
            if (!matches || matches->count(d->id) > 0) ids.insert(d->id);
        }
        matches = std::move(ids);
    };
    Json filter = params.contains("filter") ? params["filter"] : Json::object();
    if (!filter.is_object()) throw badRequest("\"filter\" must be an object");
    // An empty array still counts as a filter: nothing is found, so the search returns no
    // documents.
    if (filter.contains("collections")) {
        std::vector<const Document*> found;
        for (const auto& collection : idArray(filter["collections"], "collections")) {
            operations.collection(collection);
            auto inCollection = operations.documentsInCollection(collection);
            found.insert(found.end(), inCollection.begin(), inCollection.end());
        }
        intersect(found);
    }
    if (filter.contains("folders")) {
        const Json& folders = filter["folders"];
        if (!folders.is_object() || !folders.contains("ids")) throw badRequest("\"folders\" must be {\"ids\":[…]}");
        // Without "deep" the search stays in the named folders themselves.
        bool deep = folders.value("deep", false);
        std::vector<const Document*> found;
        for (const auto& folder : idArray(folders["ids"], "ids")) {
            operations.folder(folder);
            auto inFolder = operations.documentsInFolder(folder, deep);
            found.insert(found.end(), inFolder.begin(), inFolder.end());
        }
        intersect(found);
    }
    if (filter.contains("last-change")) {
        const Json& change = filter["last-change"];
        if (!change.is_object()) throw badRequest("\"last-change\" must be an object");
        // Only stored here; pageOfDocuments applies the bounds. A missing or null end leaves that
        // side open.
        query.to = dateParameter(optionalText(change, "to"));
        query.from = dateParameter(optionalText(change, "from"));
    }
    std::vector<const Document*> documents;
    // Walking the tenant's own map, instead of the lists found above, yields a document once even
    // if several named containers hold it. Trashed documents are dropped here for every kind of
    // search.
    for (const auto& [id, document] : tenant.documents) {
        if (!document.trashed && (!matches || matches->count(id) > 0)) documents.push_back(&document);
    }
    http::sendJson(response, 200, pageOfDocuments(tenant, std::move(documents), query, fields));
}

// "params" is required for every action and read first, so a body without it gets that error even
// when the action is unknown too.
void ApiRoutes::containerAction(TenantOperations& operations, bool isCollection, const std::string& id,
                                const Json& body, httplib::Response& response, Json& journal) {
    std::string action = optionalText(body, "action");
    const Json& params = paramsOf(body);
    if (action == "erase") {
        auto onlyOwned = params.find("only-owned-documents");
        // There is no default: the client must say whether the erase is limited to owned
        // documents, and null is refused as well.
        if (onlyOwned == params.end() || !onlyOwned->is_boolean()) {
            throw badRequest("\"only-owned-documents\" must be a boolean");
        }
        Json answer = isCollection ? operations.eraseCollection(id, onlyOwned->get<bool>())
                                   : operations.eraseFolder(id, onlyOwned->get<bool>());
        // Must follow the erase call, since it records what that call erased.
        journal["erased"] = operations.erased();
        return http::sendJson(response, 200, answer);
    }
    if (action != "add-documents" && action != "remove-documents") throw badRequest("unknown action");
    if (!params.contains("documents")) throw badRequest("\"documents\" is required");
    std::vector<std::string> documents = idArray(params["documents"], "documents");
    if (action == "add-documents") {
        if (isCollection) {
            operations.addDocumentsToCollection(id, documents);
        } else {
            operations.addDocumentsToFolder(id, documents);
        }
        return http::sendNoContent(response);
    }
    if (isCollection) {
        operations.removeDocumentsFromCollection(id, documents);
    } else {
        // Applies only to folders; for a collection the parameter isn't read. If absent it counts
        // as false, so the documents leave the folder but the request doesn't ask to take them out
        // of the collection.
        auto alsoCollection = params.find("remove-from-collection");
        if (alsoCollection != params.end() && !alsoCollection->is_boolean()) {
            throw badRequest("\"remove-from-collection\" must be a boolean");
        }
        operations.removeDocumentsFromFolder(id, documents,
                                             alsoCollection != params.end() && alsoCollection->get<bool>());
    }
    http::sendNoContent(response);
}

// Can rename, move or do both in one request. All values are read from the body before anything
// changes, so a move to "none" without a "collection" is refused before the rename has happened.
void ApiRoutes::updateFolder(TenantOperations& operations, const std::string& id, const Json& body,
                             httplib::Response& response) {
    bool renames = body.contains("name");
    bool moves = body.contains("parent");
    if (!renames && !moves) throw badRequest("name \"name\" or \"parent\"");
    std::string parent;
    std::string collection;
    if (moves) {
        parent = requiredText(body, "parent");
        // As in folder creation, "none" becomes an empty parent plus a required collection; under
        // a real parent the collection is passed on empty.
        if (parent == "none") {
            parent.clear();
            collection = requiredText(body, "collection");
        }
    }
    std::string name = renames ? requiredText(body, "name") : std::string();
    // Looks the folder up before the first change, so a bad id can be refused ahead of both steps.
    operations.folder(id);
    if (renames) operations.renameFolder(id, name);
    if (moves) operations.moveFolder(id, parent, collection);
    http::sendNoContent(response);
}

void ApiRoutes::documentAction(TenantOperations& operations, const std::string& id, const Json& body,
                               httplib::Response& response) {
    if (optionalText(body, "action") != "rename") throw badRequest("unknown action");
    const Json& params = paramsOf(body);
    // The number returned by the rename goes to the client, which needs it to know the document's
    // version afterwards.
    int version = operations.renameDocument(id, requiredText(params, "filename"));
    http::sendJson(response, 200, {{"version", version}});
}

// Two ways to read the same entries: "search" runs backwards from the newest with an offset, and
// "scroll" runs forwards from a known entry. Type filter and row limit are common to both.
void ApiRoutes::timeline(const Caller& caller, const Json& body, httplib::Response& response) {
    std::string action = optionalText(body, "action");
    if (action != "search" && action != "scroll") throw badRequest("unknown action");
    const Json& params = paramsOf(body);
    // Nullopt lets every entry through, while an empty "types" array lets none through. When types
    // are given, an entry without a string "type" is left out.
    std::optional<std::set<std::string>> types;
    if (params.contains("types")) {
        std::vector<std::string> names = idArray(params["types"], "types");
        types = std::set<std::string>(names.begin(), names.end());
    }
    int rows = jsonInteger(params, "rows", 100, 1, kMaxRows);
    auto wanted = [&](const TimelineEntry& entry) {
        if (!types) return true;
        auto type = entry.json.find("type");
        return type != entry.json.end() && type->is_string() && types->count(type->get<std::string>()) > 0;
    };
    const auto& entries = caller.tenant->timeline;
    Json list = Json::array();
    if (action == "search") {
        // Newest first, so that rows 1 gives the entry a fresh client starts after.
        int offset = jsonInteger(params, "offset", 0, 0, 100000000);
        int skipped = 0;
        for (auto it = entries.rbegin(); it != entries.rend() && list.size() < static_cast<std::size_t>(rows); ++it) {
            if (!wanted(*it)) continue;
            // The offset counts only entries that passed the type filter. With entries 1 to 5 all
            // wanted, offset 1 and rows 2 give 4 and then 3.
            if (skipped++ < offset) continue;
            list.push_back(it->json);
        }
        return http::sendJson(response, 200, {{"entries", list}});
    }
    // With no "previous-id" the scroll starts after sequence 0, so it begins at the first entry
    // with a positive number.
    std::uint64_t after = 0;
    std::string previous = optionalText(params, "previous-id");
    if (!previous.empty()) {
        auto sequence = ServiceState::entrySequence(previous);
        if (!sequence) throw badRequest("unknown \"previous-id\"");
        after = *sequence;
    }
    // While the timeline is held, a scroll looks as if nothing new had happened; a search still
    // shows the entries. A bad "previous-id" is refused above even then.
    if (caller.tenant->timelineHeld) return http::sendJson(response, 200, {{"entries", list}});
    // A binary search, so entries must be kept in ascending sequence order. It finds the first
    // entry strictly after the given one: with sequences 3, 5 and 8, both 5 and 6 lead to 8, so
    // the known entry isn't repeated and needn't still exist.
    auto first = std::upper_bound(entries.begin(), entries.end(), after,
                                  [](std::uint64_t value, const TimelineEntry& entry) { return value < entry.sequence; });
    // Oldest first, and rows counts only wanted entries, so a client can pass the last id it
    // received as the next "previous-id" and carry on without a gap.
    for (auto it = first; it != entries.end() && list.size() < static_cast<std::size_t>(rows); ++it) {
        if (wanted(*it)) list.push_back(it->json);
    }
    http::sendJson(response, 200, {{"entries", list}});
}

}  // namespace quorvia::refserver
