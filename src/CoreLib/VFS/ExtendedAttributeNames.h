#pragma once

namespace quorvia {

// The extended attributes that the drive computes for its files; never stored, never listed.
inline constexpr const char* kExtendedAttributeOpenWith = "com.apple.LaunchServices.OpenWith";
inline constexpr const char* kExtendedAttributeDocumentID = "documentID";
inline constexpr const char* kExtendedAttributePreviewPath = "previewPath";
inline constexpr const char* kExtendedAttributePreviewData = "previewData";

inline constexpr const char* kComputedExtendedAttributes[] = {kExtendedAttributeOpenWith, kExtendedAttributeDocumentID,
                                                              kExtendedAttributePreviewPath,
                                                              kExtendedAttributePreviewData};

}  // namespace quorvia
