/*
 * Learns a mirrored node's public link and owner from the server, then reads that link into the
 * mirror. start() hops to the main queue, where retrieveEntity() picks the request from the node's
 * mirror type. Its answer either ends the unit, when the node has no link, or leads on to
 * retrieveLink(), with the link's identifier handed over in linkID_. Each failure goes through
 * fail(), and every path ends in done(), also a start after cancellation, which posts no
 * notification.
 */
#include "CoreLib/DataProvider/Links/DPEntityLink.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Links/DPLink.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPEntityLink::DPEntityLink(std::string entityID) : entityID_(std::move(entityID)) {}

std::string DPEntityLink::linkID() const
{
    std::lock_guard lock(linkMutex_);
    return linkID_;
}

void DPEntityLink::start()
{
    if (isCancelled()) {
        done();
        return;
    }
    setExec(true);
    auto self = std::static_pointer_cast<DPEntityLink>(shared_from_this());
    mainQueue().async([self] { self->retrieveEntity(); });
}

// The format must hold one placeholder for the error text. It comes in as a plain pointer, so
// fmt::runtime is needed to have it parsed at run time instead of compile time.
void DPEntityLink::fail(const char* format, const Error& error)
{
    QV_LOG_ERROR(kLogContextDataProvider, fmt::runtime(format), error.description());
    NotificationCenter::defaultCenter().post(kGetLinkFailNotification, {{"entityID", entityID_}});
    done();
}

void DPEntityLink::retrieveEntity()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto node = dao ? dao->node().findByID(entityID_) : nullptr;
    auto session = client();
    std::string resource;
    nlohmann::json parameters;
    // A file is read through its document, so the path carries the document's identifier and not
    // entityID_. A file without a document leaves resource empty and ends in the failure below, as
    // does an unknown node. The last branch treats every node that is neither file nor folder as a
    // collection.
    if (auto file = std::dynamic_pointer_cast<DBFile>(node)) {
        if (auto document = file->document())
            resource = pathWithIdentifier("document", document->entityID());
        parameters = {{"includes", "id,link,owner"}};
    } else if (std::dynamic_pointer_cast<DBFolder>(node)) {
        resource = pathWithIdentifier("folder", node->entityID());
        parameters = {{"fields", "id,link"}};
    } else if (node) {
        resource = pathWithIdentifier("collection", node->entityID());
        parameters = {{"fields", "id,link,owner"}};
    }
    if (resource.empty() || !session) {
        fail("DPEntityLink: Error retrieving entity: {}", Error{kQVErrorDomain, kQVErrorInvalidState, "no such node", {}});
        return;
    }
    // The callbacks hold this shared pointer, which keeps the unit alive until the answer has been
    // handled.
    auto self = std::static_pointer_cast<DPEntityLink>(shared_from_this());
    session->GET(
        resource, parameters,
        [self](const HttpTaskPtr&, const nlohmann::json& answer) {
            mainQueue().async([self, answer] {
                std::string link;
                if (answer.is_object() && answer.contains("link") && answer["link"].is_string())
                    link = answer["link"].get<std::string>();
                std::optional<std::string> owner;
                // An owner that is not a string is kept as its JSON text, so 42 becomes "42"; null
                // or a missing key leaves it unset.
                if (answer.is_object() && answer.contains("owner") && !answer["owner"].is_null())
                    owner = answer["owner"].is_string() ? answer["owner"].get<std::string>() : answer["owner"].dump();
                {
                    std::lock_guard lock(self->linkMutex_);
                    self->linkID_ = link;
                }
                // The node is looked up again instead of being captured, because the mirror can
                // change while the request runs. If it is gone, nothing is written, but the link
                // is still followed.
                auto dao = DPMirrorAccess::dao(self->tenantID());
                auto node = dao ? dao->node().findByID(self->entityID_) : nullptr;
                if (node) {
                    // An answer without a link clears the stored identifier, so the mirror does
                    // not keep a link the node no longer has.
                    node->setPublicLinkID(link.empty() ? std::nullopt : std::optional<std::string>(link));
                    node->setNodeOwner(owner);
                    dao->save();
                    if (owner && !owner->empty())
                        DPMirrorAccess::updateBadge(node);
                }
                if (!link.empty()) {
                    self->retrieveLink();
                    return;
                }
                NotificationCenter::defaultCenter().post(kGetLinkSuccessNotification, {{"entityID", self->entityID_}});
                self->done();
            });
        },
        [self](const HttpTaskPtr&, const Error& error) { self->fail("DPEntityLink: Error retrieving entity: {}", error); });
}

// Relies on linkID_ having been filled in by retrieveEntity(), since the path is built from it.
void DPEntityLink::retrieveLink()
{
    auto session = client();
    if (!session) {
        fail("DPEntityLink: Error retrieving link: {}", Error{kQVErrorDomain, kQVErrorInvalidState, "no HTTP session", {}});
        return;
    }
    auto self = std::static_pointer_cast<DPEntityLink>(shared_from_this());
    session->GET(
        pathWithIdentifier("link", linkID()), nullptr,
        [self](const HttpTaskPtr&, const nlohmann::json& answer) {
            mainQueue().async([self, answer] {
                auto link = DPLink::mapLink(answer, self->tenantID());
                // mapLink() only changes the record in memory, so the save has to follow it. When
                // the answer could not be mapped, success is still posted, but without "linkID".
                DPMirrorAccess::save(self->tenantID());
                UserInfo info{{"entityID", self->entityID_}};
                if (link)
                    info["linkID"] = link->entityID();
                NotificationCenter::defaultCenter().post(kGetLinkSuccessNotification, info);
                self->done();
            });
        },
        [self](const HttpTaskPtr&, const Error& error) { self->fail("DPEntityLink: Error retrieving link: {}", error); });
}

bool DPEntityLink::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPEntityLink*>(&other);
    return o && o->entityID_ == entityID_;
}

}  // namespace quorvia
