/*
 * Turns a JSON seed into live service records: clients, accounts, then tenants with their users,
 * groups, collections, folders, documents, links and timeline. Small typed readers fetch the JSON
 * values and report a bad one through fail(), which throws SeedError with the record's name in the
 * message. The order of loading matters, because records refer by id to records loaded before
 * them, and a reference is checked when it is read. A tenant is built as a local value and moved
 * into the state once its links are read; its timeline is appended after that. Default tenants of
 * accounts are settled last, when all tenants exist.
 */
#include "RefServer/Seed.h"

#include <stdexcept>

#include "RefServer/Crypto.h"
#include "RefServer/Dates.h"
#include "RefServer/TenantOperations.h"
#include "RefServer/UpdateRoutes.h"

namespace quorvia::refserver {
namespace {

// Inclusive limit of 67108864 bytes: the check in loadDocument refuses sizes above it, not the
// limit itself.
constexpr std::int64_t kMaxMadeUpSize = 64 * 1024 * 1024;

// Being noreturn, it lets the readers below use `found` right after a failed check without an else
// branch.
[[noreturn]] void fail(const std::string& where, const std::string& why) {
    throw SeedError("seed " + where + ": " + why);
}

// A JSON null counts as a missing key. An optional string that is absent comes back empty, so
// callers can't tell it from "" and test contains() where that matters. An empty string satisfies
// `required`.
std::string text(const Json& object, const char* key, const std::string& where, bool required = false) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (required) fail(where, std::string("missing \"") + key + "\"");
        return {};
    }
    if (!found->is_string()) fail(where, std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

// Unlike text(), a value of the wrong type is not an error here: "yes" or 1 gives the fallback,
// just as a missing key does.
bool flag(const Json& object, const char* key, bool fallback = false) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Order and duplicates are kept as listed. A missing or null key gives an empty list, but one item
// that is not a string refuses the seed.
std::vector<std::string> texts(const Json& object, const char* key, const std::string& where) {
    std::vector<std::string> values;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return values;
    if (!found->is_array()) fail(where, std::string("\"") + key + "\" must be an array");
    for (const auto& item : *found) {
        if (!item.is_string()) fail(where, std::string("\"") + key + "\" must hold strings");
        values.push_back(item.get<std::string>());
    }
    return values;
}

// Missing, null and empty all mean "no date"; text that is present but can't be parsed is an error
// rather than being dropped.
std::optional<Millis> date(const Json& object, const char* key, const std::string& where) {
    std::string value = text(object, key, where);
    if (value.empty()) return std::nullopt;
    auto parsed = parseDate(value);
    if (!parsed) fail(where, std::string("\"") + key + "\" is not a date like 2024-01-02T03:04:05.000+0000");
    return parsed;
}

// Returns a reference into `object`, or to one shared empty array, so that callers can loop
// without a null check. The result must not outlive the JSON object passed in.
const Json& array(const Json& object, const char* key, const std::string& where) {
    static const Json empty = Json::array();
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return empty;
    if (!found->is_array()) fail(where, std::string("\"") + key + "\" must be an array");
    return *found;
}

// Gives a record its id: the seed's own, or a generated one when it is missing or empty. Ids are
// unique across the whole state, not per kind or tenant, so a folder and a document can't both be
// "x1". An id of 128 bytes is accepted, one of 129 is refused.
std::string claim(ServiceState& state, const Json& object, const std::string& where, const std::string& prefix) {
    std::string id = text(object, "id", where);
    if (id.empty()) return state.newID(prefix);
    if (id.size() > 128) fail(where, "identifier too long");
    if (!state.claimID(id)) fail(where, "identifier \"" + id + "\" is used twice");
    return id;
}

// Must run before loadTenant, which looks up the account each user names. The default tenant is
// just copied here, since no tenant exists yet; loadSeed checks it at the end.
void loadAccounts(ServiceState& state, const Json& seed) {
    for (const auto& item : array(seed, "accounts", "")) {
        Account account;
        account.email = text(item, "email", "account", true);
        std::string where = "account " + account.email;
        std::string password = text(item, "password", where, true);
        // The salt is drawn anew on each load, so the same seed password gives a different stored
        // hash every time. The password itself is not kept in the account.
        account.passwordSalt = crypto::randomHex(16);
        account.passwordHash = crypto::passwordHash(password, account.passwordSalt);
        account.secondFactorCode = text(item, "second-factor", where);
        account.firstName = text(item, "first-name", where);
        account.lastName = text(item, "last-name", where);
        account.defaultTenantID = text(item, "default-tenant", where);
        // emplace leaves an existing entry alone and returns false in `second`, which is how a
        // repeated e-mail is noticed.
        if (!state.accounts.emplace(account.email, account).second) fail(where, "e-mail used twice");
    }
}

// Needs the tenant's collections and folders in place, with each folder's collection already
// resolved, because the document is checked against them and inherits from them.
void loadDocument(ServiceState& state, Tenant& tenant, const Json& item) {
    Document document;
    document.id = claim(state, item, "document in tenant " + tenant.id, "d");
    std::string where = "document " + document.id;
    document.owner = text(item, "owner", where);
    DocumentVersion version;
    version.filename = text(item, "filename", where, true);
    // Every version has a body: given as text or Base64, or made up to the given size.
    std::string content = text(item, "content", where);
    // "content-base64" wins over "content", and "size" counts when neither key is present. Even a
    // null "content" switches the made-up body off and leaves an empty one. With none of the three
    // the body is empty too.
    if (item.contains("content-base64")) {
        bool ok = false;
        content = crypto::base64Decode(text(item, "content-base64", where), ok);
        if (!ok) fail(where, "\"content-base64\" is not Base64");
    } else if (!item.contains("content") && item.contains("size")) {
        // The integer test comes first, so that get() is not called on a string or an object.
        if (!item["size"].is_number_integer() || item["size"].get<std::int64_t>() < 0 ||
            item["size"].get<std::int64_t>() > kMaxMadeUpSize) {
            fail(where, "\"size\" must be an integer from 0 to 64 MiB");
        }
        // The filler is 45 bytes long and the last copy is cut to fit: a size of 100 takes 45 + 45
        // + 10 bytes. The same size therefore gives the same content on each load.
        static const std::string filler = "The quick brown fox jumps over the lazy dog.\n";
        auto size = static_cast<std::size_t>(item["size"].get<std::int64_t>());
        content.reserve(size);
        while (content.size() < size) content.append(filler, 0, std::min(filler.size(), size - content.size()));
    }
    // The bytes go to the state's body store; the version keeps the key to find them again, along
    // with their size and MD5.
    StoredBody body = storeBody(state.bodies(), content);
    version.size = body.size;
    version.md5 = body.md5;
    version.bodyKey = body.key;
    // A missing or non-integer "version" falls back to 1, while an integer below 1 is refused by
    // the next check.
    version.number = item.contains("version") && item["version"].is_number_integer() ? item["version"].get<int>() : 1;
    if (version.number < 1) fail(where, "\"version\" starts at 1");
    Millis now = nowMillis();
    // Version dates are unique within a tenant, so the stored date may be some milliseconds later
    // than the one asked for. Documents seeded without dates often share the same `now` and are
    // spread out this way. The upload date defaults to the allocated date, not to the wanted one.
    version.versionDate = state.allocateVersionDate(tenant, date(item, "version-date", where).value_or(now));
    version.uploadDate = date(item, "upload-date", where).value_or(version.versionDate);
    document.versions.push_back(version);
    for (const auto& c : texts(item, "collections", where)) {
        if (tenant.collections.count(c) == 0) fail(where, "unknown collection " + c);
        document.collections.insert(c);
    }
    // A document in a folder also belongs to that folder's collection, so the seed need not list
    // it under "collections". Both are sets, so naming it twice does no harm.
    for (const auto& f : texts(item, "folders", where)) {
        auto found = tenant.folders.find(f);
        if (found == tenant.folders.end()) fail(where, "unknown folder " + f);
        document.folders.insert(f);
        document.collections.insert(found->second.collection);
    }
    document.locks = texts(item, "locks", where);
    document.lockedBy = text(item, "locked-by", where);
    if (item.contains("representations") && item["representations"].is_object()) {
        document.jpg = text(item["representations"], "jpg", where);
        document.png = text(item["representations"], "png", where);
    }
    // Stays unset when the seed has no date, which leaves the document without an archived date.
    document.archivedDate = date(item, "archived-date", where);
    document.trashed = flag(item, "trashed");
    tenant.documents[document.id] = document;
}

// Reads the parts in the order of their references: users name accounts, folders name collections,
// documents name both, and links name any of the three. Moving a block up would make valid
// references look unknown.
void loadTenant(ServiceState& state, const Json& item) {
    Tenant tenant;
    tenant.id = text(item, "id", "tenant", true);
    std::string where = "tenant " + tenant.id;
    // A tenant must bring its own id, so claim(), which would generate one, is not used; the id
    // still shares the common pool.
    if (!state.claimID(tenant.id)) fail(where, "identifier used twice");
    tenant.name = text(item, "name", where, true);
    tenant.status = item.contains("status") ? text(item, "status", where) : "active";
    tenant.expired = flag(item, "expired");
    tenant.cancelled = flag(item, "cancelled");
    tenant.mfaEnforced = flag(item, "mfa-enforced");
    if (item.contains("settings")) {
        if (!item["settings"].is_object()) fail(where, "\"settings\" must be an object");
        tenant.settings = item["settings"];
    }

    for (const auto& u : array(item, "users", where)) {
        TenantUser user;
        user.id = text(u, "id", where + " user", true);
        if (!state.claimID(user.id)) fail(where, "user identifier " + user.id + " used twice");
        user.accountEmail = text(u, "account", where);
        if (!user.accountEmail.empty() && state.accounts.count(user.accountEmail) == 0) {
            fail(where, "user " + user.id + " names an unknown account");
        }
        // The account supplies defaults for the e-mail and the names. A key present in the user
        // record wins even when it is null or empty, so a seed can blank a name that the account
        // has. A user without an account gets empty strings instead.
        const Account* account = user.accountEmail.empty() ? nullptr : &state.accounts.at(user.accountEmail);
        user.email = u.contains("email") ? text(u, "email", where) : (account ? account->email : "");
        user.firstName = u.contains("first-name") ? text(u, "first-name", where) : (account ? account->firstName : "");
        user.lastName = u.contains("last-name") ? text(u, "last-name", where) : (account ? account->lastName : "");
        // Role and status keep the defaults of TenantUser unless the seed has the key.
        if (u.contains("role")) user.role = text(u, "role", where);
        if (u.contains("status")) user.status = text(u, "status", where);
        user.blocked = flag(u, "blocked");
        user.mfaPending = flag(u, "mfa-pending");
        tenant.users[user.id] = user;
    }
    for (const auto& g : array(item, "groups", where)) {
        Group group;
        group.id = claim(state, g, where + " group", "g");
        for (const auto& member : texts(g, "members", where)) group.members.insert(member);
        tenant.groups[group.id] = group;
    }
    for (const auto& c : array(item, "collections", where)) {
        Collection collection;
        collection.id = claim(state, c, where + " collection", "c");
        std::string here = "collection " + collection.id;
        collection.name = text(c, "name", here, true);
        collection.owner = text(c, "owner", here);
        collection.users = texts(c, "users", here);
        collection.groups = texts(c, "groups", here);
        // Listing a user or a group makes the collection shared even if the seed says "shared":
        // false.
        collection.shared = flag(c, "shared") || !collection.users.empty() || !collection.groups.empty();
        if (c.contains("filter-params")) collection.filterParams = c["filter-params"];
        collection.auditing = flag(c, "auditing");
        collection.needToOptIn = flag(c, "need-to-opt-in");
        collection.archivedDate = date(c, "archived-date", here);
        tenant.collections[collection.id] = collection;
    }
    // Folders may name parents listed after them.
    const Json& folders = array(item, "folders", where);
    // First pass: store each folder as written, without checking its parent or collection, since
    // either may still be open at this point.
    for (const auto& f : folders) {
        Folder folder;
        folder.id = claim(state, f, where + " folder", "f");
        std::string here = "folder " + folder.id;
        folder.name = text(f, "name", here, true);
        folder.collection = text(f, "collection", here);
        folder.parent = text(f, "parent", here);
        // "none" is another way to write a top-level folder; from here on an empty parent is the
        // single form.
        if (folder.parent == "none") folder.parent.clear();
        folder.owner = text(f, "owner", here);
        folder.users = texts(f, "users", here);
        folder.groups = texts(f, "groups", here);
        tenant.folders[folder.id] = folder;
    }
    for (auto& [id, folder] : tenant.folders) {
        // The collection follows from the parent chain when only the parent is given.
        std::string cursor = id;
        // Climbs until a folder has a collection or no parent. If C lies in B, B in A, and just A
        // names "c1", the walk from C visits B and A, and C gets "c1". `seen` stops the walk when
        // A and B name each other and neither has a collection.
        std::set<std::string> seen;
        while (tenant.folders.at(cursor).collection.empty() && !tenant.folders.at(cursor).parent.empty()) {
            if (!seen.insert(cursor).second) fail("folder " + id, "parent cycle");
            cursor = tenant.folders.at(cursor).parent;
            if (tenant.folders.count(cursor) == 0) fail("folder " + id, "unknown parent " + cursor);
        }
        if (folder.collection.empty()) folder.collection = tenant.folders.at(cursor).collection;
        // Also catches a top-level folder without a collection: the walk ends at once, the
        // collection stays empty, and no collection has an empty id.
        if (tenant.collections.count(folder.collection) == 0) fail("folder " + id, "unknown collection");
        // The walk above doesn't start for a folder that names its own collection, so its parent
        // has not been looked up yet.
        if (!folder.parent.empty()) {
            auto parent = tenant.folders.find(folder.parent);
            if (parent == tenant.folders.end()) fail("folder " + id, "unknown parent " + folder.parent);
        }
    }
    // Needs the loop above to have finished: by now each parent is known to exist, so at() can't
    // throw, and each collection is filled in. This pass finds the cycles among folders that name
    // their collections, which the first walk skips.
    for (auto& [id, folder] : tenant.folders) {
        std::set<std::string> seen = {id};
        for (std::string up = folder.parent; !up.empty(); up = tenant.folders.at(up).parent) {
            if (!seen.insert(up).second) fail("folder " + id, "parent cycle");
            if (tenant.folders.at(up).collection != folder.collection) fail("folder " + id, "parent in another collection");
        }
    }
    for (const auto& d : array(item, "documents", where)) loadDocument(state, tenant, d);
    for (const auto& l : array(item, "links", where)) {
        Link link;
        link.id = claim(state, l, where + " link", "l");
        std::string here = "link " + link.id;
        link.documentID = text(l, "document-id", here);
        link.collection = text(l, "collection", here);
        link.folder = text(l, "folder", here);
        // Points at the linkID field of the link's target. A document is tried first, then a
        // collection, then a folder; an id that is empty or unknown falls through to the next
        // kind, and the seed is refused if none matches.
        std::string* holder = nullptr;
        if (!link.documentID.empty() && tenant.documents.count(link.documentID)) {
            holder = &tenant.documents.at(link.documentID).linkID;
        } else if (!link.collection.empty() && tenant.collections.count(link.collection)) {
            holder = &tenant.collections.at(link.collection).linkID;
        } else if (!link.folder.empty() && tenant.folders.count(link.folder)) {
            holder = &tenant.folders.at(link.folder).linkID;
        }
        if (!holder) fail(here, "needs an existing document-id, collection or folder");
        *holder = link.id;
        // Without "access-control" an empty object stands in, so the reads below yield no expiry
        // date, no password and view-only off.
        const Json access = l.contains("access-control") ? l["access-control"] : Json::object();
        link.expiryDate = date(access, "expiry-date", here);
        if (access.contains("max-downloads") && access["max-downloads"].is_number_integer()) {
            link.maxDownloads = access["max-downloads"].get<std::int64_t>();
        }
        link.password = text(access, "password", here);
        link.viewOnly = flag(access, "view-only");
        link.downloads = l.contains("downloads") && l["downloads"].is_number_integer() ? l["downloads"].get<std::int64_t>() : 0;
        tenant.links[link.id] = link;
    }
    std::string tenantID = tenant.id;
    // The timeline is appended to the tenant held in the state, not to the local one, which has
    // been moved from. appendEntry numbers the entries in seed order and overwrites any "id" they
    // carry.
    Tenant& stored = state.tenants[tenantID] = std::move(tenant);
    for (const auto& entry : array(item, "timeline", where)) state.appendEntry(stored, entry);
}

}  // namespace

void loadSeed(ServiceState& state, const Json& seed) {
    // Comes before any check, so a refused seed also drops the earlier records. It resets both
    // lifetimes to their defaults as well, which the two settings below may then replace.
    state.clear();
    if (seed.is_null()) return;
    if (!seed.is_object()) fail("", "must be a JSON object");
    if (seed.contains("token-lifetime-seconds") && seed["token-lifetime-seconds"].is_number_integer()) {
        // Seeds give seconds and the state counts milliseconds: 90 becomes 90000.
        state.tokenLifetime = seed["token-lifetime-seconds"].get<Millis>() * 1000;
    }
    if (seed.contains("code-lifetime-seconds") && seed["code-lifetime-seconds"].is_number_integer()) {
        state.codeLifetime = seed["code-lifetime-seconds"].get<Millis>() * 1000;
    }
    for (const auto& item : array(seed, "clients", "")) {
        OAuthClient client;
        client.id = text(item, "id", "client", true);
        client.secret = text(item, "secret", "client " + client.id, true);
        client.redirectURIs = texts(item, "redirect-uris", "client " + client.id);
        state.clients[client.id] = client;
    }
    loadAccounts(state, seed);
    for (const auto& item : array(seed, "tenants", "")) loadTenant(state, item);
    if (seed.contains("update")) {
        // Whatever standard exception publishUpdate throws is turned into SeedError, so callers
        // have one type to catch.
        try {
            publishUpdate(state, seed["update"]);
        } catch (const std::exception& error) {
            fail("update", error.what());
        }
    }
    // An account without a default gets the first tenant, in the order of the map, that has a user
    // for its e-mail.
    for (auto& [email, account] : state.accounts) {
        if (account.defaultTenantID.empty()) {
            for (auto& [id, tenant] : state.tenants) {
                if (state.userOfAccount(tenant, email)) {
                    account.defaultTenantID = id;
                    break;
                }
            }
        }
        // Covers three cases: a default naming an unknown tenant, one naming a tenant where the
        // account has no user, and an account that belongs to no tenant, whose default is still
        // empty.
        Tenant* home = state.tenant(account.defaultTenantID);
        if (home == nullptr || state.userOfAccount(*home, email) == nullptr) {
            fail("account " + email, "default tenant must be a tenant the account belongs to");
        }
    }
}

}  // namespace quorvia::refserver
