#pragma once

#include "Platform/NotificationCenter.h"

namespace quorvia {

// Posted on the main thread when a document became conflicted, or its conflict took a newer
// server version. User info: "tenantID", "documentID", "version" (the server's version number)
// and "creator" (the user who made that version; empty when the service did not say).
QV_NOTIFICATION_NAME(kDocumentConflictedNotification);

// Posted on the main thread, after the change settled, when a tenant's conflict copies became
// fewer: a conflict may have ended (resolved, the document deleted, the file removed from the
// drive). User info: "tenantID".
QV_NOTIFICATION_NAME(kConflictCopiesRemovedNotification);

// Posted on the main thread when the person took the service's version of a conflict, once for
// each file of the document. User info: "tenantID", "fileMID", "filename" (its name now).
QV_NOTIFICATION_NAME(kConflictTheirsTakenNotification);

}  // namespace quorvia
