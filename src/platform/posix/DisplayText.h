#pragma once
// Text for the screen from text of any length. Qt measures and elides a line each time it paints
// it, so a line of megabytes (a hostile manifest's name, say) would freeze the window; such a line
// is shown by its start and its end. The bytes themselves are kept wherever they matter.
#include <QChar>
#include <QString>

// How often a value that changes with every block of a download is shown anew: a repaint per block
// would cost more than the download itself.
inline constexpr int DisplayRefreshMs = 25;

// The longest line shown whole, in characters.
inline constexpr qsizetype ShortenedLineMax = 251;

inline QString ShortenedLine(const QString& line) {
    constexpr qsizetype kHead = 200;
    constexpr qsizetype kTail = ShortenedLineMax - 1 - kHead;
    if (line.size() <= ShortenedLineMax) return line;
    return line.left(kHead) + QChar(0x2026) + line.right(kTail);
}
