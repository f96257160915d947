/*
 * Opens the window in which an update is downloaded. present() builds it, sizes it to its content,
 * then centres and shows it; the constructor puts a DownloadViewController inside, which does the
 * downloading and decides when to close. The window itself only contributes the frame, the title
 * and the registry lookup behind it.
 */
#include "UI/Update/DownloadWindow.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"

namespace quorvia {

DownloadWindow::DownloadWindow(std::string downloadLink, std::string expectedSha, DownloadEnvironment environment)
{
    // Resolved before the environment is moved into the view controller below. The reference names
    // the registry itself, so it outlives that move.
    ServiceRegistry& registry = environment.registry ? *environment.registry : ServiceRegistry::shared();
    // A title bar without its buttons: the window ends through its own buttons only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QString::fromStdString(
        localizedFormat("updating.product", "Updates", registry.theme() ? registry.theme()->productName() : "")));
    content_ = new DownloadViewController(std::move(downloadLink), std::move(expectedSha), std::move(environment), this);
    setContent(content_);
}

DownloadWindow* DownloadWindow::present(const std::string& downloadLink, const std::string& expectedSha,
                                        DownloadEnvironment environment)
{
    auto* window = new DownloadWindow(downloadLink, expectedSha, std::move(environment));
    window->adjustSize();
    window->presentCentred();
    return window;
}

}  // namespace quorvia
