// A program for the tests of files held open by another program, as a scanner or the product itself
// holds them:
//     zelvor_holder FILE READY RELEASE
// opens FILE for reading, sharing only reading (neither writing nor deletion: the file can be neither
// replaced nor renamed meanwhile), makes the file READY, and holds FILE until the file RELEASE
// exists; then it lets go and ends.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 3;
    const HANDLE ready = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(ready);
    while (::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) ::Sleep(10);
    ::CloseHandle(held);
    return 0;
}
