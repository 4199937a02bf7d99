/*
 * Shows a modal message box with Qt: the caption and text are converted from UTF-8, the icon is
 * picked from the flags, and Yes/No boxes report IDYES or IDNO while every other box shows OK and
 * returns IDOK.
 */
#include "platform/Dialogs.h"

#include <QMessageBox>
#include <QString>

namespace {

// Message texts break lines with "\r" alone or "\r\r"; a Qt label breaks only on "\n".
QString DisplayText(const std::string& text) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // "\r\n" goes first so it becomes one break: "a\r\nb" gives "a\nb", not "a\n\nb".
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

}  // namespace

int TQtDialogs::MessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                           int flags) {
    QMessageBox box(owner);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setWindowTitle(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
    box.setText(DisplayText(text));
    box.setTextFormat(Qt::PlainText);
    if (flags & MB_ICONSTOP)
        box.setIcon(QMessageBox::Critical);
    else if (flags & MB_ICONQUESTION)
        box.setIcon(QMessageBox::Question);
    else if (flags & MB_ICONINFORMATION)
        box.setIcon(QMessageBox::Information);

    // The low four bits hold the buttons: MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 & 0xF is 4.
    if ((flags & 0xF) == MB_YESNO) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        // Esc and the close box both end as No.
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return IDOK;
}
