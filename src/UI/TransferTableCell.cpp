/*
 * Draws one row of the transfer list and decides what it says. transferState reduces a TransferRow
 * to a single state, which picks the words, the icon and whether the ring or the icon shows. Data
 * enters through fill, which keeps a copy in row_; progress notices and changes of width end in
 * fill too. Geometry has to be set before text, since eliding and wrapping measure the labels'
 * widths. Pixmaps are tinted from the theme when they are made, and made again when the palette or
 * style changes.
 */
#include "UI/TransferTableCell.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/CircularProgressView.h"
#include "UI/ImageTint.h"
#include "UI/Images.h"
#include "UI/ThemeColors.h"
#include "UI/TransferLedgers.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>

#include <algorithm>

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

constexpr int kMinimumRowHeight = 60;
constexpr int kTop = 4;
constexpr int kLineGap = 1;

// The state line's font: a step smaller than the file name's, following the desktop's size.
QFont stateFont(const QFont& base)
{
    // pointSizeF is -1 for a font sized in pixels, and such a font gets 9 points here. A 10 point
    // font gives 8.5.
    QFont small = base;
    small.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 9);
    return small;
}

// Clamped first, then cut rather than rounded: 0.999 reads 99, and 100 appears only from 1.0 up.
QString percent(double fraction)
{
    return QString::number(int(std::clamp(fraction, 0.0, 1.0) * 100));
}

const char* imageOf(TransferState state)
{
    switch (state) {
    case TransferState::Waiting: return "waiting";
    case TransferState::Sending: return "";
    case TransferState::Conflict: return "conflict";
    case TransferState::Failed: return "fail-x";
    case TransferState::Done: return "checkmark";
    }
    return "";
}

QString words(const char* key) { return QString::fromStdString(L(key, "Main")); }
QString words(const char* key, const QString& argument)
{
    return QString::fromStdString(localizedFormat(key, "Main", argument.toStdString()));
}

}  // namespace

// A conflict outranks the status, so a completed or failed row still shows it. The waiting flag
// matters only for running and queued rows: queued with progress 0.3 is Sending, the same row with
// waiting set is Waiting.
TransferState transferState(const TransferRow& row)
{
    if (row.conflict)
        return TransferState::Conflict;
    switch (row.status) {
    case FileTransferStatusFailed: return TransferState::Failed;
    case FileTransferStatusCompleted: return TransferState::Done;
    case FileTransferStatusRunning: return row.waiting ? TransferState::Waiting : TransferState::Sending;
    case FileTransferStatusQueued: break;
    }
    // An upload stays queued while its bytes go: bytes sent mean it is under way.
    return row.progress > 0 && !row.waiting ? TransferState::Sending : TransferState::Waiting;
}

// Leaves room for two state lines whatever the row holds, so that all rows can share one height.
// With a name height of 17 and a state spacing of 15 the sum is 4 + 17 + 1 + 30 + 4 = 56, and the
// minimum of 60 wins; with 24 and 20 it is 73.
int TransferTableCell::rowHeight()
{
    const QFontMetrics name(QApplication::font());
    const QFontMetrics state(stateFont(QApplication::font()));
    return std::max(kMinimumRowHeight, kTop + name.height() + kLineGap + 2 * state.lineSpacing() + kTop);
}

QString TransferTableCell::stateText(const TransferRow& row)
{
    QString state;
    switch (transferState(row)) {
    case TransferState::Sending:
        // An upload with all its bytes out but no completed status yet says so instead of standing
        // at 100 percent; a download keeps the percentage.
        if (row.progress >= 1 && row.upload)
            state = words("transfer.state.sent");
        else
            state = words(row.upload ? "transfer.state.sending" : "transfer.state.receiving", percent(row.progress));
        break;
    case TransferState::Waiting:
        state = words("transfer.state.waiting",
                      row.reason.empty() ? words("transfer.reason.in.line") : QString::fromStdString(row.reason));
        break;
    case TransferState::Conflict: state = QString::fromStdString(row.note); break;
    case TransferState::Failed:
        state = row.reason.empty() ? words("transfer.state.failed.plain")
                                   : words("transfer.state.failed", QString::fromStdString(row.reason));
        break;
    case TransferState::Done:
        if (row.theirsTaken)
            state = words("transfer.state.theirs.taken");
        else if (!row.keptIn.empty())
            state = words("transfer.state.kept", QString::fromStdString(row.keptIn));
        else
            state = words(row.upload ? "transfer.state.sent.done" : "transfer.state.received");
        break;
    }
    // Added to whichever state was chosen. The tenant goes in front last, so the order is tenant,
    // state, then the words for a file that is gone.
    if (row.gone)
        state += " · " + words("transfer.file.gone");
    if (row.tenantName.empty())
        return state;
    return QString::fromStdString(row.tenantName) + " · " + state;
}

