#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// The question before a logout, which removes the drive's content from this computer with any
// change the service has not got: it says how many files hold such changes (or that none do)
// and names the first of them,
// and Return chooses Cancel. Shown on the popover (`onPreferences` false) or on the preferences
// window; the logout runs when the person chooses it. Main thread.
namespace LogoutConfirmation {

void show(ServiceRegistry& registry, bool onPreferences);

// The confirmation's text for that many files holding unsent changes.
std::string message(std::size_t unsentFiles);
// The same naming the first few by their place on the drive (empty for a file with no place)
// and counting the rest, so that the person can keep them before confirming; `keptElsewhere`
// files the person cannot reach on the drive now are set aside into `keptIn`, and it says so.
std::string message(const std::vector<std::string>& places, std::size_t keptElsewhere = 0,
                    const std::string& keptIn = {});

}  // namespace LogoutConfirmation

}  // namespace quorvia
