#include "UI/TransferTableCell.h"

#include "UI/CircularProgressView.h"
#include "UI/ImageTint.h"
#include "UI/Images.h"
#include "UI/ThemeColors.h"
#include "UI/TransferLedgers.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace quorvia {

namespace {

QColor themed(Color (Theme::*color)() const, QColor fallback)
{
    auto theme = currentTheme();
    return theme ? qColor(((*theme).*color)()) : fallback;
}

QPixmap tinted(const QString& name)
{
    return QPixmap::fromImage(imageTintedWithColor(namedImage(name), themed(&Theme::colorButtonIconTint, Qt::darkGray)));
}

}  // namespace

TransferTableCell::TransferTableCell(QWidget* parent)
    : QWidget(parent), documentIcon_(new QLabel(this)), filenameLabel_(new QLabel(this)), tenantLabel_(new QLabel(this)),
      statusIcon_(new QLabel(this)), progressView_(new CircularProgressView(this)), separator_(new QWidget(this))
{
    setObjectName(kIdentifier);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(60);
    documentIcon_->setAlignment(Qt::AlignCenter);
    statusIcon_->setAlignment(Qt::AlignCenter);
    filenameLabel_->setStyleSheet("background: transparent;");
    tenantLabel_->setStyleSheet("background: transparent; color: gray;");
    QFont small = tenantLabel_->font();
    small.setPixelSize(11);
    tenantLabel_->setFont(small);
    separator_->setAutoFillBackground(true);
    QPalette line = separator_->palette();
    line.setColor(QPalette::Window, QColor(0, 0, 0, 40));
    separator_->setPalette(line);
    statusIcon_->hide();
    tint();
}

void TransferTableCell::tint()
{
    documentIcon_->setPixmap(tinted("document"));
    progressView_->setTint(themed(&Theme::colorText, Qt::black));
    if (!statusImageName_.isEmpty())
        statusIcon_->setPixmap(tinted(statusImageName_));
}

void TransferTableCell::fill(const TransferRow& row)
{
    entityMID_ = row.entityMID;
    const QString subtitle = QString::fromStdString(row.note.empty() ? row.tenantName : row.tenantName + " · " + row.note);
    setToolTip(QString::fromStdString(row.detail));
    const int w = width() > 0 ? width() : 400;
    documentIcon_->setGeometry(20, 19, 18, 22);
    const int labelsLeft = 20 + 18 + 15;
    const int labelsWidth = w - labelsLeft - 15 - 30 - 20;
    filenameLabel_->setGeometry(labelsLeft, 3 + 2, labelsWidth, 28);
    tenantLabel_->setGeometry(labelsLeft, 3 + 2 + 28 + 2, labelsWidth, 18);
    statusIcon_->setGeometry(w - 20 - 30, 15, 30, 30);
    progressView_->move(w - 20 - 30, 15);
    separator_->setGeometry(0, 59, w, 1);
    filenameLabel_->setText(
        filenameLabel_->fontMetrics().elidedText(QString::fromStdString(row.filename), Qt::ElideMiddle, labelsWidth));
    tenantLabel_->setText(tenantLabel_->fontMetrics().elidedText(subtitle, Qt::ElideRight, labelsWidth));
    switch (row.status) {
    case FileTransferStatusQueued:
    case FileTransferStatusRunning:
        // A reused row may still show a result icon; the ring takes its place.
        statusImageName_.clear();
        statusIcon_->hide();
        progressView_->show();
        progressView_->setProgress(row.progress);
        break;
    case FileTransferStatusCompleted:
    case FileTransferStatusFailed: {
        progressView_->hide();
        // A reload fills a row with the same result again: its tinted icon is kept.
        const QString name = row.status == FileTransferStatusCompleted ? "checkmark" : "fail-x";
        if (name != statusImageName_) {
            statusImageName_ = name;
            statusIcon_->setPixmap(tinted(statusImageName_));
        }
        statusIcon_->show();
        break;
    }
    }
}

void TransferTableCell::showProgress(double progress)
{
    statusIcon_->hide();
    statusImageName_.clear();
    progressView_->show();
    progressView_->setProgress(progress);
}

void TransferTableCell::prepareForReuse()
{
    setHighlighted(false);
}

void TransferTableCell::setHighlighted(bool highlighted)
{
    if (highlighted_ == highlighted)
        return;
    highlighted_ = highlighted;
    update();
}

void TransferTableCell::paintEvent(QPaintEvent*)
{
    if (!highlighted_)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), themed(&Theme::colorCellHighlight, QColor(230, 230, 230)));
}

void TransferTableCell::enterEvent(QEnterEvent*)
{
    setHighlighted(true);
}

void TransferTableCell::leaveEvent(QEvent*)
{
    setHighlighted(false);
}

void TransferTableCell::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        tint();
    QWidget::changeEvent(event);
}

}  // namespace quorvia
