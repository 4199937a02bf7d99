#pragma once
// Handing a file to the desktop.
#include <functional>
#include <string>

// Opens a file as the desktop would: a program (a file with execute permission) is started in a
// session of its own, in the current working folder; any other file goes to the desktop's default
// "open" action (xdg-open). Raises Exception "Unable to start "fileName": reason" when nothing could
// be started: a program that cannot be run, no xdg-open, or an xdg-open that ends with a failure
// (no program for the file, say) within OpenerVerdictMs; keepAlive, if given, runs about every 10 ms
// of that wait (so that the window stays alive meanwhile). An xdg-open still running then has handed
// the file on (some desktops run the program it chose in its place) and is left to it.
void ShellOpen(const std::string& fileName, const std::function<void()>& keepAlive = {});

// How long ShellOpen waits for xdg-open's exit status.
inline constexpr int OpenerVerdictMs = 10000;

// Whether the file at fileName (links followed) is this process's own executable: the same file,
// by device and inode, as /proc/self/exe.
bool IsOwnExecutable(const std::string& fileName);

// The permission bits of a new program file: 0755 less the process's umask.
unsigned ProgramFileMode();
