#pragma once

#include "UI/QVWindow.h"

#include <string>

namespace quorvia {

class LinkViewController;

// The link window of one node, kept in `WindowList` while open.
class LinkWindow : public QVWindow {
    Q_OBJECT
public:
    LinkWindow(std::string tenantID, std::string entityID, QWidget* parent = nullptr);

    // Opens the node's window, or brings its open one forward; returns it.
    static LinkWindow* showFor(const std::string& tenantID, const std::string& entityID);
    // The open window of the node; none.
    static LinkWindow* find(const std::string& tenantID, const std::string& entityID);

    LinkViewController* contentViewController() const { return content_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    LinkViewController* content_;
};

}  // namespace quorvia
