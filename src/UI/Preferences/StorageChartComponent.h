#pragma once

#include <QColor>
#include <QString>

namespace quorvia {

// One segment of the storage chart: its share of the bar's width, from 0 to 1.
struct StorageChartComponent {
    QString name;
    QColor color;
    double percentage = 0;

    static StorageChartComponent componentWithName(QString name, QColor color, double percentage)
    {
        return {std::move(name), std::move(color), percentage};
    }
};

}  // namespace quorvia
