// Runs the run-time OpenSSL binding the way the own HTTPS client will, from wherever a test
// copied it (the binding looks beside the program first):
//   tls_check_probe load                 binds twice and prints each outcome
//   tls_check_probe verify <port> <host> handshakes with 127.0.0.1:<port> as <host> and checks
//                                        the server's certificate
#include "server/net/openssl_api.h"
#include "server/net/server_cert_check.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// OpenSSL offers the server name call as a macro over SSL_ctrl, so there is no function to look up
// at run time and its numbers are passed directly.
constexpr long kSetTlsHostName = 55; // SSL_CTRL_SET_TLSEXT_HOSTNAME
constexpr long kHostNameType = 0;    // TLSEXT_NAMETYPE_host_name

// Returns a connected descriptor that the caller must close, or -1.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

// Returns 0 only for a verified certificate; a failed load, connection or handshake and a refused
// certificate all give 1 and differ in the printed text.
int verify(int port, const QByteArray& host)
{
    QString error;
    if (!loadOpenSsl3(openSslApi(), &error)) {
        std::printf("load: %s\n", error.toUtf8().constData());
        return 1;
    }
    OpenSslApi& api = openSslApi();
    SSL_CTX* context = api.SSL_CTX_new(api.TLS_client_method());
    // Lets the handshake finish even with a bad certificate, so that verifyServerCertificate gives
    // the verdict and its reason can be printed.
    api.SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    loadClientTrustStore(context);
    SSL* connection = api.SSL_new(context);
    // Server name and expected host must both be set before SSL_connect.
    api.SSL_ctrl(connection, kSetTlsHostName, kHostNameType, const_cast<char*>(host.constData()));
    api.SSL_set1_host(connection, host.constData());
    const int fd = connectLoopback(port);
    // BIO_NOCLOSE leaves the descriptor with this function, which closes it at the end.
    BIO* bio = api.BIO_new_socket(fd, BIO_NOCLOSE);
    api.SSL_set_bio(connection, bio, bio);
    int result = 1;
    // A failed connection skips the handshake and takes the same failure branch.
    if (fd < 0 || api.SSL_connect(connection) != 1) {
        std::printf("handshake failed: %s\n", openSslErrorText().toUtf8().constData());
    } else {
        QString detail;
        if (verifyServerCertificate(connection, host, &detail)) {
            std::printf("verified\n");
            result = 0;
        } else {
            std::printf("refused: %s\n", detail.toUtf8().constData());
        }
    }
    std::fflush(stdout);
    // Frees the BIO too, since SSL_set_bio handed it over.
    api.SSL_free(connection);
    api.SSL_CTX_free(context);
    if (fd >= 0)
        ::close(fd);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // value(1) yields an empty string when the argument is absent, so a bare call ends at the
    // usage text.
    if (arguments.value(1) == QLatin1String("load")) {
        for (int i = 0; i < 2; ++i) {
            QString error;
            const bool loaded = loadOpenSsl3(openSslApi(), &error);
            std::printf("load: %s\n", loaded ? "ok" : error.toUtf8().constData());
        }
        // Zero even if binding failed; the outcome is in the two printed lines.
        return 0;
    }
    if (arguments.value(1) == QLatin1String("verify") && arguments.size() == 4)
        return verify(arguments.value(2).toInt(), arguments.value(3).toUtf8());
    std::fprintf(stderr, "usage: tls_check_probe load | verify <port> <host>\n");
    return 2;
}
