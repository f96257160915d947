/*
 * Builds the pages of the repair wizard and runs the repair. The tenant picked on one page is
 * written to the services' context, and the later pages look it up there, so the context is what
 * links them. The information page refuses to go on while other work is pending. The repair page
 * makes one job, starts it after a short delay and turns its callbacks into label and progress bar
 * changes on the main thread. When the job is cancelled, its code goes through the delegate to the
 * summary page.
 */
#include "UI/Reindex/ReindexWizardSteps.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/Progress.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Reindex/ReindexManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/ThemeColors.h"

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

namespace quorvia {

namespace {

// Turns a localised string into a QString. The table defaults to Preferences; only the summary's
// dismiss caption names another.
QString text(const char* key, const char* table = "Preferences")
{
    return QString::fromStdString(L(key, table));
}

// A plain child widget does not fill itself with its Window colour unless autoFillBackground is
// on, so both the flag and the palette are needed.
void setBackground(QWidget* view, const QColor& color)
{
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, color);
    view->setPalette(palette);
}

// White stands in when the services have no theme.
QColor themeBackground(ServiceRegistry& services)
{
    auto theme = services.theme();
    return theme ? qColor(theme->colorBackgroundStrong()) : QColor(Qt::white);
}

// Looks the tenant up anew on each call, so it follows the current choice. Null when nothing is
// chosen or there is no general store; callers must check.
std::shared_ptr<DBTenant> chosenTenant(ServiceRegistry& services)
{
    auto chosen = services.context()->reindexTenant();
    auto general = GeneralStore::daoOf(services);
    return chosen && general ? general->tenant().findByID(*chosen) : nullptr;
}

// The summary's two pictures, painted: a check mark in a green disc, a warning triangle.
QPixmap summaryImage(bool failure)
{
    // The shapes below use fixed coordinates inside this 48 by 48 square, so a new size means new
    // numbers for the marks too.
    const int size = 48;
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (failure) {
        // With size 48 the corners are (24, 3), (45, 43) and (3, 43).
        QPainterPath triangle;
        triangle.moveTo(size / 2.0, 3);
        triangle.lineTo(size - 3, size - 5);
        triangle.lineTo(3, size - 5);
        triangle.closeSubpath();
        painter.setBrush(QColor(0xf5, 0xb7, 0x00));
        painter.drawPath(triangle);
        painter.setBrush(Qt::black);
        // The exclamation mark: a bar from x 22 to 26 and y 16 to 32, then a dot centred at y 37
        // with radius 2.5, which leaves a gap of 2.5 between them.
        painter.drawRect(QRectF(size / 2.0 - 2, 16, 4, 16));
        painter.drawEllipse(QPointF(size / 2.0, 37), 2.5, 2.5);
    } else {
        painter.setBrush(QColor(0x34, 0xa8, 0x53));
        painter.drawEllipse(QRectF(2, 2, size - 4, size - 4));
        // The disc was filled without an outline; the check mark is a stroke and needs a pen
        // again.
        painter.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(13, 25), QPointF(21, 33), QPointF(36, 16)}));
    }
    return image;
}

// Holds the one factory shared by all repair pages. The function returns a reference, so
// setJobFactory replaces it by assigning to the result; the static is set up on first use.
RWSReindexing::JobFactory& jobFactory()
{
    static RWSReindexing::JobFactory factory = [](ServiceRegistry& services) {
        return std::make_shared<ReindexManager>(services);
    };
    return factory;
}

}  // namespace

// MARK: - Base

ReindexWizardStep::ReindexWizardStep(PopoverEnvironment environment)
    : environment_(std::move(environment)), view_(new QWidget)
{
}

void ReindexWizardStep::repaint()
{
    setBackground(view_, themeBackground(environment_.services()));
}

QString ReindexWizardStep::nextButtonTitle()
{
    return text("repair.continue");
}

