/*
 * Answers listings, reads, writes and removals of extended attributes on paths in the drive.
 * Values set by clients sit in extendedAttributes_, keyed by path and then by name; computed
 * values are not kept there but worked out from the document or the program itself. A read first
 * maps the name to a computed attribute, and the stored values decide only when that does not
 * settle it. Document lookups hop to the main thread, while image bytes are read after the hop. A
 * move carries the stored values over to the new path.
 */
#include "CoreLib/VFS/PathHandlers/PHFoldersAndDocuments.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/ExtendedAttributeNames.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace quorvia {

namespace {

constexpr const char* kUserNamespace = "user.";

// The computed attribute a name asks for: Linux tools only reach the "user." namespace, so
// "user.documentID" is the same attribute as "documentID". Nothing for any other name.
const char* computedAttribute(const std::string& name)
{
    // One leading prefix is dropped and no more: "user.documentID" is compared as "documentID",
    // but "user.user.documentID" still as "user.documentID".
    std::string_view bare = name;
    if (bare.starts_with(kUserNamespace))
        bare.remove_prefix(std::strlen(kUserNamespace));
    // The pointer returned is the table's own entry, not one into name, so it does not depend on
    // how long the caller's string lives.
    for (const char* computed : kComputedExtendedAttributes)
        if (bare == computed)
            return computed;
    return nullptr;
}

// A failed read does not throw: the path is then empty, and the property list is built with it all
// the same.
std::string executablePath()
{
    std::error_code failed;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string() : path.string();
}

// Hands a placeholder to the application when the desktop opens it.
const std::string& openWithPropertyList()
{
    // Built at the first request and kept for the life of the process, so later requests repeat
    // the path read then. C++ makes this initialisation thread-safe.
    static const std::string value = serializePropertyList(
        PlistDictionary{{"bundleidentifier", std::string(kAppID)}, {"path", executablePath()}, {"version", int64_t{0}}},
        PlistFormat::Binary);
    return value;
}

// Nothing is returned only when the file cannot be opened; an empty file gives an empty string,
// which counts as a value.
std::optional<std::string> contentsOf(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace

// Lists what clients stored and does not add the computed names. A path with nothing stored gives
// an empty list, not a failure.
std::optional<std::vector<std::string>> PHFoldersAndDocuments::extendedAttributesOfItemAtPath(const UserFileSystemCall&,
                                                                                              const std::string& path,
                                                                                              Error*)
{
    std::vector<std::string> names;
    if (auto attributes = extendedAttributes_.get(path))
        for (const auto& [name, value] : *attributes)
            names.push_back(name);
    return names;
}

// A name that is not computed goes straight to the stored values, prefix included. So does the
// open-with name on a path without the cloud extension.
std::optional<std::string> PHFoldersAndDocuments::valueOfExtendedAttribute(const UserFileSystemCall& call,
                                                                           const std::string& name,
                                                                           const std::string& path, int64_t,
                                                                           Error* error)
{
    const char* computed = computedAttribute(name);
    // Asked for every placeholder the file manager shows: answered without the mirror.
    if (computed == kExtendedAttributeOpenWith && PathUtil::hasCloudExtension(path))
        return openWithPropertyList();
    // The drive's file system answers "user.documentID" and the like by their bare names first;
    // asked again by the full name, they have no value of their own either.
    if (computed && computed != kExtendedAttributeOpenWith && name != computed)
        return std::nullopt;
    if (computed && computed != kExtendedAttributeOpenWith) {
        // The closure writes both on the main thread: value is a finished answer, previewFile only
        // the path of an image still to be read. When the hop fails, neither is used.
        std::optional<std::string> value;
        std::optional<std::filesystem::path> previewFile;
        if (!hopToMain(call, error, [&] {
                auto file = std::dynamic_pointer_cast<DBFile>(vfs_.pathHelper().nodeFromPath(path));
                auto document = file ? file->document() : nullptr;
                if (!document)
                    return;
                if (computed == kExtendedAttributeDocumentID) {
                    value = document->entityID();
                    return;
                }
                if (!document->hasPreview())
                    return;
                auto preview = document->previewFileURL();
                if (!preview)
                    return;
                std::error_code ignored;
                // An error during the check counts as a missing file, since this overload returns
                // false instead of throwing.
                bool exists = std::filesystem::exists(*preview, ignored);
                // Asking for the path requests a download even if the file is there, and the path
                // is returned before the image exists. Asking for the image requests one only when
                // it is missing; that read has no value, and a later one can succeed once the file
                // has arrived.
                if (computed == kExtendedAttributePreviewPath || !exists) {
                    if (auto transfers = ServiceRegistry::shared().fileTransferManager())
                        transfers->downloadPreviewFor(document);
                }
                if (computed == kExtendedAttributePreviewPath)
                    value = preview->string();
                else if (exists)
                    previewFile = preview;
            }))
            return std::nullopt;
        // The image is read here, off the main thread.
        if (previewFile)
            return contentsOf(*previewFile);
        return value;
    }
    auto attributes = extendedAttributes_.get(path);
    if (!attributes)
        return std::nullopt;
    auto hit = attributes->find(name);
    if (hit == attributes->end())
        return std::nullopt;
    return hit->second;
}

bool PHFoldersAndDocuments::setExtendedAttribute(const UserFileSystemCall&, const std::string& name,
                                                 const std::string& path,
                                                 const std::string& value, int64_t, int, Error*)
{
    // A new name is added and an existing value replaced alike. The name is kept exactly as given,
    // because stored values are looked up in that form.
    extendedAttributes_.update(path, [&](auto& attributes) { attributes[name] = value; });
    return true;
}

bool PHFoldersAndDocuments::removeExtendedAttribute(const UserFileSystemCall&, const std::string& name,
                                                    const std::string& path, Error*)
{
    // The check keeps update away from paths with nothing stored. Erasing an absent name changes
    // nothing, so removal succeeds either way.
    if (extendedAttributes_.contains(path))
        extendedAttributes_.update(path, [&](auto& attributes) { attributes.erase(name); });
    return true;
}

// PHNode calls this after a move has gone through, so a refused move leaves the attributes with
// the source path.
void PHFoldersAndDocuments::moveExtendedAttributes(const std::string& source, const std::string& destination)
{
    extendedAttributes_.move(source, destination);
}

void PHFoldersAndDocuments::forgetExtendedAttributes(const std::string& path)
{
    extendedAttributes_.erase(path);
}

}  // namespace quorvia
