#pragma once

#include <QColor>
#include <QWidget>

namespace quorvia {

// A progress ring: a thin outer circle and a thick arc for the fraction done.
class CircularProgressView : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgressView(QWidget* parent = nullptr);
    double progress() const { return progress_; }
    void setProgress(double progress);
    void setTint(const QColor& tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double progress_ = 0;
    QColor tint_{Qt::black};
};

}  // namespace quorvia
