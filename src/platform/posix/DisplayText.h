#pragma once
// Text for the screen from text of any length, as DisplayText.h of the platform promises it: a line
// too long to lay out at every paint is shown by its start and its end.
#include <QChar>
#include <QString>

#include "platform/DisplayText.h"

inline QString ShortenedLine(const QString& line) {
    if (line.size() <= ShortenedLineMax) return line;
    return line.left(ShortenedLineHead) + QChar(0x2026) + line.right(ShortenedLineTail);
}
