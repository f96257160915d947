#pragma once

#include <QObject>

namespace quorvia {

// Makes every label, message box and tool tip of the application show its text as typed: Qt
// would read a text that looks like markup (a document's or a colleague's name with "<b>" or
// "<a href=…>") as rich text. Nothing in the client means rich text. Installed once on the
// application; main thread.
class PlainTextLabels : public QObject {
    Q_OBJECT
public:
    static void install();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

}  // namespace quorvia
