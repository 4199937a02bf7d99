// The end-to-end tests' way to have the Windows program trust their test CA as one of the system's:
// the certificates of a PEM file added to (or, with --remove, taken out of) the local machine's Root
// store of the Wine prefix the tests run in. The program itself offers no way to trust another CA.
//   zelvor_trust_ca.exe [--remove] CA.pem
// Exit codes: 0 done, 1 failed (the reason on stderr), 2 wrong use.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<BYTE>> Certificates(const std::wstring& pemFile) {
    std::ifstream in(pemFile.c_str(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<BYTE>> found;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                   &size, nullptr, nullptr)) {
            std::vector<BYTE> der(size);
            if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                       der.data(), &size, nullptr, nullptr)) {
                der.resize(size);
                found.push_back(std::move(der));
            }
        }
        at = stop + end.size();
    }
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool remove = argc == 3 && std::wstring(argv[1]) == L"--remove";
    if (argc != 2 && !remove) {
        std::fprintf(stderr, "usage: zelvor_trust_ca.exe [--remove] CA.pem\n");
        return 2;
    }
    const auto certificates = Certificates(argv[argc - 1]);
    if (certificates.empty()) {
        std::fprintf(stderr, "no certificate in the file\n");
        return 1;
    }
    const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!store) {
        std::fprintf(stderr, "the Root store cannot be opened: error %lu\n", ::GetLastError());
        return 1;
    }
    int result = 0;
    for (const std::vector<BYTE>& der : certificates) {
        PCCERT_CONTEXT added = nullptr;
        if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            std::fprintf(stderr, "the certificate cannot be added: error %lu\n", ::GetLastError());
            result = 1;
            continue;
        }
        if (remove && !::CertDeleteCertificateFromStore(added)) {  // which frees the context
            std::fprintf(stderr, "the certificate cannot be removed: error %lu\n", ::GetLastError());
            result = 1;
        } else if (!remove) {
            ::CertFreeCertificateContext(added);
        }
    }
    ::CertCloseStore(store, 0);
    return result;
}
