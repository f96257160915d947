/*
 * Deletes a public link on the server and then removes its traces from the mirror. Success and a
 * 404 meet in handleSuccessfulLinkDeletion(), which runs on the main queue, so a link that was
 * already gone ends with the same success notification. Other failures leave the mirror alone,
 * tell the user and post the failure.
 */
#include "CoreLib/DataProvider/Links/DPLinkDelete.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "Platform/Http/HttpError.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

namespace quorvia {

DPLinkDelete::DPLinkDelete(std::string linkID) : linkID_(std::move(linkID)) {}

void DPLinkDelete::start()
{
    if (!started()) {
        done();
        return;
    }
    DELETE();
}

HttpSession::Success DPLinkDelete::successBlock()
{
    auto self = std::static_pointer_cast<DPLinkDelete>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json&) {
        mainQueue().async([self] { self->handleSuccessfulLinkDeletion(); });
    };
}

HttpSession::Failure DPLinkDelete::failureBlock()
{
    auto self = std::static_pointer_cast<DPLinkDelete>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        // The status is read here and only the resulting flag travels to the main queue. An error
        // without a response, such as a lost connection, does not count as gone.
        const bool gone = response && response->statusCode == kHTTPNotFound;
        mainQueue().async([self, gone] {
            if (gone) {
                self->handleSuccessfulLinkDeletion();
                return;
            }
            auto dao = DPMirrorAccess::dao(self->tenantID());
            // The record is looked up only for its name in the message; "N/A" stands in when the
            // mirror does not have it.
            auto record = dao ? dao->link().findByID(self->linkID_) : nullptr;
            DPMirrorAccess::showUserNotification(
                localizedFormat("error.deleting.link", "Errors", record ? record->entityName() : std::string("N/A")));
            NotificationCenter::defaultCenter().post(kDeleteLinkFailNotification, {{"linkID", self->linkID_}});
            self->done();
        });
    };
}

void DPLinkDelete::handleSuccessfulLinkDeletion()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    // A missing record is no error: there is nothing to clean up, and success is still posted.
    if (auto record = dao ? dao->link().findByID(linkID_) : nullptr) {
        // Both ends must drop the link identifier while the record still leads to them; after the
        // deletion they could not be reached from here.
        if (auto container = record->container())
            container->setLinkID(std::nullopt);
        if (auto document = record->document())
            document->setLinkID(std::nullopt);
        dao->link().deleteObject(record, false);
        dao->save();
    }
    NotificationCenter::defaultCenter().post(kDeleteLinkSuccessNotification, {{"linkID", linkID_}});
    done();
}

bool DPLinkDelete::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPLinkDelete*>(&other);
    return o && o->linkID_ == linkID_;
}

}  // namespace quorvia
