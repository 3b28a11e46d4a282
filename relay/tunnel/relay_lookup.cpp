/*
 * Asks an HTTPS service which relay server handles a serial. lookupRelay builds the JSON body,
 * httpsPost runs one TLS exchange on the calling thread, and parseResponse splits the answer and
 * judges its status. OpenSSL is reached through a table of function pointers from loadOpenSsl, so
 * the macros of its headers are replaced by plain control codes. A second thread, run by
 * ExchangeWatch, cuts the socket on a stop or at the deadline, and the blocked call then fails;
 * finish() has to come before the reason is read and before TlsSession releases the socket.
 */
#include "relay/tunnel/relay_lookup.h"

#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/json_scan.h"
#include "relay/tunnel/openssl_api.h"
#include "relay/tunnel/stop_flags.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace portix {
namespace {

const char kLookupHost[] = "portix.kovanas.com";
constexpr int kLookupPort = 443;
const char kLookupPath[] = "/api/portix";
const char kEndpointVariable[] = "PORTIX_LOOKUP_ENDPOINT";
// Tests shorten the whole exchange's limit through this variable (milliseconds).
const char kDeadlineVariable[] = "PORTIX_LOOKUP_DEADLINE_MS";
// A server trickling bytes resets the per-read limit each time; the exchange as a whole ends here.
constexpr int kExchangeDeadlineMs = 60000;
// How often the watch looks at the stop flag.
constexpr int kStopCheckMs = 100;
constexpr long kCaFileLimit = 8388608;
// Limit for one send or receive. setIoTimeouts keeps whole seconds, so 1500 would act as 1 s.
constexpr int kIoTimeoutMs = 15000;
constexpr int kReadPiece = 8192;
// Tested before each read, so a response can end up to one piece above it: 1048575 bytes still
// allow another 8192.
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

// Takes the oldest error from this thread's OpenSSL queue and removes it. An empty queue gives the
// fallback text, as when the peer just closes the connection.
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
    // The PEM loop ends on a failed read, which leaves an error in the queue; lastOpenSslError
    // would later report it as the cause of some other failure.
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
        // Once SSL_set_bio has run, SSL_free releases the bio too, and freeing both would be a
        // double free. httpsPost has no return between SSL_new and SSL_set_bio, so no bio is left
        // behind.
        if (ssl)
            api.SSL_free(ssl);
        else if (bio)
            api.BIO_free(bio);
        if (ctx)
            api.SSL_CTX_free(ctx);
    }
};

// The variable can shorten the limit but not raise it: 500 gives 500 ms, while 0, 60000 and 90000
// all give 60000.
int exchangeDeadlineMs()
{
    const char* text = std::getenv(kDeadlineVariable);
    const long long value = text && *text ? decimalPrefix(text) : 0;
    return value > 0 && value < kExchangeDeadlineMs ? static_cast<int>(value) : kExchangeDeadlineMs;
}

// Watches one exchange from the moment its socket exists: when the process is asked to stop,
// or the exchange outlives its deadline, the socket is shut down, so the blocked read or
// handshake returns at once.
class ExchangeWatch {
public:
    // The deadline counts from here, so loading the trust store and connecting use it up too,
    // although the thread starts later.
    explicit ExchangeWatch(int deadlineMs)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs))
    {
    }
    ~ExchangeWatch() { finish(); }

    // Call at most once. fd must stay open until finish() returns, or shutdown could hit a reused
    // descriptor number.
    void watch(int fd)
    {
        thread_ = std::thread([this, fd] { run(fd); });
    }
    // May be called repeatedly, and also when watch() never ran; the destructor relies on both,
    // since destroying a joinable thread would end the process.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    // Why the exchange was cut, empty when it was not.
    std::string cutReason() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reason_;
    }

private:
    // Holds the mutex except while waiting. Nothing notifies changed_ for a stop request, so the
    // flag is polled every 100 ms; if both causes apply, the stop is the one named.
    void run(int fd)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            if (stopRequested())
                reason_ = "stopped";
            else if (std::chrono::steady_clock::now() >= deadline_)
                reason_ = "timed out";
            if (!reason_.empty()) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(kStopCheckMs));
        }
    }

    const std::chrono::steady_clock::time_point deadline_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::string reason_;
    std::thread thread_;
};

// reply is filled for other statuses too, because the error detail is read from it: status 404
// with an error field of "unknown serial" gives "HTTP 404 unknown serial".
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
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the number is read from index 9. A
    // head without the prefix keeps status 0 and is reported as "HTTP 0".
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
    // Asked here because the watch has no socket to cut until the connect is done.
    if (stopRequested()) {
        error = "stopped";
        return false;
    }
    TlsSession tls{api};
    // After the session, so that it is gone before the session closes the socket it watches.
    ExchangeWatch watch(exchangeDeadlineMs());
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
    if (api.BIO_ctrl(tls.bio, kBioGetFd, 0, &fd) >= 0 && fd >= 0) {
        setIoTimeouts(fd);
        watch.watch(fd);
    }
    // A cut exchange names why; what OpenSSL says of the closed socket would mislead.
    auto failWith = [&](const std::string& text) {
        // Joins the watch first, so the reason can no longer change while it is read.
        watch.finish();
        const std::string cut = watch.cutReason();
        error = cut.empty() ? text : cut;
        return false;
    };

    tls.ssl = api.SSL_new(tls.ctx);
    if (!tls.ssl)
        return failWith(lastOpenSslError(api));
    api.SSL_ctrl(tls.ssl, kCtrlSetTlsextHostname, 0, const_cast<char*>(endpoint.host.c_str()));
    // Chain verification alone would accept a valid certificate issued for another host; this ties
    // it to the name asked for, and must come before SSL_connect.
    api.SSL_set1_host(tls.ssl, endpoint.host.c_str());
    api.SSL_set_bio(tls.ssl, tls.bio, tls.bio);
    if (api.SSL_connect(tls.ssl) != 1)
        return failWith(lastOpenSslError(api) + (caFileLoaded ? "" : " (cacert.pem not loaded)"));
    // "Connection: close" makes the server end the stream after its answer, which is what ends the
    // read loop below.
    const std::string request = std::string("POST ") + kLookupPath + " HTTP/1.1\r\nHost: " + endpoint.host
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    if (api.SSL_write(tls.ssl, request.data(), static_cast<int>(request.size())) < 1)
        return failWith(lastOpenSslError(api));
    std::string response;
    char piece[kReadPiece];
    int got;
    while (response.size() < kReplyLimit && (got = api.SSL_read(tls.ssl, piece, sizeof piece)) > 0)
        response.append(piece, static_cast<size_t>(got));
    watch.finish();
    if (!watch.cutReason().empty()) {
        error = watch.cutReason();
        return false;
    }
    return parseResponse(response, reply, error);
}

// host and port may already be changed when this returns false: a reply without a usable port
// leaves the host set and port 0.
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
    // A missing port and 70000 both end as 0, which the next check refuses.
    port = value > 0 && value <= 65535 ? static_cast<int>(value) : 0;
    if (host.empty() || port <= 0) {
        logError("[client] relay lookup failed: missing ip or port");
        return false;
    }
    // A host name never holds control characters; one that does is no answer to use.
    if (printable(host) != host) {
        logError("[client] relay lookup failed: invalid ip " + host);
        host.clear();
        return false;
    }
    logInfo("[client] relay lookup ok auth-sn=" + serial + " server=" + host + ":" + std::to_string(port));
    return true;
}

} // namespace portix
