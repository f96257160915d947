#pragma once

#include <QAbstractButton>
#include <QColor>

#include <functional>

namespace quorvia {

// A flat push button painted in one colour, with a highlight colour while pressed. It tracks the
// pointer itself: the highlight follows the pointer in and out while the button is held, and the
// action runs only on a release inside, and only when an action is set.
class FlatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FlatButton(QWidget* parent = nullptr);

    QColor buttonBackgroundColor() const { return backgroundColor_; }
    // Shows at once on an idle button.
    void setButtonBackgroundColor(const QColor& color);
    QColor buttonHighlightColor() const { return highlightColor_; }
    // Shows from the next press.
    void setButtonHighlightColor(const QColor& color) { highlightColor_ = color; }
    QColor titleColor() const { return titleColor_; }
    void setTitleColor(const QColor& color);

    bool highlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);
    // The target and action; empty means the button does nothing.
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    // The colour the button shows now.
    QColor currentBackground() const { return highlighted_ ? highlightColor_ : backgroundColor_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor backgroundColor_{Qt::black};
    QColor highlightColor_;
    QColor titleColor_{Qt::white};
    bool highlighted_ = false;
    std::function<void()> action_;
};

}  // namespace quorvia
