#pragma once
// Handing a file to the desktop.
#include <string>

// Opens a file as the desktop would: a program (a file with execute permission) is started in a
// session of its own, in the current working folder; any other file goes to the desktop's default
// "open" action (xdg-open). Returns without waiting for it. Raises Exception
// "Unable to start "fileName": reason" when nothing could be started.
void ShellOpen(const std::string& fileName);
