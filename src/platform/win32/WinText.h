#pragma once
// The Windows side's one place for text at the system's edge: UTF-8 (the program's) to UTF-16 (every
// Win32 call's) and back, paths as the system takes them, and our own words for an error code, since
// the system's text may be missing (Wine leaves many empty) or in the user's language.
#include <string>
#include <string_view>

namespace WinText {

// text (UTF-8) as UTF-16. Bytes that are no UTF-8 become U+FFFD.
std::wstring Wide(std::string_view text);
// text (UTF-16) as UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf8(std::wstring_view text);

// A UTF-8 path as the Win32 file calls take it: UTF-16, and an absolute path ("C:\...", "C:/...",
// "\\server\share\...") with the \\?\ prefix, its slashes turned into backslashes, so that it may be
// longer than MAX_PATH. A relative path is handed on as it is (the prefix takes no relative path).
std::wstring SystemPath(std::string_view path);

// The reason for a Win32 error code (GetLastError's), in our own words for the codes this program
// meets, else the system's text, else "Windows error N".
std::string ErrorMessage(unsigned long code);
// The same for GetLastError() now.
std::string LastErrorMessage();

}  // namespace WinText
