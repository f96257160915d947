#pragma once

#include <QString>

namespace quorvia {

// A desktop notification through the session bus's notification service; nothing when no such
// service answers.
void showDesktopNotification(const QString& applicationName, const QString& text);

}  // namespace quorvia
