#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"
#include "UI/Preferences/StorageChartComponent.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace quorvia {

class SpinnerView;
class StorageChartView;

// How much room the client's data takes on the startup disk: a chart of the volume (the data,
// other used space, free space) and the sizes of the downloads, metadata, logs and previews.
// Measuring walks the data directory on a global queue; the tab shows the last values meanwhile.
class StorageViewController : public ContentViewController {
    Q_OBJECT
public:
    // What a measurement found; written off the main thread, read on it, under the mutex.
    struct Measured {
        bool loadingForFirstTime = true;
        float diskTotalSizeGb = 0;
        float diskFreeSizeGb = 0;
        std::uint64_t downloadsSize = 0;
        std::uint64_t logsSize = 0;
        std::uint64_t previewsSize = 0;
        std::uint64_t metadataSize = 0;
        std::uint64_t totalDataSize = 0;
        float diskTotalSize = 0;
        float diskFreeSize = 0;
        std::string diskType;
    };

    // What the chart shows for a measurement.
    struct Chart {
        QString title;
        QString subtitle;
        std::vector<StorageChartComponent> components;
    };
    static Chart chartFor(const Measured& values, const QString& product, const QColor& productColour);

    explicit StorageViewController(PopoverEnvironment environment, QWidget* parent = nullptr);

    void viewWillAppear() override { reloadData(); }
    void reloadData();
    void updateUI();
    void didTapClearPreviewsButton();
    void didTapOpenDataFolderButton();
    Measured measured() const;
    // Measurements started and not yet shown.
    int measurementsRunning() const { return running_; }

    StorageChartView* chartView() const { return chartView_; }
    QLabel* documentStorageSizeLabel() const { return documentStorageSizeLabel_; }
    QLabel* metadataSizeLabel() const { return metadataSizeLabel_; }
    QLabel* logsSizeLabel() const { return logsSizeLabel_; }
    QLabel* previewsSizeLabel() const { return previewsSizeLabel_; }
    QLabel* totalSizeLabel() const { return totalSizeLabel_; }
    QPushButton* clearPreviewsButton() const { return clearPreviewsButton_; }
    QPushButton* openDataFolderButton() const { return openDataFolderButton_; }
    SpinnerView* activityIndicator() const { return activityIndicator_; }

private:
    struct State {
        mutable std::mutex mutex;
        Measured measured;  // guarded by mutex
    };
    static void calculateDiskSpace(ServiceRegistry& services, State& state);

    PopoverEnvironment environment_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int running_ = 0;
    StorageChartView* chartView_;
    QLabel* documentStorageSizeLabel_;
    QLabel* metadataSizeLabel_;
    QLabel* logsSizeLabel_;
    QLabel* previewsSizeLabel_;
    QLabel* totalSizeLabel_;
    QPushButton* clearPreviewsButton_;
    QPushButton* openDataFolderButton_;
    SpinnerView* activityIndicator_;
};

}  // namespace quorvia