// Parents the label to view_, which the base constructor has already made, so subclasses can call
// this from their initialiser lists.
QLabel* ReindexWizardStep::textField(const QString& content)
{
    auto* label = new QLabel(content, view_);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// MARK: - Introduction

RWSIntro::RWSIntro(PopoverEnvironment environment) : ReindexWizardStep(std::move(environment))
{
    title = text("repair.step.introduction");
    stepDescription = text("repair.welcome.message");
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(textField(text("repair.guidance.message")));
    layout->addStretch();
    repaint();
}

// MARK: - Tenant choice

RWSTenantSelection::RWSTenantSelection(PopoverEnvironment environment)
    : ReindexWizardStep(std::move(environment)), tv_(new QListWidget(view_))
{
    title = text("repair.step.tenant.selection");
    stepDescription = text("repair.select.tenant");
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(textField(text("repair.select.tenant")));
    layout->addSpacing(30);
    layout->addWidget(tv_, 1);
    tv_->setMinimumWidth(500);
    tv_->setFrameShape(QFrame::Box);
    tv_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without a general store the list stays empty, nothing can be selected and Continue stays
    // disabled. Identifiers and rows are added in pairs, so row n belongs to tenants_[n]; sorting
    // or filtering the list alone would break that.
    if (auto general = GeneralStore::daoOf(environment_.services())) {
        for (const auto& tenant : general->tenant().findValid()) {
            tenants_.push_back(tenant->entityID());
            tv_->addItem(QString::fromStdString(tenant->name()));
        }
    }
    // view_ is the context object, so the connection ends when the page is deleted.
    QObject::connect(tv_, &QListWidget::itemSelectionChanged, view_, [this] { selectionDidChange(); });
    repaint();
}

bool RWSTenantSelection::isNextStepAllowed()
{
    return !tv_->selectedItems().isEmpty();
}

// Also called from the constructor, where it needs tv_ to exist already.
void RWSTenantSelection::repaint()
{
    ReindexWizardStep::repaint();
    auto theme = environment_.services().theme();
    QPalette palette = tv_->palette();
    palette.setColor(QPalette::Text, theme ? qColor(theme->colorText()) : QColor(Qt::black));
    // A transparent base lets the page's themed background show through the list.
    palette.setColor(QPalette::Base, Qt::transparent);
    tv_->setPalette(palette);
}

// Reports the selection to the wizard first, then stores the tenant. Clearing the selection
// disables Continue but leaves the tenant stored earlier in the context.
void RWSTenantSelection::selectionDidChange()
{
    const bool selected = isNextStepAllowed();
    if (delegate)
        delegate->formDidBecomeValid(selected);
    if (!selected)
        return;
    const int row = tv_->row(tv_->selectedItems().front());
    if (row >= 0 && row < static_cast<int>(tenants_.size()))
        environment_.services().context()->setReindexTenant(tenants_[row]);
}

// MARK: - Precondition check

RWSInfo::RWSInfo(PopoverEnvironment environment)
    : ReindexWizardStep(std::move(environment)), textLabel_(textField(text("repair.process.message")))
{
    title = text("repair.step.information");
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(textLabel_);
    layout->addStretch();
    buildHeader();
    repaint();
}

QString RWSInfo::nextButtonTitle()
{
    return text("repair");
}

// Run at construction, before a choice can be made on this wizard's list, and again in
// didShowStep, so that the header names the tenant chosen meanwhile. An empty name is filled in
// when there is none.
void RWSInfo::buildHeader()
{
    auto tenant = chosenTenant(environment_.services());
    stepDescription =
        QString::fromStdString(localizedFormat("repair.repairing.tenant", "Preferences", tenant ? tenant->name() : ""));
}

// Checks for pending work in order and keeps the first reason found. The wizard calls this before
// it reloads its buttons, so a refusal made here already disables Continue when the page appears.
void RWSInfo::didShowStep()
{
    buildHeader();
    auto& services = environment_.services();
    const char* refusal = nullptr;
    if (services.isSyncInProgress()) {
        refusal = "RWSInfo: Reindex not allowed because FTM has ongoing tasks.";
    } else if (auto chosen = services.context()->reindexTenant()) {
        // The tenant's own pending actions are looked at only when no sync is in progress. A
        // missing manager, or a provider that is not a DataProvider, counts as no pending actions.
        auto manager = TenantManager::forTenant(*chosen, services);
        auto provider = manager ? std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()) : nullptr;
        if (provider && !provider->getRestActions().empty())
            refusal = "RWSInfo: Reindex not allowed because DataProvider has ongoing tasks.";
    }
    // The command queue is checked last, and also when no tenant is chosen.
    if (!refusal) {
        auto drive = services.vfs();
        if (drive && drive->hasQueuedCommands())
            refusal = "RWSInfo: Reindex not allowed because VFSCommandQueue is not empty.";
    }
    if (!refusal)
        return;
    // The exact reason goes to the log only; the page shows the same text for every refusal.
    QV_LOG_WARN(kLogContextReindex, "{}", refusal);
    textLabel_->setText(text("repair.cannot.continue"));
    reindexAllowed_ = false;
}

