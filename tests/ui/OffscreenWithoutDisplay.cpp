#include <cstdlib>

namespace {

// Run straight from `ctest` in the build folder, without a display and without a chosen Qt
// platform, the widgets are drawn offscreen instead of aborting the test process.
[[maybe_unused]] const bool offscreenChosen = [] {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}();

}  // namespace
