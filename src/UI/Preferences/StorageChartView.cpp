/*
 * Draws shares of a whole as a coloured bar with a matching legend. Setting the components
 * rebuilds everything derived from them: the segment rectangles and the legend's dots and labels.
 * The bar keeps no data of its own; when painting it reads the rectangles and colours back from
 * the view, pairing them by index.
 */
#include "UI/Preferences/StorageChartView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quorvia {

namespace {

// The bar: the segments painted inside a rounded outline; the gaps show the background.
class ChartBar : public QWidget {
public:
    // Must do no more than store the reference: the bar is made in the owner's initialiser list,
    // before the owner's component and segment vectors are constructed.
    ChartBar(const StorageChartView& owner, QWidget* parent) : QWidget(parent), owner_(owner) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()), 4, 4);
        // The segments are plain rectangles; the clip is what rounds the outer corners of the bar.
        painter.setClipPath(outline);
        const auto& segments = owner_.segments();
        const auto& components = owner_.components();
        for (std::size_t i = 0; i < segments.size() && i < components.size(); ++i)
            painter.fillRect(segments[i], components[i].color);
    }

private:
    const StorageChartView& owner_;
};

class LegendDot : public QWidget {
public:
    LegendDot(QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color))
    {
        setFixedSize(StorageChartView::kDot, StorageChartView::kDot);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor color_;
};

}  // namespace

StorageChartView::StorageChartView(QWidget* parent)
    : QWidget(parent),
      titleLabel_(new QLabel(this)),
      subtitleLabel_(new QLabel(this)),
      chart_(new ChartBar(*this, this)),
      legend_(new QWidget(this)),
      legendLayout_(new QHBoxLayout(legend_))
{
    QPalette subtitleColours = subtitleLabel_->palette();
    subtitleColours.setColor(QPalette::WindowText, QColor(Qt::lightGray).darker(130));
    subtitleLabel_->setPalette(subtitleColours);
    chart_->setFixedHeight(kBarHeight);
    legend_->setFixedHeight(kLegendHeight);
    legendLayout_->setContentsMargins(0, 0, 0, 0);
    legendLayout_->setSpacing(0);
    // Keeps the still empty legend in the same form as a filled one; reloadView removes this
    // stretch and adds its own at the end.
    legendLayout_->addStretch();

    auto* heading = new QHBoxLayout();
    heading->addWidget(titleLabel_);
    heading->addStretch();
    heading->addWidget(subtitleLabel_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(heading);
    layout->addSpacing(8);
    layout->addWidget(chart_);
    layout->addSpacing(5);
    layout->addWidget(legend_);
}

void StorageChartView::setTitle(const QString& title)
{
    titleLabel_->setText(title);
}

void StorageChartView::setSubtitle(const QString& subtitle)
{
    subtitleLabel_->setText(subtitle);
}

QString StorageChartView::title() const
{
    return titleLabel_->text();
}

QString StorageChartView::subtitle() const
{
    return subtitleLabel_->text();
}

// Replaces the whole list; an empty one leaves a bare bar and an empty legend.
void StorageChartView::setComponents(std::vector<StorageChartComponent> components)
{
    components_ = std::move(components);
    reloadView();
}

void StorageChartView::reloadView()
{
    // Deleting a layout item does not delete its widget, so dots and labels are deleted through
    // views_, and the spacings and the stretch by emptying the layout. views_ is cleared at once,
    // as its pointers are now dangling.
    for (QWidget* view : views_)
        delete view;
    views_.clear();
    segments_.clear();
    while (legendLayout_->count() > 0)
        delete legendLayout_->takeAt(0);

    const double width = chart_->width();
    const double height = chart_->height();
    double x = 0;
    for (std::size_t index = 0; index < components_.size(); ++index) {
        if (index > 0)
            x = segments_.back().x() + segments_.back().width() + 1;
        const bool last = index + 1 == components_.size();
        // The gaps are not taken off the shares. With shares 0.1, 0.3 and 0 on a bar 660 wide, the
        // segments start at 0, 67 and 266 and are 66, 198 and 394 wide. If the earlier shares
        // already use up the bar, width - x is negative and the last segment gets width 0.
        const double segmentWidth = last ? std::max(0.0, width - x) : components_[index].percentage * width;
        segments_.emplace_back(x, 0, segmentWidth, height);

        auto* dot = new LegendDot(components_[index].color, legend_);
        auto* label = new QLabel(components_[index].name, legend_);
        if (index > 0)
            legendLayout_->addSpacing(kSpacing);
        legendLayout_->addWidget(dot, 0, Qt::AlignVCenter);
        legendLayout_->addSpacing(4);
        legendLayout_->addWidget(label, 0, Qt::AlignVCenter);
        views_.push_back(dot);
        views_.push_back(label);
    }
    // Takes the room after the last label, so the entries stay together on the left.
    legendLayout_->addStretch();
    // The bar reads the segments only while painting, so it needs a repaint to show the new ones.
    chart_->update();
}

}  // namespace quorvia
