/*
 * Covers the parent's whole area, dims it in paintEvent() and centres a panel on top. The overlay
 * starts hidden; texts, mode and custom view can be set before showAnimated(), which applies the
 * mode, sizes and centres the panel and fades everything in. While it exists, an event filter on
 * the parent makes it follow the parent's size.
 */
#include "UI/ProgressHud.h"

#include "UI/SpinnerView.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace quorvia {

namespace {

constexpr int kFadeMilliseconds = 200;

}  // namespace

ProgressHud::ProgressHud(QWidget* parent)
    : QWidget(parent), panel_(new QWidget(this)), spinner_(new SpinnerView(panel_, 37)), title_(new QLabel(panel_)),
      detail_(new QLabel(panel_))
{
    setAttribute(Qt::WA_StyledBackground, false);
    // The name ties the background rule to this widget alone, so the labels inside stay
    // transparent.
    panel_->setObjectName("hudPanel");
    panel_->setStyleSheet("#hudPanel { background: rgba(30, 30, 30, 230); border-radius: 10px; }"
                          "QLabel { color: white; background: transparent; }");
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    titleFont.setPixelSize(15);
    title_->setFont(titleFont);
    for (QLabel* label : {title_, detail_}) {
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
    }
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
    layout->addWidget(title_);
    layout->addWidget(detail_);
    // Square: as wide as it is high.
    panel_->setFixedWidth(180);
    panel_->setMinimumHeight(180);
    // The overlay is in no layout of the parent, so it copies the parent's size now and follows
    // later resizes through the filter.
    if (parent) {
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    hide();
}

void ProgressHud::setTitle(const QString& title)
{
    title_->setText(title);
}

void ProgressHud::setDetail(const QString& detail)
{
    detail_->setText(detail);
}

QString ProgressHud::title() const
{
    return title_->text();
}

QString ProgressHud::detail() const
{
    return detail_->text();
}

void ProgressHud::setCustomView(QWidget* view)
{
    if (customView_)
        customView_->deleteLater();
    customView_ = view;
    // Null only takes the old view away.
    if (!view)
        return;
    view->setParent(panel_);
    // Goes in above the spinner, which is hidden in custom-view mode and then takes no room.
    static_cast<QVBoxLayout*>(panel_->layout())->insertWidget(0, view, 0, Qt::AlignHCenter);
    view->setVisible(mode_ == Mode::CustomView);
}

void ProgressHud::setMode(Mode mode)
{
    mode_ = mode;
    const bool custom = mode == Mode::CustomView;
    spinner_->setVisible(!custom);
    if (custom)
        spinner_->stopAnimation();
    else
        spinner_->startAnimation();
    if (customView_)
        customView_->setVisible(custom);
}

void ProgressHud::showAnimated()
{
    // Applies the mode again because hideAnimated() stops the spinner, and because the constructor
    // never started it.
    setMode(mode_);
    panel_->adjustSize();
    // Needs the size settled by adjustSize(). In a 500 by 400 overlay, a 180 by 180 panel lands at
    // (160, 110).
    panel_->move((width() - panel_->width()) / 2, (height() - panel_->height()) / 2);
    raise();
    show();
    auto* effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Once fully opaque, the overlay drops the effect and paints directly again.
    connect(fade, &QPropertyAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void ProgressHud::hideAnimated()
{
    spinner_->stopAnimation();
    auto* effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // Hiding waits for the fade to end. The effect stays installed at opacity 0 until the next
    // showAnimated() replaces it.
    connect(fade, &QPropertyAnimation::finished, this, [this] { hide(); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void ProgressHud::remove()
{
    hide();
    // Deletion waits for the event loop, so the call can come from a handler that is still using
    // the overlay.
    deleteLater();
}

void ProgressHud::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 90));
}

bool ProgressHud::eventFilter(QObject* watched, QEvent* event)
{
    // The parent already has its new size when this event arrives. The event is not consumed, so
    // the parent handles it as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        panel_->move((width() - panel_->width()) / 2, (height() - panel_->height()) / 2);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace quorvia
