/*
 * Opens libcrypto and libssl at run time and fills a table of function pointers from them, driven
 * by one list that names each symbol, its library and where its address goes. loadOpenSsl3 has to
 * succeed before calls are made through the table; it works under the table's mutex and does
 * nothing once the binding stands. The same list serves release, which clears the pointers before
 * the libraries are closed. openSslErrorText then reads OpenSSL's error queue through the table.
 */
#include "server/net/openssl_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <dlfcn.h>
#include <vector>

namespace {

// These codes fill the number in the load messages. openLibrary picks them itself; dlopen does not
// report them.
constexpr unsigned kErrorModNotFound = 126;
constexpr unsigned kErrorBadExeFormat = 193;
constexpr uint64_t kInitFlags = 0x00200082; // SSL and crypto error strings, no configuration file
// The major version sits in the top four bits: 3.0.2 reports 0x30000020, while 1.1.1 reports a
// number starting 0x10101 and falls below the limit.
constexpr unsigned long kVersion3 = 0x30000000UL;
const char kCryptoName[] = "libcrypto.so.3";
const char kSslName[] = "libssl.so.3";

enum class Library { Ssl, Crypto };

// The slot is the address of the table's own pointer, so writing through it changes the table. An
// entry that is not required may stay null after a successful load, and its users have to test it
// before calling.
struct Entry {
    const char* name;
    Library library;
    bool required;
    void** slot;
};

// The thirty-two names in table order.
std::vector<Entry> entriesOf(OpenSslApi& api)
{
    // Each pointer has its own function type; viewing its address as void** lets one loop fill and
    // clear them all.
    auto slot = [](auto& pointer) { return reinterpret_cast<void**>(&pointer); };
    const Library S = Library::Ssl;
    const Library C = Library::Crypto;
    return {
        {"OPENSSL_init_ssl", S, true, slot(api.OPENSSL_init_ssl)},
        {"TLS_client_method", S, true, slot(api.TLS_client_method)},
        {"SSL_CTX_new", S, true, slot(api.SSL_CTX_new)},
        {"SSL_CTX_ctrl", S, true, slot(api.SSL_CTX_ctrl)},
        {"SSL_CTX_free", S, true, slot(api.SSL_CTX_free)},
        {"SSL_CTX_get_cert_store", S, true, slot(api.SSL_CTX_get_cert_store)},
        {"SSL_CTX_set_verify", S, true, slot(api.SSL_CTX_set_verify)},
        {"SSL_CTX_load_verify_locations", S, false, slot(api.SSL_CTX_load_verify_locations)},
        {"SSL_new", S, true, slot(api.SSL_new)},
        {"SSL_ctrl", S, true, slot(api.SSL_ctrl)},
        {"SSL_set1_host", S, true, slot(api.SSL_set1_host)},
        {"SSL_set_bio", S, true, slot(api.SSL_set_bio)},
        {"SSL_connect", S, true, slot(api.SSL_connect)},
        {"SSL_read", S, true, slot(api.SSL_read)},
        {"SSL_write", S, true, slot(api.SSL_write)},
        {"SSL_get_error", S, true, slot(api.SSL_get_error)},
        {"SSL_free", S, true, slot(api.SSL_free)},
        {"SSL_get_peer_cert_chain", S, true, slot(api.SSL_get_peer_cert_chain)},
        {"SSL_get_verify_result", S, true, slot(api.SSL_get_verify_result)},
        {"BIO_new_socket", C, true, slot(api.BIO_new_socket)},
        {"BIO_free", C, true, slot(api.BIO_free)},
        {"d2i_X509", C, true, slot(api.d2i_X509)},
        {"i2d_X509", C, true, slot(api.i2d_X509)},
        {"X509_free", C, true, slot(api.X509_free)},
        {"X509_STORE_add_cert", C, true, slot(api.X509_STORE_add_cert)},
        {"OPENSSL_sk_num", C, true, slot(api.OPENSSL_sk_num)},
        {"OPENSSL_sk_value", C, true, slot(api.OPENSSL_sk_value)},
        {"X509_verify_cert_error_string", C, false, slot(api.X509_verify_cert_error_string)},
        {"ERR_get_error", C, true, slot(api.ERR_get_error)},
        {"ERR_error_string", C, true, slot(api.ERR_error_string)},
        {"ERR_clear_error", C, false, slot(api.ERR_clear_error)},
        {"OpenSSL_version_num", C, false, slot(api.OpenSSL_version_num)},
    };
}

// The library beside the program, else the system's. 126: no such file anywhere; 193: the file
// beside the program does not load.
void* openLibrary(const QString& directory, const char* name, unsigned* code)
{
    const QString besideProgram = directory + QLatin1Char('/') + QLatin1String(name);
    if (!directory.isEmpty() && QFileInfo::exists(besideProgram)) {
        // A file that exists here but does not load ends the search: the system's library is not
        // tried in its place.
        void* handle = ::dlopen(QFile::encodeName(besideProgram).constData(), RTLD_NOW | RTLD_LOCAL);
        *code = handle ? 0 : kErrorBadExeFormat;
        return handle;
    }
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    *code = handle ? 0 : kErrorModNotFound;
    return handle;
}

// Copes with a half-filled table, since it is called from failures at different stages. The
// libraries are closed in reverse order of opening, libssl before the libcrypto it depends on.
void release(OpenSslApi& api)
{
    for (const Entry& entry : entriesOf(api))
        *entry.slot = nullptr;
    if (api.ssl)
        ::dlclose(api.ssl);
    if (api.crypto)
        ::dlclose(api.crypto);
    api.ssl = nullptr;
    api.crypto = nullptr;
}

// Returns false so that a caller can set the text and leave in one statement.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

OpenSslApi& openSslApi()
{
    static OpenSslApi api;
    return api;
}

QString programDirectory()
{
    // applicationDirPath needs an application object. Without one, or when it gives nothing, the
    // kernel's link to the running executable is followed instead.
    if (QCoreApplication::instance()) {
        const QString directory = QCoreApplication::applicationDirPath();
        if (!directory.isEmpty())
            return directory;
    }
    const QFileInfo executable(QStringLiteral("/proc/self/exe"));
    const QString target = executable.symLinkTarget();
    return target.isEmpty() ? QString() : QFileInfo(target).absolutePath();
}

bool loadOpenSsl3(OpenSslApi& api, QString* error)
{
    // Held for the whole load, so a second thread waits and then finds `loaded` set instead of
    // binding again.
    QMutexLocker lock(&api.loadMutex);
    if (api.loaded)
        return true;
    const QString directory = QDir::toNativeSeparators(programDirectory());
    unsigned code = 0;
    // libcrypto goes first because libssl depends on it: the dynamic loader then reuses the copy
    // already open instead of searching for another.
    api.crypto = openLibrary(directory, kCryptoName, &code);
    if (!api.crypto)
        return fail(error, QStringLiteral("缺少 OpenSSL 3 运行库 %1（%2，Win32 %3）").arg(QLatin1String(kCryptoName), directory).arg(code));
    api.ssl = openLibrary(directory, kSslName, &code);
    if (!api.ssl) {
        release(api);
        return fail(error, QStringLiteral("缺少 OpenSSL 3 运行库 %1（%2，Win32 %3）").arg(QLatin1String(kSslName), directory).arg(code));
    }
    for (const Entry& entry : entriesOf(api)) {
        *entry.slot = ::dlsym(entry.library == Library::Ssl ? api.ssl : api.crypto, entry.name);
        // A missing optional name just leaves null in its slot. A missing required one undoes the
        // whole binding, so no partly filled table remains.
        if (!*entry.slot && entry.required) {
            release(api);
            return fail(error, QStringLiteral("OpenSSL 3 运行库不完整（缺少 %1）").arg(QLatin1String(entry.name)));
        }
    }
    // The version function is optional, so the check is skipped when the library does not export
    // it.
    if (api.OpenSSL_version_num && api.OpenSSL_version_num() < kVersion3) {
        release(api);
        return fail(error, QStringLiteral("%1 下的 %2 不是 OpenSSL 3").arg(directory, QLatin1String(kSslName)));
    }
    if (api.OPENSSL_init_ssl(kInitFlags, nullptr) != 1)
        return fail(error, QStringLiteral("OpenSSL 3 初始化失败"));
    // Set last, because openSslErrorText takes it as the sign that the pointers may be called.
    api.loaded = true;
    return true;
}

// Reading removes the codes from the queue, so a second call straight after finds only what was
// beyond the first sixteen. The queue belongs to the calling thread, so this has to run on the
// thread whose OpenSSL call failed.
QString openSslErrorText()
{
    OpenSslApi& api = openSslApi();
    if (!api.loaded)
        return QString();
    QStringList texts;
    for (int i = 0; i < 16; ++i) {
        const unsigned long code = api.ERR_get_error();
        if (code == 0)
            break;
        // ERR_error_string takes no length and expects room for at least 256 bytes.
        char buffer[256] = {};
        api.ERR_error_string(code, buffer);
        texts << QString::fromUtf8(buffer);
    }
    return texts.join(QStringLiteral("; "));
}
