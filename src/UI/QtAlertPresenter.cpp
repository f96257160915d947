#include "UI/QtAlertPresenter.h"

#include "CoreLib/Base/ThemeDefault.h"
#include "UI/WindowList.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

namespace quorvia {

QtAlertPresenter::QtAlertPresenter(WindowProvider popoverWindow) : popoverWindow_(std::move(popoverWindow)) {}

namespace {

// Wide enough for about sixty characters of the dialog's text per line.
constexpr int kReadableWidth = 420;

// The first open preferences window; found by class name, which keeps this layer free of it.
QWidget* preferencesWindow()
{
    for (QWidget* window : WindowList::all()) {
        if (window && window->inherits("quorvia::PreferencesWindowController") && window->isVisible())
            return window;
    }
    return nullptr;
}

// A dialog modal to a window that stays on top (the popover) stays on top too: under it, it
// would hold the window's buttons with no sign why.
void raiseAbove(QWidget* dialog, QWidget* parent)
{
    if (parent && parent->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

}  // namespace

void QtAlertPresenter::keep(const std::string& key, QWidget* dialog, std::shared_ptr<bool> withdrawn)
{
    if (key.empty())
        return;
    withdraw(key);
    open_[key] = Open{dialog, std::move(withdrawn)};
}

void QtAlertPresenter::withdraw(const std::string& key)
{
    auto found = open_.find(key);
    if (found == open_.end())
        return;
    auto open = std::move(found->second);
    open_.erase(found);
    if (!open.dialog)
        return;
    *open.withdrawn = true;
    // done() ends a message box whatever its buttons (a close can be refused without an escape one).
    if (auto* dialog = qobject_cast<QDialog*>(open.dialog.data()))
        dialog->done(QDialog::Rejected);
    else
        open.dialog->close();
}

void QtAlertPresenter::present(const AlertRequest& request, Handler handler)
{
    QWidget* parent = nullptr;
    bool applicationModal = false;
    if (request.window)
        parent = static_cast<QWidget*>(const_cast<void*>(request.window));
    else if (request.attachToPopover && popoverWindow_)
        parent = popoverWindow_();
    if (request.attachToPreferences && !parent) {
        parent = preferencesWindow();
        if (parent) {
            parent->raise();
            parent->activateWindow();
        }
        applicationModal = parent == nullptr;
    }

    if (request.withInput) {
        auto* dialog = new QInputDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QString::fromStdString(request.title));
        dialog->setLabelText(QString::fromStdString(request.message));
        if (!request.buttons.empty())
            dialog->setOkButtonText(QString::fromStdString(request.buttons[0]));
        if (request.buttons.size() > 1)
            dialog->setCancelButtonText(QString::fromStdString(request.buttons[1]));
        dialog->resize(qMax(dialog->width(), 200), dialog->height());
        auto withdrawn = std::make_shared<bool>(false);
        keep(request.key, dialog, withdrawn);
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, handler, withdrawn](int result) {
            if (handler && !*withdrawn)
                handler(result == QDialog::Accepted ? AlertResponse::FirstButton : AlertResponse::SecondButton,
                        dialog->textValue().toStdString());
        });
        raiseAbove(dialog, parent);
        dialog->open();
        return;
    }

    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without a title the desktop would show the program's file name.
    box->setWindowTitle(QString::fromUtf8(kProductName));

    box->setText(QString::fromStdString(request.title));
    if (!request.message.empty())
        box->setInformativeText(QString::fromStdString(request.message));
    QPushButton* first = nullptr;
    for (size_t i = 0; i < request.buttons.size(); ++i) {
        auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton* button = box->addButton(QString::fromStdString(request.buttons[i]), role);
        if (i == 0)
            first = button;
        if (i == request.defaultButton)
            box->setDefaultButton(button);
    }
    // Sentences read as lines, not as a column of words: the box is never narrower than a
    // readable line, whatever window it opens on.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(kReadableWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    auto withdrawn = std::make_shared<bool>(false);
    keep(request.key, box, withdrawn);
    QObject::connect(box, &QMessageBox::finished, box, [box, first, handler, withdrawn](int) {
        if (handler && !*withdrawn)
            handler(box->clickedButton() == first || !box->clickedButton() ? AlertResponse::FirstButton
                                                                           : AlertResponse::SecondButton,
                    {});
    });
    raiseAbove(box, parent);
    if (applicationModal) {
        // open() would make it window-modal to no window at all.
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    } else {
        box->open();
    }
    box->raise();
    box->activateWindow();
}

}  // namespace quorvia
