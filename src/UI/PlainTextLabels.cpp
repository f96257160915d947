/*
 * Filters the events of the whole application to force plain text on labels and message boxes and
 * to show tool tips itself.
 */
#include "UI/PlainTextLabels.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QToolTip>

namespace quorvia {

// Does nothing before the application object exists. A repeated call finds the filter among the
// application's direct children and adds no second one.
void PlainTextLabels::install()
{
    auto* application = QCoreApplication::instance();
    if (!application || application->findChild<PlainTextLabels*>(QString(), Qt::FindDirectChildrenOnly))
        return;
    application->installEventFilter(new PlainTextLabels(application));
}

bool PlainTextLabels::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::Show:
        // Polished once when made; shown after a text may have been set with a format.
        if (auto* box = qobject_cast<QMessageBox*>(watched))
            box->setTextFormat(Qt::PlainText);
        if (auto* label = qobject_cast<QLabel*>(watched); label && label->textFormat() != Qt::PlainText)
            label->setTextFormat(Qt::PlainText);
        break;
    case QEvent::ToolTip:
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && !widget->toolTip().isEmpty()) {
            // The tool tip has no format to set, so its text is escaped into markup that reads as
            // typed. Returning true keeps Qt from showing its own.
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                               Qt::convertFromPlainText(widget->toolTip(), Qt::WhiteSpaceNormal), widget);
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quorvia
