#include "UI/Update/DownloadWindow.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "UI/WindowList.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quorvia {

DownloadWindow::DownloadWindow(std::string downloadLink, std::string expectedSha, DownloadEnvironment environment)
{
    ServiceRegistry& registry = environment.registry ? *environment.registry : ServiceRegistry::shared();
    // A title bar without its buttons: the window ends through its own buttons only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QString::fromStdString(
        localizedFormat("updating.product", "Updates", registry.theme() ? registry.theme()->productName() : "")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = new DownloadViewController(std::move(downloadLink), std::move(expectedSha), std::move(environment), this);
    layout->addWidget(content_);
}

DownloadWindow* DownloadWindow::present(const std::string& downloadLink, const std::string& expectedSha,
                                        DownloadEnvironment environment)
{
    auto* window = new DownloadWindow(downloadLink, expectedSha, std::move(environment));
    WindowList::add(window);
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        window->move(area.center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace quorvia
