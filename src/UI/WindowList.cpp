/*
 * Keeps one process-wide list of open windows as guarded pointers, which turn null when their
 * widget is destroyed. The list does not own the windows; add, remove and all prune the null
 * entries as they go, so no destruction hook is needed.
 */
#include "UI/WindowList.h"

#include <algorithm>

namespace quorvia {

namespace {

std::vector<QPointer<QWidget>>& windows()
{
    static std::vector<QPointer<QWidget>> list;
    return list;
}

void prune()
{
    auto& list = windows();
    list.erase(std::remove_if(list.begin(), list.end(), [](const QPointer<QWidget>& each) { return each.isNull(); }),
               list.end());
}

}  // namespace

void WindowList::add(QWidget* window)
{
    prune();
    // A null window or one already listed is ignored, so adding twice leaves one entry.
    if (!window || std::find(windows().begin(), windows().end(), window) != windows().end())
        return;
    windows().emplace_back(window);
}

void WindowList::remove(QWidget* window)
{
    auto& list = windows();
    list.erase(std::remove(list.begin(), list.end(), window), list.end());
    prune();
}

std::vector<QWidget*> WindowList::all()
{
    prune();
    // Just pruned, so each pointer copied here is non-null at this moment; the result is a
    // snapshot that does not follow later changes.
    std::vector<QWidget*> result;
    for (const auto& each : windows())
        result.push_back(each.data());
    return result;
}

void WindowList::closeAll()
{
    // A copy: closing may remove windows from the list.
    for (QWidget* window : all())
        window->close();
}

}  // namespace quorvia
