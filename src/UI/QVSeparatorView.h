#pragma once

#include <QWidget>

namespace quorvia {

// A line in the theme's separator colour; its user gives it its thickness and place.
class QVSeparatorView : public QWidget {
    Q_OBJECT
public:
    explicit QVSeparatorView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvia
