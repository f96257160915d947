#pragma once

#include <filesystem>
#include <string>

namespace quorvia {

// Keeps the mount folder as a bookmark of the desktop's file manager: a line of the GTK bookmarks
// file ("URI[ label]"). Other lines are kept byte for byte and every change rewrites the file
// atomically. Never on the main thread; callers run the changes one after another.
class FinderFavoritesSidebar {
public:
    // $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
    static std::filesystem::path bookmarksFile();

    // Adds the folder as the last bookmark unless one of the same name is there; a missing file
    // is created.
    static void addDriveToFinderFavorites(const std::string& mountPath);
    // Removes the first bookmark of that folder.
    static void removeDriveFromFinderFavoritesForMountPath(const std::string& mountPath);
    // Whether the bookmarks text holds an entry named as the folder (its label, else the last
    // component of its path).
    static bool isMountUrl(const std::string& mountPath, const std::string& bookmarks);

    // The file URI of a path, every byte outside the unreserved set and "/" percent-encoded.
    static std::string fileURI(const std::string& path);
};

}  // namespace quorvia
