/*
 * Checks that after PlainTextLabels::install() a name containing tags stays literal text in a
 * label, in the labels inside a message box and in a tool tip.
 */
#include "UI/PlainTextLabels.h"
#include "ui/UiApplication.h"

#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QToolTip>

#include <gtest/gtest.h>

namespace quorvia::test {
namespace {

// A name the service gives, shown in a label, a message box and a tool tip, reads as typed.
TEST(PlainTextLabelsTest, LabelsMessageBoxesAndToolTipsShowMarkupAsTyped)
{
    uiApplication();
    PlainTextLabels::install();
    const QString name = "<b>Tom & Jerry</b> <a href=\"https://example.invalid\">x</a>";

    QLabel label;
    label.setText(name);
    label.show();
    EXPECT_EQ(label.textFormat(), Qt::PlainText);

    QMessageBox box;
    box.setText(name);
    box.setInformativeText(name);
    box.show();
    // The box builds its labels itself, so they are found as children; those without text show
    // nothing and are skipped.
    const auto labels = box.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    for (auto* each : labels) {
        if (!each->text().isEmpty()) {
            EXPECT_EQ(each->textFormat(), Qt::PlainText) << each->text().toStdString();
        }
    }
    box.hide();

    label.setToolTip(name);
    QHelpEvent help(QEvent::ToolTip, QPoint(1, 1), label.mapToGlobal(QPoint(1, 1)));
    // sendEvent delivers before returning, so the tool tip's text can be read at once, without
    // hovering or waiting.
    QApplication::sendEvent(&label, &help);
    EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal));
    EXPECT_FALSE(QToolTip::text().contains("<b>"));
}

}  // namespace
}  // namespace quorvia::test