// MARK: - Repair

void RWSReindexing::setJobFactory(JobFactory factory)
{
    // An empty factory puts the default back, so a test can undo its own by passing nullptr. A
    // page that already has its job keeps it.
    jobFactory() = factory ? std::move(factory) : [](ServiceRegistry& services) {
        return std::make_shared<ReindexManager>(services);
    };
}

RWSReindexing::RWSReindexing(PopoverEnvironment environment)
    : ReindexWizardStep(std::move(environment)),
      titleLabel_(new QLabel(text("repair.preparing"), view_)),
      textLabel_(textField(text("repair.will.begin.soon"))),
      progressIndicator_(new QProgressBar(view_))
{
    title = text("repair.step.repair");
    QFont bold = titleLabel_->font();
    bold.setPointSize(16);
    bold.setBold(true);
    titleLabel_->setFont(bold);
    // Thousandths of the whole, matching the factor in followProgress.
    progressIndicator_->setRange(0, 1000);
    progressIndicator_->setValue(0);
    progressIndicator_->setTextVisible(false);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addStretch(1);
    layout->addWidget(titleLabel_);
    layout->addSpacing(20);
    layout->addWidget(progressIndicator_);
    layout->addSpacing(20);
    layout->addWidget(textLabel_);
    layout->addStretch(1);
    repaint();
}

// Clears the flag before the members go, so that callbacks still queued on the main queue do
// nothing instead of using a deleted page.
RWSReindexing::~RWSReindexing()
{
    *alive_ = false;
}

// Makes the job once, binds it to the tenant chosen at that moment and connects its callbacks.
// Later calls return the same job, so a later change of tenant does not reach it.
std::shared_ptr<ReindexManager> RWSReindexing::reindexManager()
{
    if (reindexManager_)
        return reindexManager_;
    auto& services = environment_.services();
    reindexManager_ = jobFactory()(services);
    auto tenant = chosenTenant(services);
    reindexManager_->setTenantID(tenant ? tenant->entityID() : std::string());
    // The callbacks hold a raw this together with a weak reference to the flag. The job may
    // outlive the page, and the flag is what tells them whether this can still be used.
    std::weak_ptr<bool> alive = alive_;
    auto onMainWhileShown = [alive](std::function<void()> work) {
        // The flag is tested when the work runs, not when it is queued, since the page can go in
        // between.
        auto run = [alive, work = std::move(work)] {
            if (alive.lock() && *alive.lock())
                work();
        };
        // Work reported on the main thread is done at once; from another thread it is queued, so
        // that widgets are touched on the main thread only.
        if (isMainThread())
            run();
        else
            mainQueue().async(std::move(run));
    };
    reindexManager_->stateUpdated = [this, onMainWhileShown] {
        onMainWhileShown([this] {
            followProgress();
            if (delegate)
                delegate->formDidBecomeValid(true);
        });
    };
    reindexManager_->updateTitle = [this, onMainWhileShown](const std::string& line) {
        // The line is captured by value because the work may run after the caller's string has
        // gone.
        onMainWhileShown([this, line] {
            titleLabel_->setText(QString::fromStdString(line));
            followProgress();
        });
    };
    reindexManager_->updateText = [this, onMainWhileShown](const std::string& format, const std::vector<std::string>& fill) {
        // The format is filled in before the switch of threads, so the queued work carries one
        // finished string.
        auto line = ReindexManager::fillFormat(format, fill);
        onMainWhileShown([this, line] {
            textLabel_->setText(QString::fromStdString(line));
            followProgress();
        });
    };
    return reindexManager_;
}

