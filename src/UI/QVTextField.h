#pragma once

#include <QWidget>

class QLineEdit;

namespace quorvia {

// A rounded white field around a borderless line edit, inset 10 px left and right.
class QVTextField : public QWidget {
    Q_OBJECT
public:
    explicit QVTextField(QWidget* parent = nullptr);
    QLineEdit* textField() const { return textField_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* textField_;
};

// The same field for a password: the typed text is not shown.
class QVSecureTextField : public QVTextField {
    Q_OBJECT
public:
    explicit QVSecureTextField(QWidget* parent = nullptr);
    QLineEdit* passwordTextField() const { return textField(); }
};

}  // namespace quorvia
