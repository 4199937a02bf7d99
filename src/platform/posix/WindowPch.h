// The toolkit's headers that the window's sources on this system include, compiled once per build
// folder and taken as a precompiled header by the window's library, the program's window and the
// programs on it (CMakeLists.txt): parsing Qt Widgets costs seconds in every source that includes it.
#pragma once

#include "base/StdPch.h"

// Qt where the window is built on it; a system whose window is its own takes the standard headers alone.
#ifdef QT_WIDGETS_LIB
#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#endif
