#pragma once

#include <QWidget>

class QLabel;

namespace quorvia {

class SpinnerView;

// A progress overlay over its parent: a dimmed background and a square panel with a spinner (or
// a custom view), a title and a detail text.
class ProgressHud : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Indeterminate, CustomView };

    explicit ProgressHud(QWidget* parent);

    void setTitle(const QString& title);
    void setDetail(const QString& detail);
    QString title() const;
    QString detail() const;
    // The view shown in custom-view mode in the spinner's place; the overlay takes it.
    void setCustomView(QWidget* view);
    QWidget* customView() const { return customView_; }
    void setMode(Mode mode);
    Mode mode() const { return mode_; }

    void showAnimated();
    // Fades out and hides; its owner removes it.
    void hideAnimated();
    // Hides at once, then deletes itself.
    void remove();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* panel_;
    SpinnerView* spinner_;
    QWidget* customView_ = nullptr;
    QLabel* title_;
    QLabel* detail_;
    Mode mode_ = Mode::Indeterminate;
};

}  // namespace quorvia
