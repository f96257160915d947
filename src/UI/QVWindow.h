#pragma once

#include <QWidget>

namespace quorvia {

// A top-level window listed in `WindowList` while open: closing it, by the user or by code,
// removes it from the list and releases it, so that the next request opens a fresh one.
class QVWindow : public QWidget {
    Q_OBJECT
public:
    explicit QVWindow(QWidget* parent = nullptr);

    // Lists the window in `WindowList` and shows it centred on the primary screen, in front.
    void presentCentred();

protected:
    // Lays `content` over the whole window, edge to edge.
    void setContent(QWidget* content);
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace quorvia
