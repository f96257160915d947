#pragma once

// Constants shared by every subsystem. Notification names are constants whose value is their
// own name. Add new shared constants here, grouped with their kind.

#include <cstddef>

namespace quorvia {

// Identity and locations.
inline constexpr const char* kAppID = "com.quorvia.Quorvia";
inline constexpr const char* kDataDirectory = "zQuorvia-data";
inline constexpr const char* kDownloadsDirectory = "downloads";
// What a sign-out could not set aside waits here, spared by the removal of the data directory.
inline constexpr const char* kNotYetKeptFolder = "Not yet kept";
inline constexpr const char* kPreviewsDirectory = "previews";
inline constexpr const char* kLogsDirectory = "logs";
inline constexpr const char* kReindexDirectory = "reindex";
inline constexpr const char* kExeCommandsFilename = "exeCommands.plist";
inline constexpr const char* kGeneralStoreFilename = "DBGeneral.sqlite";
inline constexpr const char* kTenantStoreFilename = "DBTenant.sqlite";

// Environment settings read by the application.
inline constexpr const char* kEnvResourcesDirectory = "QUORVIA_RESOURCES_DIR";
inline constexpr const char* kEnvScriptedUI = "QUORVIA_SCRIPTED_UI";

// User-defaults keys.
inline constexpr const char* kSettingsDefaultTenantID = "DefaultTenantId";
inline constexpr const char* kSettingsMountPath = "MountPath";
inline constexpr const char* kSettingsEnableAutoUpdates = "EnableAutoUpdates";
inline constexpr const char* kSettingsEnableCloudView = "EnableCloudView";
inline constexpr const char* kSettingsUserLoginDate = "UserLoginDate";
inline constexpr const char* kSettingsInstallerFilename = "InstallerFilename";
inline constexpr const char* kSettingsRelaunchFinderOnLaunch = "RelaunchFinderOnLaunch";
inline constexpr const char* kSettingsDisableLogsAnonymization = "DisableLogsAnonymization";
inline constexpr const char* kSettingsCrashOnExceptions = "NSApplicationCrashOnExceptions";
inline constexpr const char* kSettingsAppleInterfaceStyle = "AppleInterfaceStyle";
// The program (and leading arguments) that opens a file with the desktop's default application;
// the file's path is its last argument.
inline constexpr const char* kSettingsOpenerCommand = "OpenerCommand";
inline constexpr const char* kMacOSThemeDark = "Dark";

// User-info keys.
inline constexpr const char* kUUID = "uuid";
inline constexpr const char* kUserInfoTenantID = "tenantID";
inline constexpr const char* kUserInfoDocumentID = "documentID";
inline constexpr const char* kUserInfoFolderID = "folderID";
inline constexpr const char* kUserInfoError = "error";
inline constexpr const char* kUserInfoPath = "path";
// A timeline batch travels as its JSON text (an array of entries), made and read off the main
// thread, beside the number of its entries.
inline constexpr const char* kUserInfoTimeline = "timeline";
inline constexpr const char* kUserInfoTimelineCount = "timelineCount";
// The identifier of a batch's last entry: the cursor once the batch's handlers are done.
inline constexpr const char* kUserInfoTimelineLast = "timelineLast";

// Identifiers and protocol texts.
inline constexpr const char* kNew = "new_";
inline constexpr const char* kTokenAccess = "access_token";
inline constexpr const char* kTokenRefresh = "refresh_token";
inline constexpr const char* kHTTPAuthKey = "Authorization";
inline constexpr const char* kHTTPUserAgentKey = "User-Agent";
inline constexpr int kBatchSize = 100;
// Field lists sent with reads.
inline constexpr const char* kQVCollectionData =
    "id,name,owner,users,groups,link,filter-params,auditing,need-to-opt-in,has-folders,archived-date";
inline constexpr const char* kQVFolderData = "id,name,has-subfolders,users,groups,parent,collection,path,link";
inline constexpr const char* kQVDocumentData =
    "id,filename,size,version,version-date,upload-date,collections,folders,locks,locked-by,representations,link,owner,"
    "archived-date";
inline constexpr const char* kAuthErrorExpiredToken = "Unknown or expired token";
inline constexpr const char* kAuthErrorTenantExpired = "Tenant has expired";
inline constexpr const char* kAuthErrorAccessBlocked = "Access is blocked";
inline constexpr const char* kAuthError2FAEnforced = "Two-factor authentication enforced";
// The 21 characters the sign-in form percent-encodes.
inline constexpr const char* kLoginFormEscapeChars = "!*'();:@&=+$,/?%#[]\" ";

// Names on the drive.
inline constexpr const char* kAtomicWriteFilenameRegex = R"(sb-\w{8}-\w{6})";
inline constexpr const char* kMSOfficeTempFolderRegEx = R"(.*\.sb-[[:alnum:]]{8}-[[:alnum:]]{6}$)";
inline constexpr const char* kServerFolderNameInvalidChars = "<>:\"/\\|?*";
inline constexpr const char* kCharSlash = "/";
inline constexpr const char* kCharColon = ":";

// Error codes of kQVErrorDomain.
inline constexpr long kQVErrorNoDocumentID = -20001;
inline constexpr long kQVErrorUploadingDocument = -20002;
inline constexpr long kQVErrorSSLPinningFailed = -20003;
inline constexpr long kQVErrorNPE = -20004;
inline constexpr long kQVErrorDownloadFailedSinceTokenExpired = -20005;
inline constexpr long kQVErrorInvalidState = -20006;
// A new version was held back: the service holds content the local bytes do not build on.
inline constexpr long kQVErrorVersionConflict = -20007;
// An upload that cannot go for a reason of this computer's (an unreadable file, a folder the
// service refused to make); the message says it in words.
inline constexpr long kQVErrorUploadCannotGo = -20008;

// File transfer.
inline constexpr int kMaxDocumentDownloadRetries = 3;
inline constexpr int kMaxSimultaneousDocumentDownloads = 5;
inline constexpr int kMaxSimultaneousDocumentUploads = 5;
inline constexpr int kMaxSimultaneousDocumentPreviewDownloads = 5;
inline constexpr std::size_t kMaxTransfersInLedger = 1000;
inline constexpr double kUploadRetryDelay = 3.0;

// HTTP status codes (kHTTPOk ...) are in Platform/Http/HttpTypes.h.

// Messages of the channel to the file-manager extension; each value is its own name.
inline constexpr const char* kMessageURLStatusUpdated = "kMessageURLStatusUpdated";
inline constexpr const char* kMessageCloudViewStatusUpdated = "kMessageCloudViewStatusUpdated";
inline constexpr const char* kMessageMountPathDefined = "kMessageMountPathDefined";
inline constexpr const char* kMessageReloadData = "kMessageReloadData";
inline constexpr const char* kMessageInvalidateContainer = "kMessageInvalidateContainer";
// What the extension asks of the application.
inline constexpr const char* kMessageRequestMountPath = "kMessageRequestMountPath";
inline constexpr const char* kMessageRequestCloudViewStatus = "kMessageRequestCloudViewStatus";
inline constexpr const char* kMessageRequestStatusForURL = "kMessageRequestStatusForURL";
inline constexpr const char* kMessageSyncNode = "kMessageSyncNode";
inline constexpr const char* kMessageUnsyncNode = "kMessageUnsyncNode";
inline constexpr const char* kMessageResolveConflict = "kMessageResolveConflict";
inline constexpr const char* kMessageLink = "kMessageLink";
// Badges are sent in one batch per interval; whole reloads wait for a quiet half second.
inline constexpr double kFinderSyncUpdateInterval = 0.33;
inline constexpr const char* kThrottleBlockPersistExeCommands = "kThrottleBlockPersistExeCommands";

// Notification names.
#define QV_NOTIFICATION(name) inline constexpr const char* name = #name
QV_NOTIFICATION(kNetworkReachabilityChangedNotification);
// In its user info: true when the host is reachable after the monitor last found it unreachable
// (the network's return), not at the monitor's first answer.
inline constexpr const char* kUserInfoNetworkCameBack = "networkCameBack";
QV_NOTIFICATION(kLoginSuccessNotification);
QV_NOTIFICATION(kLoginFailNotification);
QV_NOTIFICATION(kLogoutStartedNotification);
QV_NOTIFICATION(kLogoutSuccessNotification);
QV_NOTIFICATION(kMountPathDeterminedNotification);
// The cloud view was switched: {"enabled": the new state}.
QV_NOTIFICATION(kCloudViewEnabledDidChangeNotification);
QV_NOTIFICATION(kVFSMountCompletedNotification);
QV_NOTIFICATION(kVFSUnmountStartedNotification);
QV_NOTIFICATION(kVFSUnmountCompletedNotification);
// The drive's saves that wait in the command queue, not yet handed to an upload, changed:
// {"ledger": "upload"}, as the ledgers' own updates.
QV_NOTIFICATION(kVFSUnsentUploadsChangedNotification);
QV_NOTIFICATION(kTimelineSuccessNotification);
QV_NOTIFICATION(kTimelineFailNotification);
QV_NOTIFICATION(kTimelineProcessingFinishedNotification);
QV_NOTIFICATION(kAuthenticationSuccessNotification);
QV_NOTIFICATION(kAuthenticationFailNotification);
QV_NOTIFICATION(kRefreshTokenSuccessNotification);
QV_NOTIFICATION(kRefreshTokenFailNotification);
QV_NOTIFICATION(kSwapTokenSuccessNotification);
QV_NOTIFICATION(kSwapTokenFailNotification);
QV_NOTIFICATION(kSwapTokensSuccessNotification);
QV_NOTIFICATION(kSwapTokensFailNotification);
QV_NOTIFICATION(kGetTenantsSuccessNotification);
QV_NOTIFICATION(kGetTenantsFailNotification);
QV_NOTIFICATION(kGetAllTenantsSuccessNotification);
QV_NOTIFICATION(kGetAllTenantsFailNotification);
QV_NOTIFICATION(kGetTenantsCollectionsFailNotification);
QV_NOTIFICATION(kGetTenantSettingsSuccessNotification);
QV_NOTIFICATION(kGetTenantSettingsFailNotification);
QV_NOTIFICATION(kGetCollectionSuccessNotification);
QV_NOTIFICATION(kGetCollectionFailNotification);
QV_NOTIFICATION(kGetCollectionsSuccessNotification);
QV_NOTIFICATION(kGetCollectionsFailNotification);
QV_NOTIFICATION(kGetRootIFoldersSuccessNotification);
QV_NOTIFICATION(kGetRootIFoldersFailNotification);
QV_NOTIFICATION(kGetIFolderSuccessNotification);
QV_NOTIFICATION(kGetIFolderFailNotification);
QV_NOTIFICATION(kGetFoldersRetrieveSuccessNotification);
QV_NOTIFICATION(kGetFoldersRetrieveFailNotification);
QV_NOTIFICATION(kGetDocumentSuccessNotification);
QV_NOTIFICATION(kGetDocumentFailNotification);
QV_NOTIFICATION(kGetDocumentsSuccessNotification);
QV_NOTIFICATION(kGetDocumentsFailNotification);
QV_NOTIFICATION(kGetDocumentPreviewSuccessNotification);
QV_NOTIFICATION(kGetDocumentPreviewFailNotification);
QV_NOTIFICATION(kCreateCollectionSuccessNotification);
QV_NOTIFICATION(kCreateFolderSuccessNotification);
QV_NOTIFICATION(kCreateFolderFailNotification);
QV_NOTIFICATION(kFolderRenameFailNotification);
QV_NOTIFICATION(kDocumentRenameSuccessNotification);
QV_NOTIFICATION(kDocumentRenameFailNotification);
QV_NOTIFICATION(kDocumentUnshareFromCollectionSuccessNotification);
QV_NOTIFICATION(kDocumentUnshareFromCollectionFailNotification);
QV_NOTIFICATION(kAddDocumentsToCollectionSuccessNotification);
QV_NOTIFICATION(kAddDocumentsToCollectionFailNotification);
QV_NOTIFICATION(kAddDocumentsToFolderSuccessNotification);
QV_NOTIFICATION(kAddDocumentsToFolderFailNotification);
QV_NOTIFICATION(kRemoveDocumentsFromFolderSuccessNotification);
QV_NOTIFICATION(kRemoveDocumentsFromFolderFailNotification);
QV_NOTIFICATION(kGetLinkSuccessNotification);
QV_NOTIFICATION(kGetLinkFailNotification);
QV_NOTIFICATION(kCreateLinkSuccessNotification);
QV_NOTIFICATION(kCreateLinkFailNotification);
QV_NOTIFICATION(kUpdateLinkSuccessNotification);
QV_NOTIFICATION(kUpdateLinkFailNotification);
QV_NOTIFICATION(kDeleteLinkSuccessNotification);
QV_NOTIFICATION(kDeleteLinkFailNotification);
QV_NOTIFICATION(kFtmDocumentDownloadOperationAddedNotification);
QV_NOTIFICATION(kFtmDocumentDownloadStartedNotification);
QV_NOTIFICATION(kFtmDocumentDownloadFinishedNotification);
QV_NOTIFICATION(kFtmDocumentUploadScheduledNotification);
QV_NOTIFICATION(kFtmDocumentUploadStartedNotification);
QV_NOTIFICATION(kFtmDocumentUploadFinishedNotification);
QV_NOTIFICATION(kFtmLedgerUpdatedNotification);
QV_NOTIFICATION(kFtmLedgerProgressUpdatedNotification);
QV_NOTIFICATION(kFtmTransferProgressNotification);
// A file of a document left its busy state (a transfer or drive command of it ended); others of
// the document may still be busy: "tenantID", "documentID".
QV_NOTIFICATION(kDocumentNoLongerBusyNotification);
// A transfer in progress stopped sending to wait, or goes on sending: "fileMID" (uploads) or
// "documentMID" (downloads), "tenantID", "filename", "state" ("retrying", "waiting" or
// "sending"), "reason" and "since" (seconds since the epoch) while it waits.
QV_NOTIFICATION(kFtmTransferWaitingNotification);
// The bytes of a file were set aside on the service's word, its upload ends: "fileMID",
// "tenantID", "filename", "keptIn" (the folder that holds them now).
QV_NOTIFICATION(kFtmUploadSetAsideNotification);
QV_NOTIFICATION(kReindexTaskDidCompleteNotification);
QV_NOTIFICATION(kReindexTaskDidFinishDownloadingNotification);
#undef QV_NOTIFICATION

}  // namespace quorvia
