#pragma once

#include <string>

namespace quorvia {

// A colour with components from 0 to 1; the user interface turns it into its own colour type.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static constexpr Color rgb255(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }
    bool operator==(const Color&) const = default;
};

inline constexpr Color kColorWhite{1, 1, 1, 1};
inline constexpr Color kColorBlack{0, 0, 0, 1};
inline constexpr Color kColorDarkGray{1.0 / 3, 1.0 / 3, 1.0 / 3, 1};
inline constexpr Color kColorLightGray{2.0 / 3, 2.0 / 3, 2.0 / 3, 1};

// How the user interface draws the status-bar image shown while offline: the named image drawn
// whole at the given opacity.
struct TrayIcon {
    std::string imageName;
    double opacity = 1;
    bool operator==(const TrayIcon&) const = default;
};

// Everything that brands the client and colours its own views.
class Theme {
public:
    virtual ~Theme() = default;
    virtual bool isLightMode() const = 0;
    virtual std::string productName() const = 0;
    virtual std::string productURL() const = 0;
    virtual Color colorCellHighlight() const = 0;
    virtual Color colorSeparator() const = 0;
    virtual Color colorBackgroundStrong() const = 0;
    virtual Color colorButtonIconTint() const = 0;
    virtual Color colorButtonIconTintPressed() const = 0;
    virtual Color colorText() const = 0;
    virtual Color colorProduct() const = 0;
    virtual const TrayIcon& offlineTrayIcon() const = 0;
    virtual std::string updateInfoExternalLinkID() const = 0;
    virtual std::string cloudExtension() const = 0;
};

}  // namespace quorvia
