#pragma once
// How every control shows text and values that change fast, on every system's side alike.

// A value that changes with every block of a download (a gauge's bar, a list's cell) is current at
// once and shown anew at most this often, in milliseconds: a repaint per block would cost more than
// the download itself.
inline constexpr int DisplayRefreshMs = 25;

// A line longer than ShortenedLineMax characters (a hostile manifest's name of megabytes, say) is
// shown by its first ShortenedLineHead characters, an ellipsis and its last ShortenedLineTail: laid
// out whole at every paint, it would freeze the window. The bytes themselves are kept wherever they
// matter; only the screen shows them shortened.
inline constexpr int ShortenedLineMax = 251;
inline constexpr int ShortenedLineHead = 200;
inline constexpr int ShortenedLineTail = ShortenedLineMax - 1 - ShortenedLineHead;
