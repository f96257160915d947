/*
 * Declares a fixed-size spinner widget whose timer id doubles as its running state.
 */
#pragma once

#include <QColor>
#include <QWidget>

namespace quorvia {

// An indeterminate spinner: a turning arc while animating, nothing otherwise.
class SpinnerView : public QWidget {
    Q_OBJECT
public:
    explicit SpinnerView(QWidget* parent = nullptr, int diameter = 24);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_ != 0; }
    // Takes effect at the next repaint and does not request one itself.
    void setColor(const QColor& color) { color_ = color; }
    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int diameter_;
    int angle_ = 0;
    // Id of the running timer; 0 means stopped, which isAnimating and startAnimation rely on.
    int timer_ = 0;
    QColor color_{Qt::white};
};

}  // namespace quorvia
