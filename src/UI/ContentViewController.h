#pragma once

#include <QWidget>

namespace quorvia {

// A view shown as the popover's content: told when the popover opens with it and when it stops
// showing it.
class ContentViewController : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void viewWillAppear() {}
    virtual void viewWillDisappear() {}
};

}  // namespace quorvia
