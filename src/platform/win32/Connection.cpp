#include "platform/Connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#define SCHANNEL_USE_BLACKLISTS  // for the credentials that allow TLS 1.3
#include <schannel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/ServerCertificate.h"
#include "platform/win32/WinText.h"

namespace {

// The system's reasons for a failed socket, in the words the program uses on every system.
std::string SocketReason(int error) {
    switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETDOWN: return "Network is down";
    case WSAENETRESET: return "Network dropped connection on reset";
    case WSAESHUTDOWN: return "Broken pipe";
    case WSAENOTCONN: return "Transport endpoint is not connected";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAEMFILE:
    case WSAENOBUFS: return "No buffer space available";
    default: return "Network error " + std::to_string(error);
    }
}

// Every socket of the program needs Winsock started; it is started once and stays.
void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw EConnectionError("Winsock is not available", EConnectionError::ckFinal);
    });
}


// A host lookup on a thread of its own, so that waiting for it goes through the waiter like every
// other wait: the thread wakes the waiter when it is done, unless the connection has given up on it
// meanwhile. Whoever is done last lets it go.
struct TLookup {
    std::string host, port;
    std::mutex mutex;
    TWaiter* waiter = nullptr;  // null once the connection no longer waits
    bool done = false;
    int status = EAI_FAIL;
    addrinfo* result = nullptr;

    ~TLookup() {
        if (result) ::freeaddrinfo(result);
    }
    void Run() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int s = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        result = found;
        done = true;
        if (waiter) waiter->Wake();
    }
};

// How big one TLS record can be on the wire: what the receive buffer must hold at the least.
constexpr std::size_t MaxRecord = 16384 + 2048 + 512;
// The first byte of a TLS record that carries an alert.
constexpr unsigned char AlertRecord = 0x15;



// Why a handshake failed, in the program's own words where the cause is a common one.
std::string HandshakeReason(SECURITY_STATUS s) {
    switch (s) {
    case SEC_E_ALGORITHM_MISMATCH: return "no protocol version or cipher suite in common with the server";
    case SEC_E_UNSUPPORTED_FUNCTION: return "the server asks for a protocol version that is not supported";
    case SEC_E_ILLEGAL_MESSAGE: return "the server sent a message that could not be understood, or refused ours";
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE: return "a message of the handshake was altered on the way";
    case SEC_E_INCOMPLETE_MESSAGE: return "a message of the handshake is too long";
    case SEC_E_INTERNAL_ERROR: return "internal error";
    default: {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(s));
        return std::string("error ") + code;
    }
    }
}



}  // namespace

struct TConnection::TImpl {
    TWaiter* waiter;
    SOCKET socket = INVALID_SOCKET;
    EEnd end = EEnd::Open;
    bool interrupted = false;
    TDerCertificates trusted;  // certificates trusted besides the system's CAs

    // TLS: the credentials (made once), the context of the handshake on this connection, the
    // records as they arrive, what they have decrypted to, and a record on its way out.
    CredHandle credentials{};
    bool haveCredentials = false;
    CtxtHandle context{};
    bool secure = false;
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> in = std::vector<char>(MaxRecord * 2);
    std::size_t inUsed = 0;
    std::vector<char> plain = std::vector<char>(MaxRecord * 2);
    std::size_t plainAt = 0, plainEnd = 0;
    bool closeNotify = false;  // the peer's close_notify has come, after the bytes still in plain
    std::vector<char> out;
    std::size_t outSent = 0;

    explicit TImpl(TWaiter& w) : waiter(&w) {}
    ~TImpl() {
        Close();
        if (haveCredentials) ::FreeCredentialsHandle(&credentials);
    }

    // Waits for the socket through the run's waiter; a wake that is no Interrupt is not the connection's.
    EWait WaitFor(TWaiter::ESocketEvent event, TWaiter::TDeadline deadline) {
        for (;;) {
            if (interrupted) return EWait::Interrupted;
            switch (waiter->WaitForSocket(static_cast<std::intptr_t>(socket), event, deadline)) {
            case TWaiter::EWake::Ready: return interrupted ? EWait::Interrupted : EWait::Ready;
            case TWaiter::EWake::Stopped: return EWait::Stopped;
            case TWaiter::EWake::TimedOut: return EWait::TimedOut;
            case TWaiter::EWake::Woken: break;
            }
        }
    }

