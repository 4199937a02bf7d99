/*
 * Decides whether a TLS server certificate is accepted for a host, and returns the refusal reason
 * as text when it is not. ServerCertificateRefusal builds a collection store from the
 * certificate's own store and an in-memory store of test roots. VerifyChain then builds the chain,
 * filters its error bits, checks an IP host against the alternative names, and runs the SSL chain
 * policy for a name. ChainReason and PolicyReason turn chain error bits or policy codes into fixed
 * phrases. PemCertificates and IpBytes supply the test roots and the address bytes that these
 * checks compare.
 */
#include "platform/win32/ServerCertificate.h"

#include <ws2tcpip.h>

// What the SSL chain policy is told to leave out (values of wininet.h, which is not needed otherwise).
#ifndef SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win32/WinText.h"

std::vector<unsigned char> IpBytes(const std::string& host) {
    in_addr v4;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v4);
        return {p, p + 4};
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v6);
        return {p, p + 16};
    }
    return {};
}

namespace {

// Why a certificate was refused, in the words the program uses on every system for it.
std::string ChainReason(const CERT_CHAIN_CONTEXT* chain, DWORD errors) {
    // Only the first simple chain is examined. simple may be null when the context holds none, and
    // each branch below checks it before use.
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    // The checks run in a fixed order, so when several bits are set only the first match names the
    // reason: a certificate that is both expired and revoked is reported as expired.
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
        // The first certificate out of its time tells whether it is too old or too young.
        if (simple)
            for (DWORD i = 0; i < simple->cElement; ++i) {
                const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
                // CertVerifyTimeValidity with a null time compares against the current time and
                // returns a negative value when now is before NotBefore.
                if (e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)
                    return ::CertVerifyTimeValidity(nullptr, e->pCertContext->pCertInfo) < 0 ? "The certificate is not yet valid"
                                                                                            : "The certificate has expired";
            }
        // Falls back to expired when there is no simple chain or no element carries the time bit.
        return "The certificate has expired";
    }
    if (errors & CERT_TRUST_IS_REVOKED) return "The certificate has been revoked";
    if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "The signature of the certificate is invalid";
    if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "One of the CA certificates is invalid";
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "The supplied certificate is unsuitable for this purpose";
    // These three trust failures share wordings chosen by the chain's last element: an end that is
    // not self-signed, or a partial chain, means the issuer was not found.
    if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
        if (!simple || simple->cElement == 0) return "No certificates could be verified";
        const CERT_CHAIN_ELEMENT* last = simple->rgpElement[simple->cElement - 1];
        const bool selfSigned = (last->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
        if (!selfSigned || (errors & CERT_TRUST_IS_PARTIAL_CHAIN))
            return "The issuer certificate of a locally looked up certificate could not be found";
        // A single self-signed element means the server's certificate is its own root.
        return simple->cElement == 1 ? "The certificate is self-signed, and untrusted"
                                     : "The root certificate of the certificate chain is self-signed, and untrusted";
    }
    return "The certificate could not be verified";
}

std::string PolicyReason(DWORD error) {
    // The cast lets the DWORD from the policy status be compared with the HRESULT-typed constants;
    // any code not listed falls to the general wording.
    switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH: return "The host name did not match any of the valid hosts for this certificate";
    case CERT_E_EXPIRED: return "The certificate has expired";
    case CERT_E_UNTRUSTEDROOT: return "The root certificate of the certificate chain is self-signed, and untrusted";
    case CERT_E_CHAINING: return "The issuer certificate of a locally looked up certificate could not be found";
    case TRUST_E_CERT_SIGNATURE: return "The signature of the certificate is invalid";
    case CERT_E_WRONG_USAGE: return "The supplied certificate is unsuitable for this purpose";
    case CRYPT_E_REVOKED: return "The certificate has been revoked";
    default: return "The certificate could not be verified";
    }
}

// The certificate names the IP address among its subject's alternative names. Checked here because
// not every system's chain policy looks at them.
bool CertificateHasIp(const CERT_CONTEXT* certificate, const std::vector<unsigned char>& address) {
    // Without an alternative-name extension the answer is false, so an IP that appears only in the
    // subject does not match.
    const CERT_EXTENSION* extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                          certificate->pCertInfo->rgExtension);
    if (!extension) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // CRYPT_DECODE_ALLOC_FLAG makes the call allocate names, which is released with LocalFree once
    // decoding has succeeded.
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
        // Both length and bytes must match, so a 4-byte IPv4 address never matches a 16-byte IPv6
        // entry.
        found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == address.size() &&
                std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0;
    }
    ::LocalFree(names);
    return found;
}

