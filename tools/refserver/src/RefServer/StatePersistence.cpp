// The whole state as JSON, for "--state FILE": records, counters and the hashes of the
// tokens, so that a restarted server keeps its data and its signed-in clients.
#include "RefServer/ServiceState.h"

#include <stdexcept>

namespace quorvia::refserver {
namespace {

// Writes an absent value as null instead of leaving the key out, because the loading side reads
// these keys with at(), which throws when a key is missing.
template <typename T>
Json optionalValue(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// Undoes optionalValue: null becomes an empty optional, and anything else is converted to T, which
// throws when the JSON type does not fit. A stored 0 therefore comes back as a set value of 0, not
// as absent.
template <typename T>
std::optional<T> optionalFrom(const Json& json) {
    if (json.is_null()) return std::nullopt;
    return json.get<T>();
}

// Each element of the brace list is a pair that starts with a string, so the JSON library builds
// an object from it and not an array; the record literals below rely on the same rule. The token's
// hash is not in the record, since toJson uses it as the key.
Json grantJson(const Grant& grant) {
    return {{"tenant", grant.tenantID}, {"user", grant.userID}, {"account", grant.accountEmail}, {"expires", grant.expires}};
}

// Fills Grant by position, so the four values must stay in the order of its fields.
Grant grantFrom(const Json& json) {
    return Grant{json.at("tenant"), json.at("user"), json.at("account"), json.at("expires")};
}

// Turns the tenant's maps into arrays of records. The map keys are not written: tenantFrom
// rebuilds them from each record's own id, which works as long as a record is stored under its id.
Json tenantJson(const Tenant& tenant) {
    // Created as arrays up front, so that a tenant without users or links gives [] and not null.
    Json users = Json::array(), groups = Json::array(), collections = Json::array(), folders = Json::array(),
         documents = Json::array(), links = Json::array(), timeline = Json::array();
    for (const auto& [id, u] : tenant.users) {
        users.push_back({{"id", u.id}, {"account", u.accountEmail}, {"email", u.email}, {"first-name", u.firstName},
                         {"last-name", u.lastName}, {"role", u.role}, {"status", u.status}, {"blocked", u.blocked},
                         {"mfa-pending", u.mfaPending}});
    }
    for (const auto& [id, g] : tenant.groups) groups.push_back({{"id", g.id}, {"members", g.members}});
    for (const auto& [id, c] : tenant.collections) {
        collections.push_back({{"id", c.id}, {"name", c.name}, {"owner", c.owner}, {"users", c.users}, {"groups", c.groups},
                               {"shared", c.shared}, {"link", c.linkID}, {"filter-params", optionalValue(c.filterParams)},
                               {"auditing", c.auditing}, {"need-to-opt-in", c.needToOptIn},
                               {"archived-date", optionalValue(c.archivedDate)}});
    }
    for (const auto& [id, f] : tenant.folders) {
        folders.push_back({{"id", f.id}, {"name", f.name}, {"collection", f.collection}, {"parent", f.parent},
                           {"owner", f.owner}, {"users", f.users}, {"groups", f.groups}, {"link", f.linkID}});
    }
    for (const auto& [id, d] : tenant.documents) {
        // The array keeps the versions in order. Only the key of a body goes into the file; the
        // content stays in the body store, so a state file needs that store beside it.
        Json versions = Json::array();
        for (const auto& v : d.versions) {
            versions.push_back({{"number", v.number}, {"filename", v.filename}, {"size", v.size}, {"md5", v.md5},
                                {"body", v.bodyKey}, {"version-date", v.versionDate}, {"upload-date", v.uploadDate}});
        }
        documents.push_back({{"id", d.id}, {"owner", d.owner}, {"versions", versions}, {"collections", d.collections},
                             {"folders", d.folders}, {"locks", d.locks}, {"locked-by", d.lockedBy}, {"jpg", d.jpg},
                             {"png", d.png}, {"link", d.linkID}, {"archived-date", optionalValue(d.archivedDate)},
                             {"trashed", d.trashed}});
    }
    for (const auto& [id, l] : tenant.links) {
        links.push_back({{"id", l.id}, {"document-id", l.documentID}, {"collection", l.collection}, {"folder", l.folder},
                         {"expiry-date", optionalValue(l.expiryDate)}, {"max-downloads", optionalValue(l.maxDownloads)},
                         {"password", l.password}, {"view-only", l.viewOnly}, {"downloads", l.downloads}});
    }
    for (const auto& entry : tenant.timeline) timeline.push_back({{"sequence", entry.sequence}, {"entry", entry.json}});
    // The used version dates are saved as a list of their own: a date stays in use after
    // deleteVersion has removed its version, so the list could not be gathered again from the
    // documents.
    return {{"id", tenant.id}, {"name", tenant.name}, {"status", tenant.status}, {"expired", tenant.expired},
            {"cancelled", tenant.cancelled}, {"mfa-enforced", tenant.mfaEnforced}, {"settings", tenant.settings},
            {"users", users}, {"groups", groups}, {"collections", collections}, {"folders", folders},
            {"documents", documents}, {"links", links}, {"timeline", timeline},
            {"used-version-dates", tenant.usedVersionDates}};
}

// Reads back what tenantJson wrote, so a key renamed in one must be renamed in the other. A key
// missing from the file makes at() throw, and fromJson lets that exception through to its caller.
Tenant tenantFrom(const Json& json) {
    Tenant tenant;
    tenant.id = json.at("id");
    tenant.name = json.at("name");
    tenant.status = json.at("status");
    tenant.expired = json.at("expired");
    tenant.cancelled = json.at("cancelled");
    tenant.mfaEnforced = json.at("mfa-enforced");
    tenant.settings = json.at("settings");
    for (const auto& u : json.at("users")) {
        // Filled by position like Grant: a field added in the middle of TenantUser has to be added
        // at the same place here.
        TenantUser user{u.at("id"), u.at("account"), u.at("email"), u.at("first-name"), u.at("last-name"),
                        u.at("role"), u.at("status"), u.at("blocked"), u.at("mfa-pending")};
        tenant.users[user.id] = user;
    }
    for (const auto& g : json.at("groups")) tenant.groups[g.at("id")] = Group{g.at("id"), g.at("members")};
    for (const auto& c : json.at("collections")) {
        Collection collection;
        collection.id = c.at("id");
        collection.name = c.at("name");
        collection.owner = c.at("owner");
        collection.users = c.at("users");
        collection.groups = c.at("groups");
        collection.shared = c.at("shared");
        collection.linkID = c.at("link");
        // Null leaves the optional unset, matching what optionalValue writes for a collection
        // without filter parameters.
        if (!c.at("filter-params").is_null()) collection.filterParams = c.at("filter-params");
        collection.auditing = c.at("auditing");
        collection.needToOptIn = c.at("need-to-opt-in");
        collection.archivedDate = optionalFrom<Millis>(c.at("archived-date"));
        tenant.collections[collection.id] = collection;
    }
    for (const auto& f : json.at("folders")) {
        Folder folder{f.at("id"), f.at("name"), f.at("collection"), f.at("parent"), f.at("owner"),
                      f.at("users"), f.at("groups"), f.at("link")};
        tenant.folders[folder.id] = folder;
    }
    for (const auto& d : json.at("documents")) {
        Document document;
        document.id = d.at("id");
        document.owner = d.at("owner");
        for (const auto& v : d.at("versions")) {
            document.versions.push_back(DocumentVersion{v.at("number"), v.at("filename"), v.at("size"), v.at("md5"),
                                                        v.at("body"), v.at("version-date"), v.at("upload-date")});
        }
        // A document must have a version, because TenantOperations takes its file name, MD5 and
        // next version number from the current one. deleteVersion keeps the same rule by refusing
        // to remove the only version.
        if (document.versions.empty()) throw std::invalid_argument("document " + document.id + " has no version");
        // Read into a set, so an id listed twice in the file counts once.
        document.collections = d.at("collections").get<std::set<std::string>>();
        document.folders = d.at("folders").get<std::set<std::string>>();
        document.locks = d.at("locks");
        document.lockedBy = d.at("locked-by");
        document.jpg = d.at("jpg");
        document.png = d.at("png");
        document.linkID = d.at("link");
        document.archivedDate = optionalFrom<Millis>(d.at("archived-date"));
        document.trashed = d.at("trashed");
        tenant.documents[document.id] = document;
    }
    for (const auto& l : json.at("links")) {
        Link link;
        link.id = l.at("id");
        link.documentID = l.at("document-id");
        link.collection = l.at("collection");
        link.folder = l.at("folder");
        link.expiryDate = optionalFrom<Millis>(l.at("expiry-date"));
        // Null means that no limit was set, which is different from a limit of 0.
        link.maxDownloads = optionalFrom<std::int64_t>(l.at("max-downloads"));
        link.password = l.at("password");
        link.viewOnly = l.at("view-only");
        link.downloads = l.at("downloads");
        tenant.links[link.id] = link;
    }
    // Entries keep their stored sequence numbers; going through appendEntry would assign new ones.
    for (const auto& e : json.at("timeline")) tenant.timeline.push_back(TimelineEntry{e.at("sequence"), e.at("entry")});
    tenant.usedVersionDates = json.at("used-version-dates").get<std::set<Millis>>();
    return tenant;
}

}  // namespace

// Tokens appear only as the hashes that key the two maps, so the file cannot give a token back.
// Pending codes and login sessions are not written, so a sign-in under way has to start again
// after a load.
Json ServiceState::toJson() const {
    Json clientList = Json::array(), accountList = Json::array(), tenantList = Json::array();
    for (const auto& [id, c] : clients) clientList.push_back({{"id", c.id}, {"secret", c.secret}, {"redirect-uris", c.redirectURIs}});
    for (const auto& [email, a] : accounts) {
        accountList.push_back({{"email", a.email}, {"salt", a.passwordSalt}, {"hash", a.passwordHash},
                               {"second-factor", a.secondFactorCode}, {"first-name", a.firstName},
                               {"last-name", a.lastName}, {"default-tenant", a.defaultTenantID}});
    }
    for (const auto& [id, tenant] : tenants) tenantList.push_back(tenantJson(tenant));
    Json access = Json::object(), refresh = Json::object();
    for (const auto& [hash, grant] : accessTokens_) access[hash] = grantJson(grant);
    for (const auto& [hash, grant] : refreshTokens_) refresh[hash] = grantJson(grant);
    // Stays null when no update is published; fromJson reads that as "no update".
    Json published;
    if (update) {
        published = {{"link-id", update->linkID}, {"version", update->version}, {"release_notes", update->releaseNotes},
                     {"package-name", update->packageName}, {"package", update->packageKey},
                     {"package-size", update->packageSize}, {"sha512", update->sha512}, {"corrupt", update->corrupt},
                     {"content-disposition", update->contentDisposition}, {"redirect", update->redirect}};
    }
    // fromJson accepts only this format number, so the two must change together.
    return {{"format", 1}, {"token-lifetime", tokenLifetime}, {"code-lifetime", codeLifetime},
            {"clients", clientList}, {"accounts", accountList}, {"tenants", tenantList}, {"update", published},
            {"used-ids", usedIDs_}, {"next-id", nextID_}, {"next-entry", nextEntry_},
            {"access-tokens", access}, {"refresh-tokens", refresh}};
}

void ServiceState::fromJson(const Json& json) {
    // The object check has to come first, since value() throws on other JSON types. A file without
    // "format" yields the default 0 and is refused. Both tests run before clear(), so a foreign
    // file leaves the present state as it is.
    if (!json.is_object() || json.value("format", 0) != 1) throw std::invalid_argument("not a state file of this server");
    // Bodies are kept because the loaded versions refer to them by key.
    clear(true);
    tokenLifetime = json.at("token-lifetime");
    codeLifetime = json.at("code-lifetime");
    for (const auto& c : json.at("clients")) clients[c.at("id")] = OAuthClient{c.at("id"), c.at("secret"), c.at("redirect-uris")};
    for (const auto& a : json.at("accounts")) {
        accounts[a.at("email")] = Account{a.at("email"), a.at("salt"), a.at("hash"), a.at("second-factor"),
                                          a.at("first-name"), a.at("last-name"), a.at("default-tenant")};
    }
    for (const auto& t : json.at("tenants")) {
        Tenant tenant = tenantFrom(t);
        // std::move is only a cast here: the key is read from tenant.id before the assignment
        // empties the tenant.
        tenants[tenant.id] = std::move(tenant);
    }
    const Json& published = json.at("update");
    if (!published.is_null()) {
        // The last two keys are optional: a file without them loads with an empty content
        // disposition and no redirect. The others must be there.
        update = UpdatePublication{published.at("link-id"), published.at("version"), published.at("release_notes"),
                                   published.at("package-name"), published.at("package"), published.at("package-size"),
                                   published.at("sha512"), published.at("corrupt"),
                                   published.value("content-disposition", std::string()), published.value("redirect", false)};
    }
    // Restored as saved, not gathered from the records, so the id of an erased record stays taken.
    usedIDs_ = json.at("used-ids").get<std::set<std::string>>();
    // Both counters go on from where they were: with a saved next-id of 12, numbering resumes at
    // 12 and not at 1.
    nextID_ = json.at("next-id");
    nextEntry_ = json.at("next-entry");
    // The keys are already hashes and are used as they are; hashing them again would make the
    // clients' tokens unknown.
    for (const auto& [hash, grant] : json.at("access-tokens").items()) accessTokens_[hash] = grantFrom(grant);
    for (const auto& [hash, grant] : json.at("refresh-tokens").items()) refreshTokens_[hash] = grantFrom(grant);
}

}  // namespace quorvia::refserver
