/*
 * Measures how much disk space the application's folders take and shows it as a chart and a table.
 * reloadData starts a measurement on the global queue, calculateDiskSpace stores the result in a
 * mutex-guarded state, and a block on the main queue then refreshes the widgets through updateUI.
 * The chart is worked out by chartFor from a copy of the figures. Clearing the previews deletes
 * their folder and measures again. Widgets and the count of running measurements are touched on
 * the main thread, never by the worker.
 */
#include "UI/Preferences/StorageViewController.h"

#include "CoreLib/Base/ByteCountFormatter.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeviceUtil.h"
#include "CoreLib/Base/DirectorySize.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "UI/Preferences/StorageChartView.h"
#include "UI/SpinnerView.h"
#include "UI/ThemeColors.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvia {

namespace {

QString text(const std::string& key)
{
    return QString::fromStdString(L(key, "Preferences"));
}

// The formatter is given a signed count, hence the cast from the unsigned sizes.
QString sizeText(std::uint64_t bytes)
{
    return QString::fromStdString(ByteCountFormatter::numberAsHumanReadableFileSizeString(static_cast<std::int64_t>(bytes)));
}

}  // namespace

StorageViewController::StorageViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent),
      environment_(std::move(environment)),
      chartView_(new StorageChartView(this)),
      documentStorageSizeLabel_(new QLabel(this)),
      metadataSizeLabel_(new QLabel(this)),
      logsSizeLabel_(new QLabel(this)),
      previewsSizeLabel_(new QLabel(this)),
      totalSizeLabel_(new QLabel(this)),
      clearPreviewsButton_(new QPushButton(text("storage.clear.cache"), this)),
      openDataFolderButton_(new QPushButton(text("storage.open.data.folder"), this)),
      activityIndicator_(new SpinnerView(this, 16))
{
    activityIndicator_->setColor(palette().color(QPalette::WindowText));
    QSizePolicy keepRoom = activityIndicator_->sizePolicy();
    // The hidden spinner keeps its place, so the bottom row does not shift when a measurement
    // starts or ends.
    keepRoom.setRetainSizeWhenHidden(true);
    activityIndicator_->setSizePolicy(keepRoom);
    activityIndicator_->hide();
    // Stays disabled until the first measurement has finished.
    clearPreviewsButton_->setEnabled(false);
    auto* totalSeparator = new QFrame(this);
    totalSeparator->setFixedHeight(1);
    totalSeparator->setAutoFillBackground(true);
    QPalette ruleColours = totalSeparator->palette();
    ruleColours.setColor(QPalette::Window, QColor(Qt::lightGray));
    totalSeparator->setPalette(ruleColours);

    auto* sizes = new QGridLayout();
    sizes->setHorizontalSpacing(12);
    const std::pair<const char*, QLabel*> rows[] = {{"storage.document", documentStorageSizeLabel_},
                                                    {"storage.metadata", metadataSizeLabel_},
                                                    {"storage.logs", logsSizeLabel_},
                                                    {"storage.previews", previewsSizeLabel_}};
    int row = 0;
    for (const auto& [key, label] : rows) {
        sizes->addWidget(new QLabel(text(key), this), row, 0);
        sizes->addWidget(label, row, 1, Qt::AlignRight);
        ++row;
    }
    // The loop leaves row at 4, so row - 1 puts the button beside the previews size, the last of
    // the four. The separator then takes row 4 across two columns and the total row 5.
    sizes->addWidget(clearPreviewsButton_, row - 1, 2);
    sizes->addWidget(totalSeparator, row++, 0, 1, 2);
    sizes->addWidget(new QLabel(text("storage.total"), this), row, 0);
    sizes->addWidget(totalSizeLabel_, row, 1, Qt::AlignRight);
    sizes->setColumnStretch(3, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(activityIndicator_);
    buttons->addStretch();
    buttons->addWidget(openDataFolderButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addWidget(chartView_);
    layout->addLayout(sizes);
    layout->addStretch();
    layout->addLayout(buttons);

    connect(clearPreviewsButton_, &QPushButton::clicked, this, &StorageViewController::didTapClearPreviewsButton);
    connect(openDataFolderButton_, &QPushButton::clicked, this, &StorageViewController::didTapOpenDataFolderButton);
}

StorageViewController::Measured StorageViewController::measured() const
{
    // Returns a copy made under the lock, so a caller sees the figures of one measurement and
    // never a half-written mix.
    std::lock_guard lock(state_->mutex);
    return state_->measured;
}

// Call this on the main thread, as it touches widgets and running_. Calls may overlap: after two
// quick ones running_ is 2, the first to finish lowers it to 1 and the spinner goes on, and the
// second brings it to 0 and hides it.
void StorageViewController::reloadData()
{
    // Shows the last known figures, or the placeholder chart, while the new measurement runs.
    updateUI();
    activityIndicator_->show();
    activityIndicator_->startAnimation();
    ++running_;
    // The view may be destroyed while the worker runs. The worker therefore gets no plain pointer
    // to it, and self is tested only on the main queue, where widgets are destroyed.
    QPointer<StorageViewController> self(this);
    ServiceRegistry* services = &environment_.services();
    auto state = state_;
    auto registry = ServiceRegistry::sharedPointer();
    globalQueue().async([self, services, state, registry] {
        calculateDiskSpace(*services, *state);
        mainQueue().async([self, state] {
            {
                // The state is written before self is tested, so it has to be usable even when the
                // view is gone. The inner scope releases the lock before updateUI, whose call to
                // measured() takes the same mutex.
                std::lock_guard lock(state->mutex);
                state->measured.loadingForFirstTime = false;
            }
            if (!self)
                return;
            --self->running_;
            self->clearPreviewsButton_->setEnabled(true);
            if (self->running_ == 0) {
                self->activityIndicator_->stopAnimation();
                self->activityIndicator_->hide();
            }
            self->updateUI();
        });
    });
}

// Runs on the worker, so it must stay clear of widgets. The figures are gathered in a local value
// and published in one step at the end.
void StorageViewController::calculateDiskSpace(ServiceRegistry& services, State& state)
{
    Measured found;
    auto context = services.context();
    // The volume the data lives on, which need not be the one of "/" (a separate /home).
    if (auto data = context->dataDirectoryURL()) {
        found.diskType = DeviceUtil::diskType(*data);
        if (auto volume = volumeSpace(*data)) {
            found.diskTotalSize = volume->totalSize;
            // Decimal gigabytes: 500,000,000,000 bytes become 500.
            found.diskTotalSizeGb = volume->totalSize / 1e9f;
            found.diskFreeSize = volume->freeSize;
            found.diskFreeSizeGb = volume->freeSize / 1e9f;
        }
    }
    auto sizeOf = [](const std::optional<std::filesystem::path>& folder) -> std::uint64_t {
        // A folder without a path, or one whose size cannot be read, counts as 0 instead of ending
        // the measurement.
        return folder ? allocatedSizeOfDirectory(*folder).value_or(0) : 0;
    };
    found.totalDataSize = sizeOf(context->dataDirectoryURL());
    found.downloadsSize = sizeOf(context->downloadDirectoryURL());
    found.logsSize = sizeOf(context->logsDirectoryURL());
    found.previewsSize = sizeOf(context->previewsDirectoryURL());
    const std::uint64_t folders = found.downloadsSize + found.logsSize + found.previewsSize;
    // Metadata is what remains of the data folder after the three measured folders, which presumes
    // that they lie inside it: 100 in total with 70 in the folders leaves 30. The folders are
    // measured one after another and may change in between; if they add up to 105, the result is
    // 0, as the unsigned subtraction would wrap to a huge number.
    found.metadataSize = found.totalDataSize > folders ? found.totalDataSize - folders : 0;

    // Locked only after the slow folder walks, so the main thread does not wait for them in
    // measured().
    std::lock_guard lock(state.mutex);
    // The whole struct is replaced below, so the flag is carried over; otherwise each measurement
    // would bring back the default of a new Measured. Only the block on the main queue clears it.
    found.loadingForFirstTime = state.measured.loadingForFirstTime;
    state.measured = found;
}

// Depends on its arguments and the localised texts alone and touches no widget or shared state.
StorageViewController::Chart StorageViewController::chartFor(const Measured& values, const QString& product,
                                                           const QColor& productColour)
{
    const QColor usedColour(Qt::red);
    const QColor freeColour(Qt::lightGray);
    // A volume whose size reads as 0 cannot be divided by: the chart keeps its first look.
    if (values.loadingForFirstTime || values.diskTotalSize <= 0)
        return {QStringLiteral("-"),
                QStringLiteral("-"),
                {{product, productColour, 0}, {text("storage.used.space"), usedColour, 0}, {text("storage.free.space"), freeColour, 1}}};
    // Every share stays within the bar and the two together never pass its end, whatever the
    // measurements say (the data may be counted on a volume whose figures moved meanwhile).
    const double total = values.diskTotalSize;
    // The application's share is at least 0.005, so that small data stays visible: 1 GB on a 1000
    // GB volume would be 0.001, but is drawn as 0.005.
    const double dataFraction = std::clamp(std::max(0.005, static_cast<double>(values.totalDataSize) / total), 0.0, 1.0);
    // Used space is what neither is free nor belongs to the application. With a total of 1000, 600
    // free and 100 of data, the shares are 0.1 and 0.3. With 950 free the difference is -50 and
    // the share becomes 0. The upper bound cannot fall below 0, as dataFraction is at most 1.
    const double usedFraction = std::clamp(
        (total - static_cast<double>(values.diskFreeSize) - static_cast<double>(values.totalDataSize)) / total, 0.0,
        1.0 - dataFraction);
    // Free space can be given as 0 because it comes last, and the chart view stretches its last
    // segment over the rest of the bar; the order of the components matters for that.
    return {QString::fromStdString(values.diskType),
            QString::fromStdString(localizedFormat("storage.available", "Preferences", static_cast<double>(values.diskFreeSizeGb),
                                                   static_cast<double>(values.diskTotalSizeGb))),
            {{product, productColour, dataFraction},
             {text("storage.used.space"), usedColour, usedFraction},
             {text("storage.free.space"), freeColour, 0}}};
}

void StorageViewController::updateUI()
{
    // One copy serves both the chart and the labels, so they agree even if a worker publishes new
    // figures meanwhile.
    const Measured values = measured();
    auto theme = environment_.services().theme();
    const QString product = QString::fromStdString(theme ? theme->productName() : std::string(kProductName));
    const QColor productColour = theme ? qColor(theme->colorProduct()) : QColor(33, 161, 225);
    Chart chart = chartFor(values, product, productColour);
    chartView_->setTitle(chart.title);
    chartView_->setSubtitle(chart.subtitle);
    chartView_->setComponents(std::move(chart.components));
    // The size labels keep their texts until the first measurement.
    if (values.loadingForFirstTime)
        return;
    documentStorageSizeLabel_->setText(sizeText(values.downloadsSize));
    metadataSizeLabel_->setText(sizeText(values.metadataSize));
    logsSizeLabel_->setText(sizeText(values.logsSize));
    previewsSizeLabel_->setText(sizeText(values.previewsSize));
    totalSizeLabel_->setText(sizeText(values.totalDataSize));
}

void StorageViewController::didTapClearPreviewsButton()
{
    auto previews = environment_.services().context()->previewsDirectoryURL();
    std::error_code error;
    // The error_code overloads report failures without throwing; an unreadable path counts as no
    // directory and ends here too.
    if (!previews || !std::filesystem::is_directory(*previews, error)) {
        QV_LOG_ERROR(kLogContextUI, "Error deleting previews cache: {}", "the previews folder does not exist");
        return;
    }
    // Removes the folder itself along with its contents, so another click ends at the check above
    // unless the folder has been created again by then.
    std::filesystem::remove_all(*previews, error);
    if (error) {
        QV_LOG_ERROR(kLogContextUI, "Error deleting previews cache: {}", error.message());
        return;
    }
    // Reached only after a full removal; the labels change once the new measurement is in.
    reloadData();
}

void StorageViewController::didTapOpenDataFolderButton()
{
    auto folder = environment_.services().context()->dataDirectoryURL();
    // Needs both a finder service and a data folder; without either the click does nothing.
    if (auto finder = environment_.services().finder(); finder && folder)
        finder->openFolder(folder->string());
}

}  // namespace quorvia
