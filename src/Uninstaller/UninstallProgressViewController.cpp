/*
 * Shows the progress of the removal as a bar without text. The owner feeds setProgress with
 * fractions, which are stored as whole steps in the bar, the only place the value is kept. The
 * user cannot close the window; the program can.
 */
#include "Uninstaller/UninstallProgressViewController.h"

#include "Uninstaller/UninstallLayout.h"

#include <QCloseEvent>
#include <QProgressBar>

namespace quorvia::uninstaller {

namespace {

// The bar counts in integers, so a fraction is kept to a thousandth.
constexpr int kProgressSteps = 1000;

}  // namespace

UninstallProgressViewController::UninstallProgressViewController(const UninstallStrings& strings,
                                                                 const QString& productName)
    : icon(layout::makeIcon(strings, this)), messageLabel(layout::makeMessage(this)), progressIndicator(new QProgressBar(this))
{
    messageLabel->setText(strings.format("uninstalling", productName));
    progressIndicator->setRange(0, kProgressSteps);
    progressIndicator->setValue(0);
    progressIndicator->setTextVisible(false);
    auto* column = layout::frame(this, icon);
    column->addWidget(messageLabel);
    column->addWidget(progressIndicator);
    column->addStretch(1);
}

void UninstallProgressViewController::setProgress(double value)
{
    // 0.4567 becomes step 457, and progress() then answers 0.457. QProgressBar ignores values
    // outside its range, so 1.2 would leave the bar where it was.
    progressIndicator->setValue(qRound(value * kProgressSteps));
}

double UninstallProgressViewController::progress() const
{
    return double(progressIndicator->value()) / kProgressSteps;
}

void UninstallProgressViewController::closeEvent(QCloseEvent* event)
{
    // The removal runs to its end; the final window follows by itself.
    if (event->spontaneous())
        event->ignore();
    else
        event->accept();
}

}  // namespace quorvia::uninstaller
