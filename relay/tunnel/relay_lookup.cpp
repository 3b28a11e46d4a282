#include "relay/tunnel/relay_lookup.h"

#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/json_scan.h"
#include "relay/tunnel/openssl_api.h"

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace portix {
namespace {

const char kLookupHost[] = "portix.kovanas.com";
constexpr int kLookupPort = 443;
const char kLookupPath[] = "/api/portix";
const char kEndpointVariable[] = "PORTIX_LOOKUP_ENDPOINT";
constexpr long kCaFileLimit = 8388608;
constexpr int kIoTimeoutMs = 15000;
constexpr int kReadPiece = 8192;
constexpr size_t kReplyLimit = 1048576;

// OpenSSL control codes of the macros the lookup needs.
constexpr int kCtrlSetMinProto = 123;
constexpr int kCtrlSetMaxProto = 124;
constexpr long kTls12 = 0x0303;
constexpr long kTls13 = 0x0304;
constexpr int kVerifyPeer = 0x01;
constexpr int kCtrlSetTlsextHostname = 55;
constexpr int kBioDoStateMachine = 101;
constexpr int kBioGetFd = 105;

std::string lastOpenSslError(const OpenSslApi& api)
{
    if (api.ERR_get_error && api.ERR_error_string) {
        const unsigned long code = api.ERR_get_error();
        if (code != 0) {
            char text[256];
            api.ERR_error_string(code, text);
            return text;
        }
    }
    return "connection closed";
}

bool readCaFile(std::string& bytes)
{
    const std::string path = exeDir() + "/cacert.pem";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_size < 1 || info.st_size > kCaFileLimit)
        return false;
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return false;
    bytes.resize(static_cast<size_t>(info.st_size));
    bytes.resize(std::fread(&bytes[0], 1, bytes.size(), f));
    std::fclose(f);
    return !bytes.empty();
}

// The system's trusted roots plus cacert.pem beside the program; true when cacert.pem
// gave at least one certificate.
bool loadTrustStore(const OpenSslApi& api, void* ctx)
{
    void* store = api.SSL_CTX_get_cert_store(ctx);
    if (!store)
        return false;
    api.SSL_CTX_set_default_verify_paths(ctx);
    int added = 0;
    std::string pem;
    if (readCaFile(pem)) {
        if (void* bio = api.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
            while (void* cert = api.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                api.X509_STORE_add_cert(store, cert);
                api.X509_free(cert);
                ++added;
            }
            api.BIO_free(bio);
        }
    }
    api.ERR_clear_error();
    return added > 0;
}

void setIoTimeouts(int fd)
{
    timeval limit{};
    limit.tv_sec = kIoTimeoutMs / 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Frees what one POST created, in any state.
struct TlsSession {
    const OpenSslApi& api;
    void* ctx = nullptr;
    void* bio = nullptr; // owned until handed to ssl
    void* ssl = nullptr;
    ~TlsSession()
    {
        if (ssl)
            api.SSL_free(ssl);
        else if (bio)
            api.BIO_free(bio);
        if (ctx)
            api.SSL_CTX_free(ctx);
    }
};

bool parseResponse(const std::string& response, std::string& reply, std::string& error)
{
    const size_t blank = response.find("\r\n\r\n");
    if (response.size() < 4 || blank == std::string::npos) {
        error = "empty response";
        return false;
    }
    reply = response.substr(blank + 4);
    const std::string head = response.substr(0, blank);
    long long status = 0;
    if (head.size() >= 5 && head.compare(0, 5, "HTTP/") == 0) {
        const size_t space = head.find(' ');
        if (space != std::string::npos)
            status = decimalPrefix(head, space + 1);
    }
    if (status == 200)
        return true;
    error = "HTTP " + std::to_string(status);
    const std::string detail = jsonGetString(reply, "error");
    if (!detail.empty())
        error += " " + detail;
    return false;
}

} // namespace

LookupEndpoint lookupEndpoint()
{
    LookupEndpoint endpoint{kLookupHost, kLookupPort};
    const char* override = std::getenv(kEndpointVariable);
    if (override && *override) {
        std::string host;
        int port = 0;
        if (splitHostPort(override, host, port))
            endpoint = LookupEndpoint{host, port};
    }
    return endpoint;
}

bool httpsPost(const std::string& body, std::string& reply, std::string& error)
{
    const OpenSslApi* loaded = loadOpenSsl(&error);
    if (!loaded)
        return false;
    const OpenSslApi& api = *loaded;
    const LookupEndpoint endpoint = lookupEndpoint();
    TlsSession tls{api};
    tls.ctx = api.SSL_CTX_new(api.TLS_client_method());
    if (!tls.ctx) {
        error = lastOpenSslError(api);
        return false;
    }
    api.SSL_CTX_ctrl(tls.ctx, kCtrlSetMinProto, kTls12, nullptr);
    api.SSL_CTX_ctrl(tls.ctx, kCtrlSetMaxProto, kTls13, nullptr);
    api.SSL_CTX_set_verify(tls.ctx, kVerifyPeer, nullptr);
    const bool caFileLoaded = loadTrustStore(api, tls.ctx);

    const std::string hostPort = endpoint.host + ":" + std::to_string(endpoint.port);
    tls.bio = api.BIO_new_connect(hostPort.c_str());
    if (!tls.bio || api.BIO_ctrl(tls.bio, kBioDoStateMachine, 0, nullptr) <= 0) {
        error = lastOpenSslError(api);
        return false;
    }
    int fd = -1;
    if (api.BIO_ctrl(tls.bio, kBioGetFd, 0, &fd) >= 0 && fd >= 0)
        setIoTimeouts(fd);

    tls.ssl = api.SSL_new(tls.ctx);
    if (!tls.ssl) {
        error = lastOpenSslError(api);
        return false;
    }
    api.SSL_ctrl(tls.ssl, kCtrlSetTlsextHostname, 0, const_cast<char*>(endpoint.host.c_str()));
    api.SSL_set1_host(tls.ssl, endpoint.host.c_str());
    api.SSL_set_bio(tls.ssl, tls.bio, tls.bio);
    if (api.SSL_connect(tls.ssl) != 1) {
        error = lastOpenSslError(api) + (caFileLoaded ? "" : " (cacert.pem not loaded)");
        return false;
    }
    const std::string request = std::string("POST ") + kLookupPath + " HTTP/1.1\r\nHost: " + endpoint.host
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    if (api.SSL_write(tls.ssl, request.data(), static_cast<int>(request.size())) < 1) {
        error = lastOpenSslError(api);
        return false;
    }
    std::string response;
    char piece[kReadPiece];
    int got;
    while (response.size() < kReplyLimit && (got = api.SSL_read(tls.ssl, piece, sizeof piece)) > 0)
        response.append(piece, static_cast<size_t>(got));
    return parseResponse(response, reply, error);
}

bool lookupRelay(const std::string& serial, std::string& host, int& port)
{
    const std::string body = "{\"auth_sn\":\"" + serial + "\"}";
    std::string reply;
    std::string error;
    if (!httpsPost(body, reply, error)) {
        logError("[client] relay lookup failed: " + error);
        return false;
    }
    host = jsonGetString(reply, "ip");
    const long long value = jsonGetNumberPrefix(reply, "port", 0);
    port = value > 0 && value <= 65535 ? static_cast<int>(value) : 0;
    if (host.empty() || port <= 0) {
        logError("[client] relay lookup failed: missing ip or port");
        return false;
    }
    logInfo("[client] relay lookup ok auth-sn=" + serial + " server=" + host + ":" + std::to_string(port));
    return true;
}

} // namespace portix
