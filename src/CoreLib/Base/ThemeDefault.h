/*
 * A Theme whose light or dark look follows a callable handed over at construction; the default
 * constructor passes an empty one, which keeps the theme light.
 */
#pragma once

#include "CoreLib/Base/Theme.h"

#include <functional>

namespace quorvia {

inline constexpr const char* kProductName = "Quorvia";
inline constexpr const char* kCloudExtension = "quorvia";

class ThemeDefault : public Theme {
public:
    // Answers the interface style ("Dark" for the dark appearance); asked on every colour.
    using InterfaceStyleSource = std::function<std::string()>;

    ThemeDefault();
    explicit ThemeDefault(InterfaceStyleSource interfaceStyle);

    bool isLightMode() const override;
    std::string productName() const override { return kProductName; }
    std::string productURL() const override;
    Color colorCellHighlight() const override;
    Color colorSeparator() const override;
    Color colorBackgroundStrong() const override;
    Color colorButtonIconTint() const override;
    Color colorButtonIconTintPressed() const override;
    Color colorText() const override;
    Color colorProduct() const override;
    const TrayIcon& offlineTrayIcon() const override;
    std::string updateInfoExternalLinkID() const override;
    std::string cloudExtension() const override { return kCloudExtension; }

private:
    // May be empty. It runs inside the const colour getters, on whichever thread asks for a
    // colour.
    InterfaceStyleSource interfaceStyle_;
    // Kept as a member because offlineTrayIcon returns a reference, which stays valid only as long
    // as this theme.
    TrayIcon offlineTrayIcon_;
};

}  // namespace quorvia
