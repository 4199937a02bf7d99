#pragma once
// Handing a file to the desktop.
#include <functional>
#include <optional>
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
// The permission bits of a file this process makes with mode 0666, as new copies are made: 0666 less
// the umask (on Windows 0666).
unsigned NewFileMode();

// Whether this system can start the updater again with administrator rights on the user's yes:
// Windows, through the shell's runas verb (the system's own consent prompt); never on Linux, where a
// folder the user cannot write is reported as any file that cannot be created.
bool ElevationOffered();
// The argument before the program folder with which the updater is started with administrator rights.
inline constexpr const char* ElevatedArgument = "--elevated";
// Starts this program's own executable again with administrator rights, with the arguments
// ElevatedArgument and folder (the program folder, with its separator), and waits for it to end,
// asking keepWaiting about every 100 ms whether to go on waiting. Its exit code; nullopt once
// keepWaiting said no (the copy runs on by itself: nothing is ended). Raises Exception with the
// reason when it could not be started: "administrator rights were refused" when the user declined
// the prompt; on Linux, always.
std::optional<int> RunElevated(const std::string& folder, const std::function<bool()>& keepWaiting);
