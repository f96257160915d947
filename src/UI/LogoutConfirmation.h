#pragma once

#include <cstddef>
#include <string>

namespace quorvia {

class ServiceRegistry;

// The question before a logout, which removes the drive's content from this computer with any
// change the service has not got: it says how many files hold such changes (or that none do),
// and Return chooses Cancel. Shown on the popover (`onPreferences` false) or on the preferences
// window; the logout runs when the person chooses it. Main thread.
namespace LogoutConfirmation {

void show(ServiceRegistry& registry, bool onPreferences);

// The confirmation's text for that many files holding unsent changes.
std::string message(std::size_t unsentFiles);

}  // namespace LogoutConfirmation

}  // namespace quorvia
