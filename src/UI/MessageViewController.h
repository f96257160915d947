#pragma once

#include "UI/ContentViewController.h"

class QLabel;

namespace quorvia {

// The popover's placeholder content: one centred message, set by its creator.
class MessageViewController : public ContentViewController {
    Q_OBJECT
public:
    explicit MessageViewController(QWidget* parent = nullptr);
    QLabel* messageLabel() const { return messageLabel_; }

private:
    QLabel* messageLabel_;
};

}  // namespace quorvia
