/*
 * Answers the default theme's colours, strings and tray image. Except for the product colour, a
 * colour is picked from a light and a dark value by calling isLightMode at that moment, so a
 * changed interface style shows at the next read.
 */
#include "CoreLib/Base/ThemeDefault.h"

#include "CoreLib/Base/Constants.h"

namespace quorvia {

ThemeDefault::ThemeDefault() : ThemeDefault(InterfaceStyleSource()) {}

ThemeDefault::ThemeDefault(InterfaceStyleSource interfaceStyle)
    : interfaceStyle_(std::move(interfaceStyle)), offlineTrayIcon_{"logo-tray", 0.5}
{
}

bool ThemeDefault::isLightMode() const
{
    // No source, or an answer other than the dark name, means light. The emptiness test must come
    // first, since calling an empty std::function throws.
    return !interfaceStyle_ || interfaceStyle_() != kMacOSThemeDark;
}

std::string ThemeDefault::productURL() const
{
    return "https://app.quorvia.com/";
}

Color ThemeDefault::colorCellHighlight() const
{
    return isLightMode() ? Color::rgb255(230, 231, 234) : kColorDarkGray;
}

Color ThemeDefault::colorSeparator() const
{
    return isLightMode() ? Color::rgb255(214, 214, 214) : kColorDarkGray;
}

Color ThemeDefault::colorBackgroundStrong() const
{
    return isLightMode() ? kColorWhite : Color::rgb255(30, 30, 30);
}

Color ThemeDefault::colorButtonIconTint() const
{
    return isLightMode() ? kColorBlack : kColorLightGray;
}

Color ThemeDefault::colorButtonIconTintPressed() const
{
    return isLightMode() ? kColorLightGray : kColorWhite;
}

Color ThemeDefault::colorText() const
{
    return isLightMode() ? kColorBlack : kColorWhite;
}

Color ThemeDefault::colorProduct() const
{
    return Color::rgb255(33, 161, 225);
}

const TrayIcon& ThemeDefault::offlineTrayIcon() const
{
    return offlineTrayIcon_;
}

std::string ThemeDefault::updateInfoExternalLinkID() const
{
    return "0b7c6a52-8d1e-4f3a-9b2c-5e6d7f8a9b0c";
}

}  // namespace quorvia
