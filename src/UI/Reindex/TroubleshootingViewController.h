#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace quorvia {

// The Troubleshooting tab: the file-manager extension restarted after every mount (a switch) or
// at once (a button), log lines without anonymisation (a switch) and the repair wizard.
class TroubleshootingViewController : public ContentViewController {
    Q_OBJECT
public:
    explicit TroubleshootingViewController(PopoverEnvironment environment, QWidget* parent = nullptr);

    void reloadData();
    void didTapRelaunchFinderCheckbox();
    void didTapLogsAnonymizationCheckbox();
    void didTapRelaunchFinderButton();
    void didTapReindexMetadataButton();

    QCheckBox* relaunchFinderCheckbox() const { return relaunchFinderCheckbox_; }
    QLabel* relaunchFinderDescriptionLabel() const { return relaunchFinderDescriptionLabel_; }
    QCheckBox* logsAnonymizationCheckbox() const { return logsAnonymizationCheckbox_; }
    QLabel* logsAnonymizationLabel() const { return logsAnonymizationLabel_; }
    QPushButton* reindexButton() const { return reindexButton_; }
    QLabel* reindexDescriptionLabel() const { return reindexDescriptionLabel_; }
    QPushButton* relaunchFinderButton() const { return relaunchFinderButton_; }

private:
    PopoverEnvironment environment_;
    QCheckBox* relaunchFinderCheckbox_;
    QLabel* relaunchFinderDescriptionLabel_;
    QCheckBox* logsAnonymizationCheckbox_;
    QLabel* logsAnonymizationLabel_;
    QPushButton* reindexButton_;
    QLabel* reindexDescriptionLabel_;
    QPushButton* relaunchFinderButton_;
};

}  // namespace quorvia
