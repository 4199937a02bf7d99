// The end-to-end tests' way to give a file or folder of a program folder the access list an installer
// or an administrator might: zelvor_set_rights PATH SDDL sets PATH's access list to the one SDDL
// describes (none inherited), and ends with 0, or with 1 and the system's code.
#include <windows.h>
#include <sddl.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: zelvor_set_rights PATH SDDL\n", stderr);
        return 2;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[2], SDDL_REVISION_1, &descriptor, nullptr)) {
        std::fprintf(stderr, "not an access list: %lu\n", ::GetLastError());
        return 1;
    }
    const BOOL set = ::SetFileSecurityW(argv[1], DACL_SECURITY_INFORMATION, descriptor);
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!set) {
        std::fprintf(stderr, "cannot set the access list: %lu\n", error);
        return 1;
    }
    return 0;
}
