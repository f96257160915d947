/*
 * Tells whether a file extension belongs to a fixed set of extensions with a preview. The lookup
 * puts its input in lower case first, so an entry of the set with a capital letter would never
 * match.
 */
#include "CoreLib/FileTransferManager/DocumentPreview/DocumentPreviewFileExtensions.h"

#include "CoreLib/Base/StringUtil.h"

#include <algorithm>
#include <cctype>

namespace quorvia {

// The set is built once, at the first call, and callers share it by reference.
const std::set<std::string>& DocumentPreviewFileExtensions::extensions() const
{
    static const std::set<std::string> kExtensions = {
        "3gp",  "asp",  "avi",  "bmp",  "c",    "ccss", "cpp",  "css",  "doc",   "docb", "docm", "docx", "dot",
        "dotm", "dotx", "exif", "flv",  "gif",  "h",    "heif", "hpp",  "hss",   "htm",  "html", "ico",  "java",
        "jpeg", "jpg",  "js",   "json", "jsp",  "jspx", "less", "m",    "m4v",   "mkv",  "mov",  "mp4",  "odg",
        "odm",  "odp",  "ods",  "odt",  "ogg",  "otg",  "oth",  "otp",  "ots",   "ott",  "pdf",  "php",  "php3",
        "php4", "phtml", "pl",  "png",  "pot",  "potm", "potx", "pps",  "ppsm",  "ppsx", "ppt",  "pptm", "pptx",
        "ps",   "py",   "rb",   "rss",  "sass", "sldm", "sldx", "srt",  "svg",   "swf",  "tiff", "txt",  "webm",
        "wmv",  "wss",  "xhtml", "xls", "xlsb", "xlsm", "xlsx", "xlt",  "xltx",  "xml",  "yaws"};
    return kExtensions;
}

bool DocumentPreviewFileExtensions::isSupported(const std::string& extension) const
{
    // "PDF" is looked up as "pdf"; an empty extension is not in the set. The lambda takes an
    // unsigned char because std::tolower is undefined for negative values, which a plain char can
    // hold.
    std::string key = StringUtil::trimmed(extension);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return extensions().count(key) > 0;
}

}  // namespace quorvia
