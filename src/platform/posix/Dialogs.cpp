/*
 * Shows a modal QMessageBox for the platform's message calls. It turns the icon and button bits of
 * flags into Qt settings, and Qt's answer back into ID codes. The text is read as UTF-8, its line
 * breaks are normalised and each line is shortened before display.
 */
#include "platform/posix/Dialogs.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "platform/Form.h"
#include "platform/posix/DisplayText.h"
#include "platform/posix/QtWidgetOf.h"

namespace {

// Message texts break lines with "\r" alone or "\r\r"; a Qt label breaks only on "\n". A box
// with an overlong line (a name of megabytes) shows it shortened.
QString DisplayText(const std::string& text) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // "\r\n" is replaced first so it becomes one break; the lone "\r" pass would otherwise make it
    // two.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    QStringList lines = s.split(QChar('\n'));
    for (QString& line : lines) line = ShortenedLine(line);
    return lines.join(QChar('\n'));
}

}  // namespace

int TQtDialogs::MessageBox(TForm* owner, const std::string& text, const std::string& caption, int flags) {
    QMessageBox box(owner ? QtWidgetOf(*owner) : nullptr);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setWindowTitle(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
    box.setText(DisplayText(text));
    // Plain text, so markup-like characters in a message show as they are.
    box.setTextFormat(Qt::PlainText);
    // The upper nibble picks the icon; any value not listed shows none.
    switch (flags & 0xF0) {
    case MB_ICONSTOP: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }

    // The low nibble picks the buttons, and anything but yes/no or retry/cancel gets a single OK.
    // Escape answers No or Cancel through the escape button.
    if ((flags & 0xF) == MB_YESNO) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    if ((flags & 0xF) == MB_RETRYCANCEL) {
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Retry);
        box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Retry ? IDRETRY : IDCANCEL;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return IDOK;
}
