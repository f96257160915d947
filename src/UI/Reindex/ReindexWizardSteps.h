/*
 * Declares the wizard's pages and the interface through which they report back. The wizard owns
 * the steps, puts their views into its stack and asks each current step for its header and button
 * rules. It calls didShowStep when it moves forward onto a page, then reads those rules, so a step
 * can still change them there. Between such reads a step reports changes through its delegate.
 * Main thread only, as the steps hold widgets.
 */
#pragma once

#include "UI/PopoverEnvironment.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QProgressBar;
class QWidget;

namespace quorvia {

class ReindexManager;

// What a step tells the wizard.
class ReindexWizardStepDelegate {
public:
    virtual ~ReindexWizardStepDelegate() = default;
    // Sets Continue directly, without asking isNextStepAllowed again.
    virtual void formDidBecomeValid(bool valid) = 0;
    // Ends the repair page early: the wizard jumps to the summary with this code.
    virtual void reindexingProcessFailedWithCode(int64_t code) = 0;
};

// One page of the repair wizard: its row title, its header, its content and its buttons' rules.
class ReindexWizardStep {
public:
    explicit ReindexWizardStep(PopoverEnvironment environment);
    virtual ~ReindexWizardStep() = default;

    // Read once, when the wizard builds its step list; later changes do not show there.
    QString title;
    // Read on every reload of the wizard, so a step may change it in didShowStep.
    QString stepDescription;
    // Not owned. Null until the wizard sets it and again while the wizard is destroyed, so steps
    // test it before each call.
    ReindexWizardStepDelegate* delegate = nullptr;
    // Owned by the wizard's stack once added.
    QWidget* view() const { return view_; }

    virtual void repaint();
    virtual bool isNextStepAllowed() { return true; }
    virtual QString nextButtonTitle();
    virtual bool isBackStepAllowed() { return true; }
    // Called after the page has become current by Continue or by a failure, not when the user
    // comes back to it with Back.
    virtual void didShowStep() {}

protected:
    // A word-wrapped, unselectable text of the page.
    QLabel* textField(const QString& text);

    PopoverEnvironment environment_;
    // Made without a parent; the step does not delete it.
    QWidget* view_;
};

class RWSIntro : public ReindexWizardStep {
public:
    explicit RWSIntro(PopoverEnvironment environment);
};

// Stores the selected tenant in the services' context for the pages that follow.
class RWSTenantSelection : public ReindexWizardStep {
public:
    explicit RWSTenantSelection(PopoverEnvironment environment);
    bool isNextStepAllowed() override;
    void repaint() override;
    QListWidget* tableView() const { return tv_; }

private:
    void selectionDidChange();

    QListWidget* tv_;
    std::vector<std::string> tenants_;  // identifiers, in the table's order
};

// The last page before the repair starts, and the one that can refuse it.
class RWSInfo : public ReindexWizardStep {
public:
    explicit RWSInfo(PopoverEnvironment environment);
    QString nextButtonTitle() override;
    bool isNextStepAllowed() override { return reindexAllowed_; }
    void didShowStep() override;
    bool reindexAllowed() const { return reindexAllowed_; }
    QLabel* textLabel() const { return textLabel_; }

private:
    void buildHeader();

    bool reindexAllowed_ = true;
    QLabel* textLabel_;
};

class RWSReindexing : public ReindexWizardStep {
public:
    using JobFactory = std::function<std::shared_ptr<ReindexManager>(ServiceRegistry&)>;
    // The job a wizard makes; tests script one.
    static void setJobFactory(JobFactory factory);

    explicit RWSReindexing(PopoverEnvironment environment);
    ~RWSReindexing() override;
    // Once the repair page is reached, the choice of tenant can no longer be changed in this
    // wizard.
    bool isBackStepAllowed() override { return false; }
    bool isNextStepAllowed() override;
    void didShowStep() override;

    // Made on first use, for the tenant chosen then.
    std::shared_ptr<ReindexManager> reindexManager();
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* textLabel() const { return textLabel_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }

private:
    // Copies the job's progress to the bar; main thread only.
    void followProgress();

    QLabel* titleLabel_;
    QLabel* textLabel_;
    QProgressBar* progressIndicator_;
    std::shared_ptr<ReindexManager> reindexManager_;
    // Callbacks keep weak references to it: an expired reference or a false value both mean that
    // the page is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class RWSSummary : public ReindexWizardStep {
public:
    explicit RWSSummary(PopoverEnvironment environment);
    QString nextButtonTitle() override;
    bool isBackStepAllowed() override { return false; }
    void didShowStep() override;
    void repaint() override;

    // Negative means failure. Set it before didShowStep, which reads it.
    int64_t failureCode = 0;
    QLabel* icon() const { return icon_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* detailLabel() const { return detailLabel_; }
    bool showsFailure() const { return showsFailure_; }

private:
    QLabel* icon_;
    QLabel* titleLabel_;
    QLabel* detailLabel_;
    // Set by didShowStep on a failure and not cleared afterwards.
    bool showsFailure_ = false;
    bool repainted_ = false;
};

}  // namespace quorvia
