/*
 * Centres a word-wrapping label in the popover; the text is left to the creator, as
 * PopoverManager::setup does with its mounting message.
 */
#include "UI/MessageViewController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quorvia {

MessageViewController::MessageViewController(QWidget* parent)
    : ContentViewController(parent), messageLabel_(new QLabel(this))
{
    messageLabel_->setAlignment(Qt::AlignCenter);
    messageLabel_->setWordWrap(true);
    messageLabel_->setStyleSheet("background: transparent;");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(messageLabel_, 0, Qt::AlignCenter);
}

}  // namespace quorvia