// Compares the root's full encoded bytes with each trusted DER certificate; an empty trusted list
// always gives false.
bool TrustedForTesting(const CERT_CONTEXT* root, const TDerCertificates& trusted) {
    return std::any_of(trusted.begin(), trusted.end(), [root](const std::vector<unsigned char>& der) {
        return der.size() == root->cbCertEncoded && std::memcmp(der.data(), root->pbCertEncoded, der.size()) == 0;
    });
}

std::string VerifyChain(const CERT_CONTEXT* certificate, HCERTSTORE extra, const std::string& host, const TDerCertificates& trusted,
                        const CERT_CHAIN_CONTEXT*& chain) {
    // Asks for a chain good for server authentication, so a certificate lacking that usage sets
    // the not-valid-for-usage bit.
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    // chain is an out parameter that the caller frees, even when this function returns early with
    // a reason.
    if (!::CertGetCertificateChain(nullptr, certificate, nullptr, extra, &para, 0, nullptr, &chain) || !chain ||
        chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return "No certificates could be verified";
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CHAIN_ELEMENT* last = simple->rgpElement[simple->cElement - 1];
    // Revocation is not looked at (as on every system of the program); a root trusted for
    // testing is trusted like the system's own.
    DWORD errors = chain->TrustStatus.dwErrorStatus & ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    // A chain that ends at no self-signed root is partial, whatever the system says of it.
    if (!(last->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED)) errors |= CERT_TRUST_IS_PARTIAL_CHAIN;
    // A test root counts only when the chain reaches a self-signed end whose encoding equals one
    // of the trusted certificates byte for byte.
    const bool testRoot = !(errors & CERT_TRUST_IS_PARTIAL_CHAIN) && TrustedForTesting(last->pCertContext, trusted);
    if (testRoot) errors &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
    // Any bit still set, including time validity, refuses the certificate before the host is
    // looked at.
    if (errors != CERT_TRUST_NO_ERROR) return ChainReason(chain, errors);

    const std::vector<unsigned char> ip = IpBytes(host);
    // For an IP host the match is made here, and the policy below is told to skip its own
    // common-name check.
    if (!ip.empty() && !CertificateHasIp(certificate, ip))
        return "The host name did not match any of the valid hosts for this certificate";
    std::wstring name = WinText::Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // Revocation is always skipped. The unknown-CA check is lifted only for a test root, which is
    // not in the system's root store.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION | (testRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                    (ip.empty() ? 0 : SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    // Set from the same test-root decision as the SSL check flag above, so both layers of the
    // policy accept the unknown root together.
    if (testRoot) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
        return "No certificates could be verified";
    // An empty string tells the caller the certificate is accepted.
    if (status.dwError != 0) return PolicyReason(status.dwError);
    return {};
}

}  // namespace

std::string ServerCertificateRefusal(const CERT_CONTEXT* certificate, const std::string& host, const TDerCertificates& trusted) {
    // The collection gathers the server certificate's own store, which may carry intermediates,
    // and the test roots, so chain building can find issuers in both.
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    HCERTSTORE roots = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    std::string reason;
    if (!extra || !roots) {
        reason = "No certificates could be verified";
    } else {
        // A blob that fails to be added is ignored and simply takes no part in building the chain.
        for (const std::vector<unsigned char>& der : trusted)
            ::CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_USE_EXISTING, nullptr);
        if (certificate->hCertStore) ::CertAddStoreToCollection(extra, certificate->hCertStore, 0, 0);
        ::CertAddStoreToCollection(extra, roots, 0, 0);
        reason = VerifyChain(certificate, extra, host, trusted, chain);
    }
    // Cleanup runs on every path, including when one of the stores failed to open.
    if (chain) ::CertFreeCertificateChain(chain);
    if (extra) ::CertCloseStore(extra, 0);
    if (roots) ::CertCloseStore(roots, 0);
    return reason;
}

// The certificates of a PEM file, DER each.
TDerCertificates PemCertificates(const std::string& pemFile) {
    // The path goes through a wide string so that non-ASCII names open. A file that cannot be
    // opened yields empty text and so no certificates.
    std::ifstream in(std::filesystem::path(WinText::Wide(pemFile)), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TDerCertificates found;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Each block runs from a BEGIN marker to the next END marker; a BEGIN with no END after it
    // stops the scan.
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        // The first call, with a null buffer, only reports the needed size. The second fills the
        // vector, and the size it returns trims it.
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                   nullptr)) {
            std::vector<unsigned char> der(size);
            if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                       nullptr, nullptr)) {
                der.resize(size);
                found.push_back(std::move(der));
            }
        }
        // Resuming after the END marker skips any text between blocks. A block that fails to
        // decode is dropped without stopping the scan.
        at = stop + end.size();
    }
    return found;
}
