// GoogleTest, the standard headers and the toolkit's headers that the test programs include, compiled
// once per build folder and shared by every test program as its precompiled header
// (tests/CMakeLists.txt): GoogleTest and Qt Widgets cost seconds in every source that includes them.
#pragma once

#include "base/StdPch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

// The toolkit where the tests are built on it.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#endif
