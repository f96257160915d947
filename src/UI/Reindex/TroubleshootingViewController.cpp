/*
 * Shows the troubleshooting switches and buttons and carries out what they ask for. reloadData
 * copies the stored settings into the checkboxes, and the tap handlers write a user's change back.
 * The anonymisation switch also changes the running context, so it need not wait for the setting
 * to be read again. Restarting the extension is left to the finder service, and the repair opens
 * in its own window, in place of the one that holds this view.
 */
#include "UI/Reindex/TroubleshootingViewController.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Finder/FinderSyncExtension.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "UI/Reindex/ReindexWizardWindowController.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace quorvia {

namespace {

QString text(const char* key)
{
    return QString::fromStdString(L(key, "Preferences"));
}

// Disabled only to get the greyed text of an inactive label.
QLabel* descriptionLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setEnabled(false);
    return label;
}

}  // namespace

TroubleshootingViewController::TroubleshootingViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent),
      environment_(std::move(environment)),
      relaunchFinderCheckbox_(new QCheckBox(this)),
      relaunchFinderDescriptionLabel_(descriptionLabel(this)),
      logsAnonymizationCheckbox_(new QCheckBox(this)),
      logsAnonymizationLabel_(descriptionLabel(this)),
      reindexButton_(new QPushButton(this)),
      reindexDescriptionLabel_(descriptionLabel(this)),
      relaunchFinderButton_(new QPushButton(this))
{
    relaunchFinderCheckbox_->setText(text("troubleshooting.finder.relaunch"));
    relaunchFinderDescriptionLabel_->setText(text("troubleshooting.finder.relaunch.desc"));
    logsAnonymizationCheckbox_->setText(text("troubleshooting.logs.anonymization"));
    logsAnonymizationLabel_->setText(text("troubleshooting.logs.anonymization.desc"));
    reindexButton_->setText(text("troubleshooting.reindex"));
    reindexDescriptionLabel_->setText(text("troubleshooting.reindex.desc"));
    relaunchFinderButton_->setText(text("troubleshooting.finder.relaunch.button"));

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setVerticalSpacing(6);
    layout->addWidget(relaunchFinderCheckbox_, 0, 0);
    layout->addWidget(relaunchFinderButton_, 0, 1, Qt::AlignRight);
    // The descriptions span both columns, under their checkbox or button.
    layout->addWidget(relaunchFinderDescriptionLabel_, 1, 0, 1, 2);
    layout->addWidget(logsAnonymizationCheckbox_, 2, 0);
    layout->addWidget(logsAnonymizationLabel_, 3, 0, 1, 2);
    layout->addWidget(reindexButton_, 4, 0, Qt::AlignLeft);
    layout->addWidget(reindexDescriptionLabel_, 5, 0, 1, 2);
    // The empty row below takes the spare height and keeps the controls at the top.
    layout->setRowStretch(6, 1);
    layout->setColumnStretch(0, 1);

    // `clicked` comes only from the user, never from setting a state in code.
    connect(relaunchFinderCheckbox_, &QCheckBox::clicked, this, &TroubleshootingViewController::didTapRelaunchFinderCheckbox);
    connect(logsAnonymizationCheckbox_, &QCheckBox::clicked, this,
            &TroubleshootingViewController::didTapLogsAnonymizationCheckbox);
    connect(relaunchFinderButton_, &QPushButton::clicked, this, &TroubleshootingViewController::didTapRelaunchFinderButton);
    connect(reindexButton_, &QPushButton::clicked, this, &TroubleshootingViewController::didTapReindexMetadataButton);

    // Last, since it sets the state of controls made and laid out above.
    reloadData();
}

// Can be called at any time to show the stored settings again. Without user defaults both switches
// show as off.
void TroubleshootingViewController::reloadData()
{
    auto defaults = environment_.services().userDefaults();
    relaunchFinderCheckbox_->setChecked(defaults && defaults->boolForKey(kSettingsRelaunchFinderOnLaunch));
    // Without a configured restart command there is nothing a restart could run.
    const bool restartable = !FinderSyncExtension::restartCommand().empty();
    // Checkbox, button and description are shown or hidden together, as all three concern the
    // restart.
    relaunchFinderCheckbox_->setVisible(restartable);
    relaunchFinderButton_->setVisible(restartable);
    relaunchFinderDescriptionLabel_->setVisible(restartable);
    // The setting is stored as a "disable" flag: a checked box means that logs are not anonymised.
    logsAnonymizationCheckbox_->setChecked(defaults && defaults->boolForKey(kSettingsDisableLogsAnonymization));
}

// Saves the switch only; it does not restart anything itself. Without user defaults the change is
// not kept.
void TroubleshootingViewController::didTapRelaunchFinderCheckbox()
{
    if (auto defaults = environment_.services().userDefaults())
        defaults->setBool(kSettingsRelaunchFinderOnLaunch, relaunchFinderCheckbox_->isChecked());
}

// Writes the choice twice: to the user defaults, to be kept, and to the context, for the running
// program. The context is updated even when there are no user defaults.
void TroubleshootingViewController::didTapLogsAnonymizationCheckbox()
{
    const bool disabled = logsAnonymizationCheckbox_->isChecked();
    if (auto defaults = environment_.services().userDefaults())
        defaults->setBool(kSettingsDisableLogsAnonymization, disabled);
    environment_.services().context()->setDisableLogsAnonymization(disabled);
}

// Does nothing when there is no finder service.
void TroubleshootingViewController::didTapRelaunchFinderButton()
{
    if (auto finder = environment_.services().finder())
        finder->restartExtension();
}

// Allows one wizard at a time. If one is open, a log line is written and this window stays as it
// is.
void TroubleshootingViewController::didTapReindexMetadataButton()
{
    if (ReindexWizardWindowController::first()) {
        QV_LOG_INFO(kLogContextUI, "Not opening Reindex dialog because it's already opened.");
        return;
    }
    // The wizard gets a copy of environment_ and no parent, so it does not belong to the window
    // closed next.
    ReindexWizardWindowController::showWizard(environment_);
    // window() returns this view itself when it is not inside another window; then nothing is
    // closed.
    if (QWidget* preferences = window(); preferences && preferences != this)
        preferences->close();
}

}  // namespace quorvia
