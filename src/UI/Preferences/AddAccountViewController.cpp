/*
 * Wraps the sign-in view in a window-modal sheet and tells its delegate when a login success
 * notification arrives. The sheet deletes itself when closed, so whoever keeps a pointer to it
 * needs a guarded one. It does not close itself after a sign-in: the delegate does that.
 */
#include "UI/Preferences/AddAccountViewController.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "Platform/NotificationCenter.h"
#include "UI/LoginViewController.h"
#include "UI/ThemeColors.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace quorvia {

// The delegate is not owned and may be null; otherwise it has to outlive the sheet.
AddAccountViewController::AddAccountViewController(PopoverEnvironment environment, AddAccountViewControllerDelegate* delegate,
                                                   QWidget* parent)
    : QDialog(parent),
      delegate_(delegate),
      login_(new LoginViewController(std::move(environment), this)),
      cancelButton_(new QPushButton(QString::fromStdString(L("cancel", "Common")), this))
{
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kSize, kSize);
    if (auto theme = currentTheme()) {
        QPalette colours = palette();
        colours.setColor(QPalette::Window, qColor(theme->colorProduct()));
        setPalette(colours);
        setAutoFillBackground(true);
    }
    // Together with the missing focus this keeps Return, typed during sign-in, from pressing
    // Cancel.
    cancelButton_->setAutoDefault(false);
    cancelButton_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(10);
    layout->addWidget(login_, 1);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 0, 10, 0);
    row->addWidget(cancelButton_);
    row->addStretch();
    layout->addLayout(row);

    connect(cancelButton_, &QPushButton::clicked, this, &AddAccountViewController::didTapCancelButton);
    // Escape rejects the dialog, as the Cancel button does.
    connect(this, &QDialog::rejected, this, [this] { close(); });
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kLoginSuccessNotification);
    center.addObserver(this, kLoginSuccessNotification, [this](const Notification&) { didLogin(); });
}

AddAccountViewController::~AddAccountViewController()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void AddAccountViewController::didLogin()
{
    // Unsubscribes before calling out, so that a further login notification can't report the same
    // sheet twice while the delegate closes it.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (delegate_)
        delegate_->controllerDidCompleteAddingAccount(this);
}

void AddAccountViewController::didTapCancelButton()
{
    // With WA_DeleteOnClose this also ends the sheet's life, and the destructor drops the
    // observer.
    close();
}

}  // namespace quorvia