TransferTableCell::TransferTableCell(QWidget* parent)
    : QWidget(parent), documentIcon_(new QLabel(this)), filenameLabel_(new QLabel(this)), tenantLabel_(new QLabel(this)),
      statusIcon_(new QLabel(this)), progressView_(new CircularProgressView(this)), separator_(new QWidget(this))
{
    setObjectName(kIdentifier);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(rowHeight());
    documentIcon_->setAlignment(Qt::AlignCenter);
    statusIcon_->setAlignment(Qt::AlignCenter);
    filenameLabel_->setStyleSheet("background: transparent;");
    tenantLabel_->setStyleSheet("background: transparent; color: gray;");
    tenantLabel_->setWordWrap(true);
    tenantLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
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

void TransferTableCell::layOut()
{
    // The fonts follow the desktop's size: the row grows with them.
    setFixedHeight(rowHeight());
    filenameLabel_->setFont(QApplication::font());
    tenantLabel_->setFont(stateFont(QApplication::font()));
    const int h = height();
    // Replaces a width of 0, which would make the label width below negative. At 400 the labels
    // start at 53 and are 400 - 53 - 15 - 30 - 20 = 282 wide.
    const int w = width() > 0 ? width() : 400;
    documentIcon_->setGeometry(20, (h - 22) / 2, 18, 22);
    const int labelsLeft = 20 + 18 + 15;
    const int labelsWidth = w - labelsLeft - 15 - 30 - 20;
    const int nameHeight = filenameLabel_->fontMetrics().height();
    filenameLabel_->setGeometry(labelsLeft, kTop, labelsWidth, nameHeight);
    tenantLabel_->setGeometry(labelsLeft, kTop + nameHeight + kLineGap, labelsWidth, h - kTop - nameHeight - kLineGap - kTop);
    statusIcon_->setGeometry(w - 20 - 30, (h - 30) / 2, 30, 30);
    progressView_->move(w - 20 - 30, (h - 30) / 2);
    separator_->setGeometry(0, h - 1, w, 1);
}

void TransferTableCell::fill(const TransferRow& row)
{
    row_ = row;
    filled_ = true;
    entityMID_ = row.entityMID;
    state_ = transferState(row);
    setToolTip(QString::fromStdString(row.detail));
    layOut();
    filenameLabel_->setText(filenameLabel_->fontMetrics().elidedText(QString::fromStdString(row.filename),
                                                                     Qt::ElideMiddle, filenameLabel_->width()));
    // Two lines hold the whole sentence at the list's width; a longer reason ends in an ellipsis
    // and is whole in the tooltip.
    const QString text = stateText(row);
    const QFontMetrics metrics(tenantLabel_->font());
    const int width = tenantLabel_->width();
    QString shown = text;
    if (metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text).height() > tenantLabel_->height()) {
        // The first line as it wraps, the rest elided into the second.
        const QStringList wordsOfText = text.split(' ');
        QString first;
        int used = 0;
        // Adds words while the line still fits; used ends as the index of the first word for the
        // second line. If three of eight words fit, used is 3 and words 3 to 7 are joined and
        // elided.
        for (; used < wordsOfText.size(); ++used) {
            const QString longer = first.isEmpty() ? wordsOfText[used] : first + ' ' + wordsOfText[used];
            if (metrics.horizontalAdvance(longer) > width)
                break;
            first = longer;
        }
        const QString rest = wordsOfText.mid(used).join(' ');
        shown = first + '\n' + metrics.elidedText(rest, Qt::ElideRight, width);
        if (row.detail.empty())
            setToolTip(text);
    }
    tenantLabel_->setText(shown);
    const QString image = imageOf(state_);
    // Sending leaves early with the image name cleared: the next result state then differs from it
    // and sets its pixmap, and tint passes over the hidden icon.
    if (state_ == TransferState::Sending) {
        // A reused row may still show a result icon; the ring takes its place.
        statusImageName_.clear();
        statusIcon_->hide();
        progressView_->show();
        progressView_->setProgress(row.progress);
        return;
    }
    progressView_->hide();
    // A reload fills a row with the same mark again: its tinted icon is kept.
    if (image != statusImageName_) {
        statusImageName_ = image;
        statusIcon_->setPixmap(tinted(statusImageName_));
    }
    statusIcon_->show();
}

void TransferTableCell::showProgress(double progress)
{
    TransferRow row = row_;
    row.progress = progress;
    showProgress(row);
}

// A queued row with progress above 0 may keep its status, as transferState already reads it as
// Sending; at 0 it would read as Waiting, so it becomes running. The >= test depends on the order
// of the FileTransferStatus values. A conflict row keeps its mark and its reason.
void TransferTableCell::showProgress(TransferRow row)
{
    // Bytes move: whatever the row said before, it is under way again, unless its document
    // waits beside another version.
    if (!row.conflict) {
        row.waiting = false;
        row.reason.clear();
        if (row.status >= FileTransferStatusCompleted || row.progress <= 0)
            row.status = FileTransferStatusRunning;
    }
    fill(row);
}

// Only the highlight is reset, because the next fill overwrites the rest. A cell may have been
// hidden while the pointer was over it.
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

// Only widths are compared, so a change of height alone, such as the one layOut makes, does not
// refill the row. fill gets row_ itself here, which makes its first assignment a self-assignment.
void TransferTableCell::resizeEvent(QResizeEvent* event)
{
    // A row filled before the list had its width (the first opening after a start) is laid
    // out again at the width it gets.
    if (event->oldSize().width() != width() && filled_)
        fill(row_);
    QWidget::resizeEvent(event);
}

void TransferTableCell::enterEvent(QEnterEvent*)
{
    setHighlighted(true);
}

void TransferTableCell::leaveEvent(QEvent*)
{
    setHighlighted(false);
}

// The icons are finished pixmaps and do not follow the palette by themselves.
void TransferTableCell::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        tint();
    QWidget::changeEvent(event);
}

}  // namespace quorvia