    void Close() {
        if (secure) ::DeleteSecurityContext(&context);
        secure = false;
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        socket = INVALID_SOCKET;
        end = EEnd::Open;
        interrupted = false;
        inUsed = plainAt = plainEnd = 0;
        closeNotify = false;
        out.clear();
        outSent = 0;
    }

    // Sends what is left of the record on its way out, waiting while the system cannot take it.
    EWait Flush(TWaiter::TDeadline deadline) {
        while (outSent < out.size()) {
            const int n = ::send(socket, out.data() + outSent, static_cast<int>(std::min<std::size_t>(out.size() - outSent, 1 << 30)), 0);
            if (n > 0) {
                outSent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) throw EConnectionError(SocketReason(error), EConnectionError::ckNetwork);
            const EWait wait = WaitFor(TWaiter::ESocketEvent::Writable, deadline);
            if (wait != EWait::Ready) return wait;
        }
        out.clear();
        outSent = 0;
        return EWait::Ready;
    }

    void Queue(const SecBuffer& token) {
        if (token.pvBuffer && token.cbBuffer > 0) {
            const char* p = static_cast<const char*>(token.pvBuffer);
            out.insert(out.end(), p, p + token.cbBuffer);
        }
    }

    // Reads what has arrived into the record buffer without waiting: > 0 bytes, 0 nothing yet, -1 the
    // TCP stream ended (FIN), -2 reset or failed (the error is in lastError).
    int Receive(int& lastError) {
        if (inUsed == in.size()) return 0;
        const int n = ::recv(socket, in.data() + inUsed, static_cast<int>(in.size() - inUsed), 0);
        if (n > 0) {
            inUsed += static_cast<std::size_t>(n);
            return n;
        }
        if (n == 0) return -1;
        lastError = ::WSAGetLastError();
        return lastError == WSAEWOULDBLOCK ? 0 : -2;
    }

