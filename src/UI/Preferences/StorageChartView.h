#pragma once

#include "UI/Preferences/StorageChartComponent.h"

#include <QRectF>
#include <QWidget>

#include <vector>

class QHBoxLayout;
class QLabel;

namespace quorvia {

// A stacked bar with a title (left), a subtitle (right) and a legend below. The segments are
// placed from the bar's width when the components are set, one point apart; the last one fills
// the bar to its right edge whatever its share.
class StorageChartView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 25;
    static constexpr int kLegendHeight = 25;
    static constexpr int kDot = 8;
    static constexpr int kSpacing = 20;

    explicit StorageChartView(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    void setComponents(std::vector<StorageChartComponent> components);
    const std::vector<StorageChartComponent>& components() const { return components_; }
    // The segments as last placed, in the bar's coordinates.
    const std::vector<QRectF>& segments() const { return segments_; }
    QWidget* chart() const { return chart_; }
    QWidget* legend() const { return legend_; }

private:
    void reloadView();

    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QWidget* chart_;
    QWidget* legend_;
    QHBoxLayout* legendLayout_;
    std::vector<StorageChartComponent> components_;
    std::vector<QRectF> segments_;
    std::vector<QWidget*> views_;
};

}  // namespace quorvia
