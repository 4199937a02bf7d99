#pragma once
// Handing a file to the desktop.
#include <functional>
#include <string>

// Opens a file as the desktop would. A program is started on its own, outliving the updater: on
// Linux a file with execute permission, in a session of its own and in the current working folder; on
// Windows a name ending in .exe or .com, with its own folder as its working folder. Any other file goes
// to the desktop's default "open" action: xdg-open on Linux, the shell's "open" on Windows (with no box
// of the shell's own). Raises Exception "Unable to start "fileName": reason" when nothing could be
// started: a program that cannot be run, no xdg-open, an xdg-open that ends with a failure (no program
// for the file, say) within OpenerVerdictMs, or a shell that found no way to open it. keepAlive, if
// given, runs about every 10 ms of xdg-open's wait (so that the window stays alive meanwhile); an
// xdg-open still running then has handed the file on (some desktops run the program it chose in its
// place) and is left to it. The Windows shell returns once it has handed the file on.
void ShellOpen(const std::string& fileName, const std::function<void()>& keepAlive = {});

// How long ShellOpen waits for xdg-open's exit status.
inline constexpr int OpenerVerdictMs = 10000;

// Whether the file at fileName (links followed) is this process's own executable: the same file as
// /proc/self/exe by device and inode on Linux, as the module's file by volume and file index on Windows.
bool IsOwnExecutable(const std::string& fileName);

// The permission bits of a new program file: 0755 less the process's umask (on Windows, which keeps no
// such bits, 0755).
unsigned ProgramFileMode();