// Reads the job's progress instead of receiving a value, so any callback can bring the bar up to
// date. A fraction of 0.4567 gives 456, as the cast cuts off the rest. Without a job or its
// progress the bar stays as it is.
void RWSReindexing::followProgress()
{
    auto progress = reindexManager_ ? reindexManager_->progress() : nullptr;
    if (progress)
        progressIndicator_->setValue(static_cast<int>(progress->fractionCompleted() * 1000));
}

// Asking this also makes the job if there is none yet. The wizard asks right after didShowStep, so
// the job normally exists before the delayed start.
bool RWSReindexing::isNextStepAllowed()
{
    return reindexManager()->completed();
}

// Starts the repair, but not at once: the page is shown first, and the work begins from the main
// queue.
void RWSReindexing::didShowStep()
{
    // Paints the bar immediately instead of waiting for the next paint event.
    progressIndicator_->repaint();
    std::weak_ptr<bool> alive = alive_;
    // The page may be closed during the delay; then the repair is not started.
    mainQueue().after(1.0, [this, alive] {
        if (!alive.lock() || !*alive.lock())
            return;
        auto job = reindexManager();
        job->reindex();
        // The handler is kept by the job's own progress, so a strong reference here could keep the
        // job alive through itself.
        std::weak_ptr<ReindexManager> weakJob = job;
        // The progress is used without a null check: a job, scripted ones included, must have it
        // once reindex() has returned.
        job->progress()->setCancellationHandler([this, alive, weakJob] {
            // Queued even when the cancellation comes on the main thread, so the wizard changes
            // page after the handler has returned. Both the job and the page must still exist by
            // then.
            mainQueue().async([this, alive, weakJob] {
                auto job = weakJob.lock();
                if (!job || !alive.lock() || !*alive.lock())
                    return;
                // Brings the bar to its last value before the delegate leaves this page for the
                // summary.
                followProgress();
                if (delegate)
                    delegate->reindexingProcessFailedWithCode(job->abortCode());
            });
        });
    });
}

// MARK: - Summary

RWSSummary::RWSSummary(PopoverEnvironment environment)
    : ReindexWizardStep(std::move(environment)),
      icon_(new QLabel(view_)),
      titleLabel_(new QLabel(text("repair.completed"), view_)),
      detailLabel_(textField(text("repair.completed.message")))
{
    title = text("repair.step.summary");
    icon_->setObjectName("101");
    // The page is built as a success; didShowStep changes it when a failure code has been set.
    icon_->setPixmap(summaryImage(false));
    QFont bold = titleLabel_->font();
    bold.setPointSize(18);
    bold.setBold(true);
    titleLabel_->setFont(bold);
    titleLabel_->setAlignment(Qt::AlignCenter);
    detailLabel_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(20, 34, 20, 20);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    layout->addWidget(titleLabel_, 0, Qt::AlignHCenter);
    layout->addSpacing(15);
    layout->addWidget(detailLabel_);
    layout->addStretch();
    // The system blue until the first repaint.
    setBackground(view_, QColor(0x00, 0x7a, 0xff));
}

QString RWSSummary::nextButtonTitle()
{
    return text("dismiss", "Common");
}

// The constructor does not call this, so the page keeps its first colour until the wizard repaints
// its steps on a palette or theme change.
void RWSSummary::repaint()
{
    repainted_ = true;
    ReindexWizardStep::repaint();
}

// A code of zero or more leaves the success texts in place. A negative one, for example -3,
// switches picture and title and is shown in the message. The code must therefore be set before
// this is called.
void RWSSummary::didShowStep()
{
    if (failureCode >= 0)
        return;
    showsFailure_ = true;
    icon_->setPixmap(summaryImage(true));
    titleLabel_->setText(text("repair.step.failed"));
    detailLabel_->setText(QString::fromStdString(localizedFormat("repair.failure.message", "Preferences", failureCode)));
}

}  // namespace quorvia
