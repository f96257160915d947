/*
 * Copies a public link's JSON into its mirror record and handles the end of the request that
 * fetched it. Both blocks return callbacks that hold the unit alive and do their mirror work on
 * the main queue. Success maps, saves, then notifies; a 404 removes the record and the references
 * to it, while other failures leave the mirror as it was. mapLink() is static so that other units
 * can map an answer without creating a DPLink.
 */
#include "CoreLib/DataProvider/Links/DPLink.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Links/LinkDateText.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

namespace {

// Checks presence and type before reading, because get() throws on a wrong type and a const object
// must not be indexed with a missing key. Null, numbers and missing keys all give nothing.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key)
{
    if (object.is_object() && object.contains(key) && object[key].is_string())
        return object[key].get<std::string>();
    return std::nullopt;
}

// Accepts JSON integers only: 5 is returned, while 5.0 and "5" give nothing.
std::optional<std::int64_t> intAt(const nlohmann::json& object, const char* key)
{
    if (object.is_object() && object.contains(key) && object[key].is_number_integer())
        return object[key].get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

DPLink::DPLink(std::string linkID) : linkID_(std::move(linkID)) {}

std::shared_ptr<DBLink> DPLink::mapLink(const nlohmann::json& json, const std::string& tenantID)
{
    assertMain();
    auto dao = DPMirrorAccess::dao(tenantID);
    const auto id = stringAt(json, "id");
    if (!dao || !DPMirrorAccess::isUsableServerID(id))
        return nullptr;
    // The record is reused when the identifier is already mirrored, so mapping the same link twice
    // does not add a second one. Optional fields missing from the JSON overwrite the stored values
    // with nothing.
    auto link = dao->link().getExistingOrNew(*id);
    link->setWeb(stringAt(json, "web"));
    // Without "access-control" an empty object stands in, so expiry, limit and password are
    // cleared and view-only becomes false.
    const auto access = json.contains("access-control") ? json["access-control"] : nlohmann::json::object();
    const auto expiry = stringAt(access, "expiry-date");
    // A date text that cannot be parsed ends up the same as no expiry date.
    const auto expirySeconds = expiry ? linkDateSeconds(*expiry) : std::nullopt;
    link->setExpiryDate(expirySeconds ? std::optional<Date>(Date{*expirySeconds}) : std::nullopt);
    link->setMaxDownloads(intAt(access, "max-downloads"));
    link->setPassword(stringAt(access, "password"));
    link->setViewOnly(access.is_object() && access.contains("view-only") && access["view-only"].is_boolean() &&
                      access["view-only"].get<bool>());
    link->setDownloadsCount(intAt(json, "downloads"));
    // A document identifier takes precedence: the function returns here and leaves the record's
    // container untouched. Otherwise "collection" is tried before "folder", and both are looked up
    // through the same iFolder() access.
    if (const auto documentID = stringAt(json, "document-id")) {
        link->setDocument(dao->document().findByID(*documentID));
        return link;
    }
    auto containerID = stringAt(json, "collection");
    if (!containerID)
        containerID = stringAt(json, "folder");
    link->setContainer(containerID ? dao->iFolder().findByID(*containerID) : nullptr);
    return link;
}

HttpSession::Success DPLink::successBlock()
{
    auto self = std::static_pointer_cast<DPLink>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& answer) {
        mainQueue().async([self, answer] {
            mapLink(answer, self->tenantID());
            DPMirrorAccess::save(self->tenantID());
            NotificationCenter::defaultCenter().post(kGetLinkSuccessNotification, {{"linkID", self->linkID_}});
            self->done();
        });
    };
}

HttpSession::Failure DPLink::failureBlock()
{
    auto self = std::static_pointer_cast<DPLink>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        // An error that carries no HTTP response is handled like any status other than 404: the
        // mirror keeps the link.
        if (!response || response->statusCode != kHTTPNotFound) {
            NotificationCenter::defaultCenter().post(kGetLinkFailNotification, {{"linkID", self->linkID_}});
            self->done();
            return;
        }
        mainQueue().async([self] {
            QV_LOG_INFO(kLogContextDataProvider, "Local public link is deleted on remote end. Deleting it from DB.");
            auto dao = DPMirrorAccess::dao(self->tenantID());
            // The document and container are reached through the record, so their link identifiers
            // must be cleared before it is deleted. Otherwise they would go on naming a link that
            // has no record.
            if (auto link = dao ? dao->link().findByID(self->linkID_) : nullptr) {
                if (auto document = link->document())
                    document->setLinkID(std::nullopt);
                if (auto container = link->container())
                    container->setLinkID(std::nullopt);
                dao->link().deleteObject(link, false);
                dao->save();
            }
            NotificationCenter::defaultCenter().post(kGetLinkSuccessNotification, {{"linkID", self->linkID_}});
            self->done();
        });
    };
}

bool DPLink::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPLink*>(&other);
    return o && o->linkID_ == linkID_;
}

}  // namespace quorvia
