#pragma once

#include "Platform/ObjectID.h"

#include <QWidget>

class QLabel;

namespace quorvia {

class CircularProgressView;
struct TransferRow;

// One row of the transfer list: document icon, file name, tenant name, and a progress ring or a
// result icon. The row is highlighted while the pointer is over it.
class TransferTableCell : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kIdentifier = "TransferCell";

    explicit TransferTableCell(QWidget* parent = nullptr);

    // Fills the row from a transfer: ring for queued and running, check mark or fail mark after.
    void fill(const TransferRow& row);
    // A progress notice: back to the ring, at this fraction.
    void showProgress(double progress);
    void prepareForReuse();

    const ObjectID& entityMID() const { return entityMID_; }
    QLabel* filenameLabel() const { return filenameLabel_; }
    QLabel* tenantLabel() const { return tenantLabel_; }
    QLabel* statusIcon() const { return statusIcon_; }
    // The name of the result image shown, empty when none.
    const QString& statusImageName() const { return statusImageName_; }
    CircularProgressView* progressView() const { return progressView_; }
    bool highlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void tint();

    ObjectID entityMID_;
    QLabel* documentIcon_;
    QLabel* filenameLabel_;
    QLabel* tenantLabel_;
    QLabel* statusIcon_;
    QString statusImageName_;
    CircularProgressView* progressView_;
    QWidget* separator_;
    bool highlighted_ = false;
};

}  // namespace quorvia
