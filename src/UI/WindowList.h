#pragma once

#include <QPointer>
#include <QWidget>

#include <vector>

namespace quorvia {

// The application's open windows that no other object keeps (preferences, link and repair
// windows): openers add theirs and look for an existing one of a class; a window leaves the list
// when it is destroyed. GUI thread only.
class WindowList {
public:
    static void add(QWidget* window);
    static void remove(QWidget* window);
    static std::vector<QWidget*> all();
    // Closes every listed window (the logout does).
    static void closeAll();

    template <typename T>
    static T* find()
    {
        for (QWidget* window : all()) {
            if (auto* match = qobject_cast<T*>(window))
                return match;
        }
        return nullptr;
    }
};

}  // namespace quorvia