    // Keeps in the record buffer only the bytes the last call left over.
    void KeepExtra(const SecBuffer& extra) {
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= inUsed) {
            std::memmove(in.data(), in.data() + (inUsed - extra.cbBuffer), extra.cbBuffer);
            inUsed = extra.cbBuffer;
        } else {
            inUsed = 0;
        }
    }

    // The peer's close_notify: the stream ended whole, and ours answers it (without waiting: a peer
    // that takes no more bytes simply does not get it).
    void TakeCloseNotify() {
        end = EEnd::Orderly;
        DWORD kind = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (::ApplyControlToken(&context, &controlDesc) != SEC_E_OK) return;
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
        DWORD attributes = 0;
        const SECURITY_STATUS s = ::InitializeSecurityContextW(&credentials, &context, nullptr, RequestFlags(), 0, 0, nullptr, 0,
                                                               nullptr, &tokenDesc, &attributes, nullptr);
        if ((s == SEC_E_OK || s == SEC_I_CONTEXT_EXPIRED) && token.pvBuffer && token.cbBuffer > 0 && out.empty())
            ::send(socket, static_cast<const char*>(token.pvBuffer), static_cast<int>(token.cbBuffer), 0);
        if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
    }

    static DWORD RequestFlags() {
        return ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
               ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;
    }

    // On TLS: decrypts what records have arrived, without waiting, until there are bytes to read or
    // the stream has ended. Records that carry no data (a session ticket) are no input.
    void TlsInput() {
        while (plainAt == plainEnd && end == EEnd::Open) {
            if (closeNotify) {
                TakeCloseNotify();
                return;
            }
            if (inUsed > 0) {
                SecBuffer buffers[4] = {{static_cast<unsigned long>(inUsed), SECBUFFER_DATA, in.data()},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr},
                                        {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
                const bool alert = static_cast<unsigned char>(in[0]) == AlertRecord;
                SECURITY_STATUS s = ::DecryptMessage(&context, &desc, 0, nullptr);
                // Wine tells the peer's close_notify as a record without data. The record's type (in
                // the clear up to TLS 1.2) says it was an alert; a fatal one fails the decryption, and
                // the warnings besides close_notify answer a renegotiation, which this client never asks.
                if (s == SEC_E_OK && alert && buffers[1].BufferType == SECBUFFER_DATA && buffers[1].cbBuffer == 0)
                    s = SEC_I_CONTEXT_EXPIRED;
                if (s == SEC_E_OK || s == SEC_I_RENEGOTIATE || s == SEC_I_CONTEXT_EXPIRED) {
                    const SecBuffer* data = nullptr;
                    const SecBuffer* extra = nullptr;
                    for (const SecBuffer& b : buffers) {
                        if (b.BufferType == SECBUFFER_DATA && !data) data = &b;
                        if (b.BufferType == SECBUFFER_EXTRA && !extra) extra = &b;
                    }
                    if (data && data->cbBuffer > 0) {
                        // A record holds at most 16 KiB, and this buffer is only filled when empty.
                        std::memcpy(plain.data(), data->pvBuffer, data->cbBuffer);
                        plainAt = 0;
                        plainEnd = data->cbBuffer;
                    }
                    if (extra) KeepExtra(*extra);
                    else inUsed = 0;
                    if (s == SEC_I_CONTEXT_EXPIRED) {
                        closeNotify = true;  // taken once the bytes before it have been read
                        continue;
                    }
                    if (s == SEC_I_RENEGOTIATE && !Renegotiate()) end = EEnd::Cut;
                    continue;
                }
                if (s != SEC_E_INCOMPLETE_MESSAGE) {
                    end = EEnd::Cut;  // a broken record: the stream was tampered with on the way
                    return;
                }
            }
            int error = 0;
            const int n = Receive(error);
            if (n == 0) {
                if (inUsed == in.size()) end = EEnd::Cut;  // no record is that long
                return;
            }
            if (n < 0) end = EEnd::Cut;  // a TCP end without close_notify, or a reset
        }
    }

    // A handshake message after the handshake (TLS 1.3's tickets and key updates, a renegotiation):
    // given to the context as it stands, without waiting for more.
    bool Renegotiate() {
        SecBuffer input[2] = {{static_cast<unsigned long>(inUsed), SECBUFFER_TOKEN, in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
        DWORD attributes = 0;
        const SECURITY_STATUS s = ::InitializeSecurityContextW(&credentials, &context, nullptr, RequestFlags(), 0, 0,
                                                               inUsed > 0 ? &inputDesc : nullptr, 0, nullptr, &tokenDesc, &attributes, nullptr);
        Queue(token);
        if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
        if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) return false;
        KeepExtra(input[1]);
        return true;
    }

    void AcquireCredentials() {
        if (haveCredentials) return;
        TimeStamp expiry;
        const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        // TLS 1.2 and 1.3 where the system has the newer credentials; only TLS 1.2 where it has not.
        TLS_PARAMETERS parameters{};
        parameters.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = flags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &parameters;
        SECURITY_STATUS s = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                                        &modern, nullptr, nullptr, &credentials, &expiry);
        if (s != SEC_E_OK) {
            SCHANNEL_CRED legacy{};
            legacy.dwVersion = SCHANNEL_CRED_VERSION;
            legacy.dwFlags = flags;
            legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            s = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr,
                                            nullptr, &credentials, &expiry);
        }
        if (s != SEC_E_OK) throw EConnectionError("TLS is not available", EConnectionError::ckFinal);
        haveCredentials = true;
    }

    // The server's certificate, judged by the program itself (see ServerCertificate.h). Returns why
    // it is refused, or nothing.
    std::string VerifyCertificate(const std::string& host) {
        const CERT_CONTEXT* certificate = nullptr;
        if (::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK || !certificate)
            return "No certificates could be verified";
        std::string reason = ServerCertificateRefusal(certificate, host, trusted);
        ::CertFreeCertificateContext(certificate);
        return reason;
    }
};

TConnection::TConnection(TWaiter& waiter) : FImpl(std::make_unique<TImpl>(waiter)) { StartWinsock(); }

TConnection::~TConnection() = default;

bool TConnection::IsOpen() const { return FImpl->socket != INVALID_SOCKET; }
bool TConnection::Secure() const { return FImpl->secure; }
TConnection::EEnd TConnection::Ended() const { return FImpl->end; }
void TConnection::Close() { FImpl->Close(); }

void TConnection::Interrupt() {
    FImpl->interrupted = true;
    FImpl->waiter->Wake();
}

void TConnection::SetWaiter(TWaiter& waiter) { FImpl->waiter = &waiter; }

void TConnection::TrustCertificatesForTesting(const std::string& pemFile) {
    for (std::vector<unsigned char>& der : PemCertificates(pemFile)) FImpl->trusted.push_back(std::move(der));
}

