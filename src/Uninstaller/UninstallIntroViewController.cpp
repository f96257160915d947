/*
 * Lays out the first window of the uninstaller and passes the user's choice on through two
 * callbacks, one to uninstall and one to cancel. Nothing is removed here. A close from the window
 * system takes the cancel path, while a close() by the program reports nothing.
 */
#include "Uninstaller/UninstallIntroViewController.h"

#include "Uninstaller/UninstallLayout.h"

#include <QCloseEvent>
#include <QPushButton>

namespace quorvia::uninstaller {

UninstallIntroViewController::UninstallIntroViewController(const UninstallStrings& strings, const QString& productName)
    : icon(layout::makeIcon(strings, this)),
      titleLabel(layout::makeTitle(this)),
      subtitleLabel(layout::makeMessage(this)),
      uninstallButton(new QPushButton(strings.text("uninstall"), this)),
      cancelButton(new QPushButton(strings.text("cancel"), this))
{
    titleLabel->setText(strings.format("intro.title", productName));
    subtitleLabel->setText(strings.format("intro.message", productName));
    auto* column = layout::frame(this, icon);
    column->addWidget(titleLabel);
    column->addWidget(subtitleLabel);
    auto* buttons = layout::buttonRow(column);
    buttons->addWidget(cancelButton);
    buttons->addWidget(uninstallButton);
    // Return triggers Uninstall, although Cancel stands first in the row.
    uninstallButton->setDefault(true);
    connect(uninstallButton, &QPushButton::clicked, this, [this] {
        // The callbacks are public members filled in after construction; while one is empty, its
        // button does nothing.
        if (didTapUninstallButton)
            didTapUninstallButton();
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        if (didTapCancelButton)
            didTapCancelButton();
    });
}

void UninstallIntroViewController::closeEvent(QCloseEvent* event)
{
    // Closed by the user (not by the next window taking over): the same as Cancel.
    if (event->spontaneous() && didTapCancelButton)
        didTapCancelButton();
    // Accepted in both cases, so the window closes whether or not a cancel callback is set.
    event->accept();
}

}  // namespace quorvia::uninstaller
