/*
 * Declares the wizard's content widget, which is also the delegate of its steps. It owns the step
 * objects, while their pages belong to the stack, and the destructor takes both down in a fixed
 * order.
 */
#pragma once

#include "UI/PopoverEnvironment.h"
#include "UI/Reindex/ReindexWizardSteps.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quorvia {

class ReindexWizardStepLabel;

// The repair wizard's content: the header, the list of steps, the current step's page, Back and
// Continue. Main thread.
class ReindexWizardViewController : public QWidget, public ReindexWizardStepDelegate {
    Q_OBJECT
public:
    explicit ReindexWizardViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~ReindexWizardViewController() override;

    const std::vector<std::unique_ptr<ReindexWizardStep>>& steps() const { return steps_; }
    // The reference is valid as long as the wizard is.
    ReindexWizardStep& currentStep() const;
    int currentIndex() const;

    // Brings step list, header and both buttons in line with the current page.
    void reload();
    // Does nothing on the first page.
    void didTapBackButton();
    // Closes the window when the last page is current.
    void didTapContinueButton();

    // ReindexWizardStepDelegate
    void formDidBecomeValid(bool valid) override;
    void reindexingProcessFailedWithCode(int64_t code) override;

    QLabel* titleLabel() const { return titleLabel_; }
    QPushButton* backButton() const { return backButton_; }
    QPushButton* continueButton() const { return continueButton_; }
    QStackedWidget* tabView() const { return tabView_; }
    const std::vector<ReindexWizardStepLabel*>& stepLabels() const { return stepLabels_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void reloadStepList();

    PopoverEnvironment environment_;
    // In page order: the index here is the index in tabView_ and in stepLabels_.
    std::vector<std::unique_ptr<ReindexWizardStep>> steps_;
    QLabel* titleLabel_;
    QPushButton* backButton_;
    QStackedWidget* tabView_;
    QPushButton* continueButton_;
    // Not owned here; the rows are children of the list widget.
    std::vector<ReindexWizardStepLabel*> stepLabels_;
};

}  // namespace quorvia