TConnection::EWait TConnection::Open(const std::string& host, std::uint16_t port, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    d.Close();
    auto lookup = std::make_shared<TLookup>();
    lookup->host = host;
    lookup->port = std::to_string(port);
    if (!IpBytes(host).empty()) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        lookup->status = ::getaddrinfo(host.c_str(), lookup->port.c_str(), &hints, &lookup->result);
    } else {
        lookup->waiter = d.waiter;
        std::thread([lookup] { lookup->Run(); }).detach();
        const auto giveUp = [&lookup] {
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->waiter = nullptr;
        };
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(lookup->mutex);
                if (lookup->done) {
                    lookup->waiter = nullptr;
                    break;
                }
            }
            if (d.interrupted) {
                giveUp();
                return EWait::Interrupted;
            }
            const TWaiter::EWake wake = d.waiter->Wait(deadline);
            if (wake == TWaiter::EWake::Stopped || wake == TWaiter::EWake::TimedOut) {
                giveUp();
                return wake == TWaiter::EWake::Stopped ? EWait::Stopped : EWait::TimedOut;
            }
        }
    }
    if (lookup->status != 0 || !lookup->result) throw EConnectionError("Host not found", EConnectionError::ckFinal);

    int lastError = WSAECONNREFUSED;
    for (const addrinfo* a = lookup->result; a; a = a->ai_next) {
        const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            lastError = ::WSAGetLastError();
            continue;
        }
        d.socket = s;
        u_long nonBlocking = 1;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            const int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) {
                lastError = error;
                d.Close();
                continue;
            }
            const EWait wait = d.WaitFor(TWaiter::ESocketEvent::Writable, deadline);
            if (wait != EWait::Ready) {
                d.Close();
                return wait;
            }
            int socketError = 0;
            int length = sizeof socketError;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &length) != 0)
                socketError = ::WSAGetLastError();
            if (socketError != 0) {
                lastError = socketError;
                d.Close();
                continue;
            }
        }
        const BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return EWait::Ready;
    }
    throw EConnectionError(SocketReason(lastError), EConnectionError::ckNetwork);
}

