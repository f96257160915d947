#pragma once

#include <QApplication>

namespace quorvia::test {

// The one application object of the UI tests, made on first use.
QApplication& uiApplication();

}  // namespace quorvia::test
