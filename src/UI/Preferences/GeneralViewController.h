#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace quorvia {

// Launch at login, automatic update checks, a manual check, the cloud-view switch and the
// version. The values live elsewhere and are read once when the tab is made; only the cloud-view
// box follows later changes.
class GeneralViewController : public ContentViewController {
    Q_OBJECT
public:
    explicit GeneralViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~GeneralViewController() override;

    void reloadData();
    void didToggleAutostartCheckbox();
    void didToggleAutoUpdatesCheckbox();
    void didTapCheckForUpdateButton();
    void didTapEnableCloudViewCheckbox();

    QCheckBox* autoStartCheckbox() const { return autoStartCheckbox_; }
    QLabel* versionLabel() const { return versionLabel_; }
    QCheckBox* enableAutoUpdatesCheckbox() const { return enableAutoUpdatesCheckbox_; }
    QPushButton* checkForUpdateButton() const { return checkForUpdateButton_; }
    QCheckBox* enableCloudViewCheckbox() const { return enableCloudViewCheckbox_; }

private:
    bool cloudViewEnabled() const;

    PopoverEnvironment environment_;
    QCheckBox* autoStartCheckbox_;
    QLabel* versionLabel_;
    QCheckBox* enableAutoUpdatesCheckbox_;
    QPushButton* checkForUpdateButton_;
    QCheckBox* enableCloudViewCheckbox_;
};

}  // namespace quorvia
