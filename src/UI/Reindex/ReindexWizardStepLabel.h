#pragma once

#include <QWidget>

class QLabel;

namespace quorvia {

// One row of the wizard's step list: a small circle and the step's title. The current step's
// row has the product colour and bold text, the others grey.
class ReindexWizardStepLabel : public QWidget {
    Q_OBJECT
public:
    explicit ReindexWizardStepLabel(const QString& title, QWidget* parent = nullptr);

    void setCurrent(bool current, const QColor& productColor, const QColor& textColor);
    bool isCurrent() const { return current_; }
    QColor circleColor() const { return circleColor_; }
    QLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
    QColor circleColor_;
    bool current_ = false;
};

}  // namespace quorvia
