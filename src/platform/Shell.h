#pragma once
// Handing a file to the desktop.
#include <string>

// Opens a file as the desktop would: a program (a file with execute permission) is started
// detached, in the current working folder; any other file goes to the desktop's default "open"
// action. Returns without waiting; false when nothing could be started.
bool ShellOpen(const std::string& fileName);
