#pragma once

#include "Platform/ObjectID.h"
#include "UI/TransferLedgers.h"

#include <QWidget>

class QLabel;

namespace quorvia {

class CircularProgressView;

// One row of the transfer list: document icon, file name, and below it the tenant name with the
// transfer's state in words (up to two lines), and one mark per state: the progress ring while
// sending, a clock while waiting, and a conflict, failed or done mark. The row is highlighted
// while the pointer is over it.
class TransferTableCell : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kIdentifier = "TransferCell";

    explicit TransferTableCell(QWidget* parent = nullptr);

    // The height of every row at the current fonts: the 60-point row, taller when the fonts
    // need it.
    static int rowHeight();
    // The words below the file name: tenant, state and reason.
    static QString stateText(const TransferRow& row);

    void fill(const TransferRow& row);
    // A progress notice: back to the ring, at this fraction.
    void showProgress(double progress);
    void showProgress(TransferRow row);
    void prepareForReuse();

    const ObjectID& entityMID() const { return entityMID_; }
    QLabel* filenameLabel() const { return filenameLabel_; }
    QLabel* tenantLabel() const { return tenantLabel_; }
    QLabel* statusIcon() const { return statusIcon_; }
    TransferState state() const { return state_; }
    // The name of the result image shown, empty when none.
    const QString& statusImageName() const { return statusImageName_; }
    CircularProgressView* progressView() const { return progressView_; }
    bool highlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void tint();

    void layOut();

    ObjectID entityMID_;
    TransferRow row_;
    bool filled_ = false;
    TransferState state_ = TransferState::Waiting;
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
