#pragma once
// A file's bytes to disk, each system's own: what the flush thread behind TFileFlush (FileFlush.h,
// shared by every system in FileFlush.cpp) calls. A handle is the one TFileFlush took over: a
// descriptor, or on Windows a HANDLE; -1 is none.
#include <cstdint>
#include <string>
#include <vector>

// Takes the file's bytes to disk; whole: the file is complete, and its size and times go too. The
// system's error number (errno, or on Windows GetLastError's code), or 0.
int SyncFile(std::intptr_t handle, bool whole);
void CloseFile(std::intptr_t handle);
// The system's text for an error number that SyncFile gave.
std::string SyncErrorText(int error);
// Before several files are synced one after the other: lets the disk start on all of them at once,
// where the system can.
void BeginWriteBack(const std::vector<std::intptr_t>& handles);
