#pragma once

#include "UI/QVWindow.h"
#include "UI/Update/DownloadViewController.h"

namespace quorvia {

// The window of an update download: no close, minimise or zoom button (the buttons inside
// decide), kept alive by the window list until it closes.
class DownloadWindow : public QVWindow {
    Q_OBJECT
public:
    DownloadWindow(std::string downloadLink, std::string expectedSha, DownloadEnvironment environment);

    DownloadViewController* contentViewController() const { return content_; }

    // Makes, lists, centres and brings to the front a new download window.
    static DownloadWindow* present(const std::string& downloadLink, const std::string& expectedSha,
                                DownloadEnvironment environment);

private:
    DownloadViewController* content_ = nullptr;
};

}  // namespace quorvia