TConnection::EWait TConnection::StartTls(const std::string& host, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    const auto fail = [&d](const std::string& reason, EConnectionError::TKind kind) {
        d.Close();
        return EConnectionError(reason, kind);
    };
    const auto handshakeError = [](SECURITY_STATUS s) { return "Error during SSL handshake: " + HandshakeReason(s); };
    try {
        d.AcquireCredentials();
    } catch (const EConnectionError&) {
        d.Close();
        throw;
    }
    std::wstring target = WinText::Wide(host);
    d.inUsed = 0;
    bool first = true;
    for (;;) {
        SecBuffer input[2] = {{static_cast<unsigned long>(d.inUsed), SECBUFFER_TOKEN, d.in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
        SecBuffer token{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
        DWORD attributes = 0;
        TimeStamp expiry;
        const SECURITY_STATUS s = ::InitializeSecurityContextW(&d.credentials, first ? nullptr : &d.context, target.data(),
                                                               TImpl::RequestFlags(), 0, 0, first ? nullptr : &inputDesc, 0,
                                                               first ? &d.context : nullptr, &tokenDesc, &attributes, &expiry);
        if (first && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_E_INCOMPLETE_MESSAGE)) d.secure = true;
        first = false;
        d.Queue(token);
        if (token.pvBuffer) ::FreeContextBuffer(token.pvBuffer);
        if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
            d.KeepExtra(input[1]);
            EWait wait;
            try {
                wait = d.Flush(deadline);
            } catch (const EConnectionError& e) {
                throw fail(e.Message(), EConnectionError::ckNetwork);
            }
            if (wait != EWait::Ready) {
                d.Close();
                return wait;
            }
            if (s == SEC_E_OK) break;
            if (d.inUsed > 0) continue;  // the next message is already here
        } else if (s == SEC_I_INCOMPLETE_CREDENTIALS) {
            continue;  // the server asks for a certificate of ours: there is none, and it may go on without
        } else if (s != SEC_E_INCOMPLETE_MESSAGE) {
            throw fail(handshakeError(s), EConnectionError::ckFinal);
        }
        // More of the server's messages are needed.
        for (;;) {
            int error = 0;
            const int n = d.Receive(error);
            if (n > 0) break;
            if (n == -1) throw fail("The remote host closed the connection", EConnectionError::ckNetwork);
            if (n == -2) throw fail(SocketReason(error), EConnectionError::ckNetwork);
            if (d.inUsed == d.in.size()) throw fail(handshakeError(SEC_E_INCOMPLETE_MESSAGE), EConnectionError::ckFinal);
            const EWait wait = d.WaitFor(TWaiter::ESocketEvent::Readable, deadline);
            if (wait != EWait::Ready) {
                d.Close();
                return wait;
            }
        }
    }
    if (::QueryContextAttributesW(&d.context, SECPKG_ATTR_STREAM_SIZES, &d.sizes) != SEC_E_OK)
        throw fail("Error during SSL handshake: no stream sizes", EConnectionError::ckFinal);
    if (const std::string reason = d.VerifyCertificate(host); !reason.empty()) throw fail(reason, EConnectionError::ckFinal);
    return EWait::Ready;
}

TConnection::EWait TConnection::Write(const char* bytes, std::size_t size, TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    if (d.socket == INVALID_SOCKET) throw EConnectionError(SocketReason(WSAENOTCONN), EConnectionError::ckNetwork);
    // A record interrupted on its way out goes first, so the stream stays whole.
    if (const EWait wait = d.Flush(deadline); wait != EWait::Ready) return wait;
    while (size > 0) {
        if (d.secure) {
            const std::size_t piece = std::min<std::size_t>(size, d.sizes.cbMaximumMessage);
            d.out.resize(d.sizes.cbHeader + piece + d.sizes.cbTrailer);
            std::memcpy(d.out.data() + d.sizes.cbHeader, bytes, piece);
            SecBuffer buffers[4] = {{d.sizes.cbHeader, SECBUFFER_STREAM_HEADER, d.out.data()},
                                    {static_cast<unsigned long>(piece), SECBUFFER_DATA, d.out.data() + d.sizes.cbHeader},
                                    {d.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, d.out.data() + d.sizes.cbHeader + piece},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            if (::EncryptMessage(&d.context, 0, &desc, 0) != SEC_E_OK) {
                d.out.clear();
                throw EConnectionError("The TLS record could not be made", EConnectionError::ckNetwork);
            }
            d.out.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            d.outSent = 0;
            bytes += piece;
            size -= piece;
            if (const EWait wait = d.Flush(deadline); wait != EWait::Ready) return wait;
        } else {
            const int n = ::send(d.socket, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            const int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) throw EConnectionError(SocketReason(error), EConnectionError::ckNetwork);
            const EWait wait = d.WaitFor(TWaiter::ESocketEvent::Writable, deadline);
            if (wait != EWait::Ready) return wait;
        }
    }
    return EWait::Ready;
}

std::size_t TConnection::Read(char* into, std::size_t room) {
    TImpl& d = *FImpl;
    if (d.socket == INVALID_SOCKET || room == 0) return 0;
    if (d.secure) {
        d.TlsInput();
        const std::size_t n = std::min(room, d.plainEnd - d.plainAt);
        std::memcpy(into, d.plain.data() + d.plainAt, n);
        d.plainAt += n;
        return n;
    }
    if (d.end != EEnd::Open) return 0;
    const int n = ::recv(d.socket, into, static_cast<int>(std::min<std::size_t>(room, 1 << 30)), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
        d.end = EEnd::Orderly;
        return 0;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) d.end = EEnd::Cut;  // WSAECONNRESET above all
    return 0;
}

bool TConnection::HasInput() const {
    TImpl& d = *FImpl;
    if (d.socket == INVALID_SOCKET) return false;
    if (d.secure) {
        d.TlsInput();
        return d.plainAt < d.plainEnd || d.end != EEnd::Open;
    }
    if (d.end != EEnd::Open) return true;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(d.socket, &readable);
    timeval now{0, 0};
    return ::select(0, &readable, nullptr, nullptr, &now) > 0;
}

TConnection::EWait TConnection::WaitReadable(TWaiter::TDeadline deadline) {
    TImpl& d = *FImpl;
    for (;;) {
        if (d.interrupted) return EWait::Interrupted;
        if (d.socket == INVALID_SOCKET || HasInput()) return EWait::Ready;
        const EWait wait = d.WaitFor(TWaiter::ESocketEvent::Readable, deadline);
        if (wait != EWait::Ready) return wait;
        // Plain: the socket's readiness is the answer. TLS: only a record with data (or the end) is.
        if (!d.secure) return EWait::Ready;
    }
}
