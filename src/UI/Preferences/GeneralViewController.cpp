/*
 * Builds a tab of check boxes and a button whose values belong to services reached through the
 * popover environment. reloadData copies the stored values into the boxes, and the click handlers
 * write a box's new state back to its service. The cloud-view box also listens for a change
 * notification, which ties the observer's life to the widget's.
 */
#include "UI/Preferences/GeneralViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/LoginItems.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/ThemeDefault.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace quorvia {

GeneralViewController::GeneralViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent),
      environment_(std::move(environment)),
      autoStartCheckbox_(new QCheckBox(this)),
      versionLabel_(new QLabel(this)),
      enableAutoUpdatesCheckbox_(new QCheckBox(this)),
      checkForUpdateButton_(new QPushButton(this)),
      enableCloudViewCheckbox_(new QCheckBox(this))
{
    // The parameter was moved into environment_ above, so the body must go through the member.
    ServiceRegistry& services = environment_.services();
    auto theme = services.theme();
    autoStartCheckbox_->setText(QString::fromStdString(
        localizedFormat("autostart.label", "Preferences", theme ? theme->productName() : std::string(kProductName))));
    enableAutoUpdatesCheckbox_->setText(QString::fromStdString(L("auto.updates.enable", "Preferences")));
    checkForUpdateButton_->setText(QString::fromStdString(L("check.for.update", "Preferences")));
    enableCloudViewCheckbox_->setText(QString::fromStdString(L("cloudview.enable", "Preferences")));
    versionLabel_->setText(QString::fromStdString("v" + services.context()->versionString()));
    versionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setVerticalSpacing(10);
    layout->addWidget(autoStartCheckbox_, 0, 0);
    layout->addWidget(versionLabel_, 0, 1, Qt::AlignRight);
    layout->addWidget(enableAutoUpdatesCheckbox_, 1, 0);
    layout->addWidget(checkForUpdateButton_, 1, 1, Qt::AlignRight);
    layout->addWidget(enableCloudViewCheckbox_, 2, 0);
    // Row 3 is empty and takes the spare height, which keeps the three rows at the top; column 0
    // takes the spare width and pushes the version and the button to the right edge.
    layout->setRowStretch(3, 1);
    layout->setColumnStretch(0, 1);

    // `clicked` comes only from the user, never from setting a state in code.
    connect(autoStartCheckbox_, &QCheckBox::clicked, this, &GeneralViewController::didToggleAutostartCheckbox);
    connect(enableAutoUpdatesCheckbox_, &QCheckBox::clicked, this, &GeneralViewController::didToggleAutoUpdatesCheckbox);
    connect(checkForUpdateButton_, &QPushButton::clicked, this, &GeneralViewController::didTapCheckForUpdateButton);
    connect(enableCloudViewCheckbox_, &QCheckBox::clicked, this, &GeneralViewController::didTapEnableCloudViewCheckbox);

    reloadData();
    // The callback captures this, so the registration must not outlive the widget; the destructor
    // ends it. It asks the drive again rather than reading a value from the notification.
    NotificationCenter::defaultCenter().addObserver(this, kCloudViewEnabledDidChangeNotification, [this](const Notification&) {
        if (enableCloudViewCheckbox_->isChecked() != cloudViewEnabled())
            enableCloudViewCheckbox_->setChecked(cloudViewEnabled());
    });
}

GeneralViewController::~GeneralViewController()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

// Without a drive this reads as off, so callers need no null check of their own.
bool GeneralViewController::cloudViewEnabled() const
{
    auto drive = environment_.services().vfs();
    return drive && drive->cloudViewEnabled();
}

void GeneralViewController::reloadData()
{
    // Setting the boxes here does not run the handlers, so a reload writes nothing back. Missing
    // user defaults leave the updates box unchecked.
    autoStartCheckbox_->setChecked(LoginItems::userLoginItems().currentAppLaunchesAtStartup());
    auto defaults = environment_.services().userDefaults();
    enableAutoUpdatesCheckbox_->setChecked(defaults && defaults->boolForKey(kSettingsEnableAutoUpdates));
    enableCloudViewCheckbox_->setChecked(cloudViewEnabled());
}

void GeneralViewController::didToggleAutostartCheckbox()
{
    // Qt flips the box before it emits clicked, so isChecked is already the state the user wants;
    // the other box handlers rely on this too.
    LoginItems::userLoginItems().setCurrentAppLaunchesAtStartup(autoStartCheckbox_->isChecked());
}

void GeneralViewController::didToggleAutoUpdatesCheckbox()
{
    if (auto defaults = environment_.services().userDefaults()) {
        defaults->setBool(kSettingsEnableAutoUpdates, enableAutoUpdatesCheckbox_->isChecked());
        // Must follow setBool, so that the new value is part of what is synchronized.
        defaults->synchronize();
    }
}

void GeneralViewController::didTapCheckForUpdateButton()
{
    // The automatic updates box is not consulted here, so a manual check is requested whether it
    // is on or off.
    if (auto updates = environment_.services().updateManager())
        updates->checkForUpdateShowingError(true);
}

void GeneralViewController::didTapEnableCloudViewCheckbox()
{
    const bool wanted = enableCloudViewCheckbox_->isChecked();
    // Ends early when the drive already has the wanted value, which spares the workspace a
    // needless refresh.
    if (wanted == cloudViewEnabled())
        return;
    auto& services = environment_.services();
    if (auto drive = services.vfs())
        drive->setCloudViewEnabled(wanted);
    // Comes after the drive was switched, so the refresh runs with the new setting in place.
    if (auto workspace = services.workspace())
        workspace->refreshRootPath();
}

}  // namespace quorvia
