/*
 * Lays out the repair wizard and moves it from page to page. The stack's current index is the only
 * record of the position; steps, pages and list rows share the same order, so one index serves all
 * three. Continue goes forward, lets the new step prepare itself and then reloads header and
 * buttons from it. Between reloads the steps call back as delegates, to enable Continue or to jump
 * to the summary after a failed repair.
 */
#include "UI/Reindex/ReindexWizardViewController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "UI/Reindex/ReindexWizardStepLabel.h"
#include "UI/ThemeColors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quorvia {

ReindexWizardViewController::ReindexWizardViewController(PopoverEnvironment environment, QWidget* parent)
    : QWidget(parent),
      environment_(std::move(environment)),
      titleLabel_(new QLabel(this)),
      backButton_(new QPushButton(this)),
      tabView_(new QStackedWidget(this)),
      continueButton_(new QPushButton(this))
{
    // This is the order the user sees. RWSSummary must stay last, because the failure path casts
    // the last step to it.
    steps_.push_back(std::make_unique<RWSIntro>(environment_));
    steps_.push_back(std::make_unique<RWSTenantSelection>(environment_));
    steps_.push_back(std::make_unique<RWSInfo>(environment_));
    steps_.push_back(std::make_unique<RWSReindexing>(environment_));
    steps_.push_back(std::make_unique<RWSSummary>(environment_));

    QFont header = titleLabel_->font();
    header.setBold(true);
    header.setPointSize(14);
    titleLabel_->setFont(header);
    titleLabel_->setWordWrap(true);

    auto* list = new QWidget(this);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(20, 20, 10, 20);
    listLayout->setSpacing(0);
    for (auto& step : steps_) {
        step->delegate = this;
        // The stack becomes the view's parent and so its owner; the step keeps a plain pointer.
        tabView_->addWidget(step->view());
        auto* row = new ReindexWizardStepLabel(step->title, list);
        stepLabels_.push_back(row);
        listLayout->addWidget(row);
    }
    listLayout->addStretch();
    list->setFixedWidth(200);

    backButton_->setText(QString::fromStdString(L("repair.go.back", "Preferences")));
    continueButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(backButton_);
    buttons->addWidget(continueButton_);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(10, 20, 20, 20);
    right->addWidget(titleLabel_);
    right->addWidget(tabView_, 1);
    right->addLayout(buttons);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    layout->addLayout(right, 1);

    connect(backButton_, &QPushButton::clicked, this, &ReindexWizardViewController::didTapBackButton);
    connect(continueButton_, &QPushButton::clicked, this, &ReindexWizardViewController::didTapContinueButton);
    // Last, since it needs the pages, rows and buttons to exist.
    reload();
}

// The delegates are cleared first, so that no step calls into a half-destroyed wizard. Deleting
// the stack also takes it out of this widget's children, so QWidget's destructor does not delete
// it again.
ReindexWizardViewController::~ReindexWizardViewController()
{
    for (auto& step : steps_)
        step->delegate = nullptr;
    // The pages go before the steps that fill them.
    delete tabView_;
}

int ReindexWizardViewController::currentIndex() const
{
    return tabView_->currentIndex();
}

// An empty stack has index -1, which becomes a huge number in the cast and makes at() throw
// instead of reading outside the vector.
ReindexWizardStep& ReindexWizardViewController::currentStep() const
{
    return *steps_.at(static_cast<size_t>(currentIndex()));
}

// Goes through all rows, so the former current row is set back in the same pass. Blue and black
// are used when there is no theme.
void ReindexWizardViewController::reloadStepList()
{
    auto theme = environment_.services().theme();
    const QColor product = theme ? qColor(theme->colorProduct()) : QColor(Qt::blue);
    const QColor textColor = theme ? qColor(theme->colorText()) : QColor(Qt::black);
    for (size_t index = 0; index < stepLabels_.size(); ++index)
        stepLabels_[index]->setCurrent(static_cast<int>(index) == currentIndex(), product, textColor);
}

// Reads everything from the current step, so call it after each change of page and after the step
// has prepared itself.
void ReindexWizardViewController::reload()
{
    reloadStepList();
    auto& step = currentStep();
    titleLabel_->setText(step.stepDescription);
    // The first page has no page before it to go back to.
    backButton_->setEnabled(currentIndex() > 0 && step.isBackStepAllowed());
    continueButton_->setEnabled(step.isNextStepAllowed());
    continueButton_->setText(step.nextButtonTitle());
}

void ReindexWizardViewController::didTapBackButton()
{
    if (currentIndex() == 0)
        return;
    tabView_->setCurrentIndex(currentIndex() - 1);
    reload();
}

// On the last page, index 4 of 5 steps, 4 + 1 reaches the size and the window is closed. From
// index 2 it moves to 3.
void ReindexWizardViewController::didTapContinueButton()
{
    if (currentIndex() + 1 >= static_cast<int>(steps_.size())) {
        if (QWidget* top = window())
            top->close();
        return;
    }
    tabView_->setCurrentIndex(currentIndex() + 1);
    // Before reload(), because the step may change its header or forbid Continue here.
    currentStep().didShowStep();
    reload();
}

void ReindexWizardViewController::formDidBecomeValid(bool valid)
{
    continueButton_->setEnabled(valid);
}

// Skips whatever lies between the current page and the summary. The code is stored first, as
// didShowStep picks the failure texts by it.
void ReindexWizardViewController::reindexingProcessFailedWithCode(int64_t code)
{
    auto& summary = static_cast<RWSSummary&>(*steps_.back());
    summary.failureCode = code;
    tabView_->setCurrentIndex(static_cast<int>(steps_.size()) - 1);
    summary.didShowStep();
    reload();
}

// Colours are copied into palettes, so they must be set again when the palette or theme changes.
// The steps set palettes on their own widgets, not on this one, so this does not call itself
// again.
void ReindexWizardViewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ThemeChange)
        return;
    for (auto& step : steps_)
        step->repaint();
    reloadStepList();
}

}  // namespace quorvia
