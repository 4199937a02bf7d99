#include "platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

bool ShellOpen(const std::string& fileName) {
    const QString path = QFile::decodeName(QByteArray(fileName.data(), static_cast<qsizetype>(fileName.size())));
#ifdef _WIN32
    const auto result = ::ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(path.utf16()),
                                        L"", L"", SW_SHOW);
    return reinterpret_cast<INT_PTR>(result) > 32;
#else
    if (::access(fileName.c_str(), X_OK) == 0)
        return QProcess::startDetached(path, QStringList(), QDir::currentPath());
    return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{path}, QDir::currentPath());
#endif
}
