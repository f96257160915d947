/*
 * Lays out the closing window of the uninstaller and reports its dismissal through one callback,
 * didTapCloseButton. The button and a close from the window system both lead there; the owner
 * decides what follows.
 */
#include "Uninstaller/UninstallFinishedViewController.h"

#include "Uninstaller/UninstallLayout.h"

#include <QCloseEvent>
#include <QPushButton>

namespace quorvia::uninstaller {

UninstallFinishedViewController::UninstallFinishedViewController(const UninstallStrings& strings)
    : icon(layout::makeIcon(strings, this)),
      titleLabel(layout::makeTitle(this)),
      subtitleLabel(layout::makeMessage(this)),
      button(new QPushButton(strings.text("close"), this))
{
    titleLabel->setText(strings.text("finish.title"));
    subtitleLabel->setText(strings.text("finish.message"));
    auto* column = layout::frame(this, icon);
    column->addWidget(titleLabel);
    column->addWidget(subtitleLabel);
    layout::buttonRow(column)->addWidget(button);
    button->setDefault(true);
    connect(button, &QPushButton::clicked, this, [this] {
        // Tested at each click, since the owner sets the callback after construction and may leave
        // it empty.
        if (didTapCloseButton)
            didTapCloseButton();
    });
}

void UninstallFinishedViewController::closeEvent(QCloseEvent* event)
{
    // spontaneous() is true for a close that comes from the window system. A close() call from the
    // program skips the callback, so the owner can close this window without being called back.
    if (event->spontaneous() && didTapCloseButton)
        didTapCloseButton();
    event->accept();
}

}  // namespace quorvia::uninstaller
