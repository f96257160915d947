#pragma once

#include "CoreLib/DataProvider/Links/DTOLink.h"
#include "UI/ProgressHud.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvia {

class DBNode;
struct Notification;

// The public link of one node (a document's file record, a folder or a collection): shows it,
// creates it with a password, an expiry day and view-only, changes, copies and deletes it. All
// server work goes through the tenant's data provider; the window redraws from the mirror when
// the operations' notifications for its node or link arrive.
class LinkViewController : public QWidget {
    Q_OBJECT
public:
    LinkViewController(std::string tenantID, std::string entityID, QWidget* parent = nullptr);
    ~LinkViewController() override;

    const std::string& tenantID() const { return tenantID_; }
    const std::string& entityID() const { return entityID_; }
    const std::optional<std::string>& linkID() const { return linkID_; }

    void viewWillAppear();
    void reloadData();
    void didClickCopyButton();
    void didClickDeleteButton();
    void didUpdatePasswordCheckbox();
    void didUpdateExpiryDateCheckbox();
    void didClickDefaultButton();
    void didClickCancelButton();
    DTOLink buildLinkObject();
    // A guest may manage no link; an external user only those of nodes the user owns.
    bool linkPermissionDeniedFor(const DBNode& node);

    QLabel* icon() const { return icon_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* clipboardCopyButton() const { return clipboardCopyButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QCheckBox* passwordCheckbox() const { return passwordCheckbox_; }
    QLineEdit* passwordTextField() const { return passwordTextField_; }
    QCheckBox* expiryDateCheckbox() const { return expiryDateCheckbox_; }
    QDateEdit* expiryDateField() const { return expiryDateField_; }
    QCheckBox* viewOnlyCheckbox() const { return viewOnlyCheckbox_; }
    QPushButton* defaultButton() const { return defaultButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // The progress overlay while it shows; none otherwise.
    ProgressHud* overlay() const { return overlay_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::shared_ptr<DBNode> node() const;
    void createLink();
    void updateLink();
    void registerNotifications();
    bool concernsNode(const Notification& notification) const;
    bool concernsLink(const Notification& notification) const;
    void showBusyOverlay();
    void showTextOverlay(const QString& text, double seconds);
    void hideOverlays();
    void closeWindow();

    std::string tenantID_;
    std::string entityID_;
    std::optional<std::string> linkID_;
    bool firstLoad_ = true;
    QLabel* icon_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QPushButton* clipboardCopyButton_;
    QPushButton* deleteButton_;
    QCheckBox* passwordCheckbox_;
    QLineEdit* passwordTextField_;
    QCheckBox* expiryDateCheckbox_;
    QDateEdit* expiryDateField_;
    QCheckBox* viewOnlyCheckbox_;
    QPushButton* defaultButton_;
    QPushButton* cancelButton_;
    QPointer<ProgressHud> overlay_;
    int overlayGeneration_ = 0;
};

}  // namespace quorvia
