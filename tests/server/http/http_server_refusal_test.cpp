// A full server refuses newcomers from prebuilt bytes: a flood of refusals costs the server's
// thread no allocation each. The server runs on a thread of its own so that the allocations
// counted are its alone.
#include "common/paths.h"
#include "server/http/http_server.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {
thread_local long tAllocations = 0;
} // namespace

// Counts the allocations each thread makes.
void* operator new(std::size_t size)
{
    ++tAllocations;
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

class ServerThread : public QThread {
public:
    ~ServerThread() override
    {
        quit();
        wait();
    }

    // Runs `call` on the server's thread and waits for it.
    template <typename Call>
    auto onServer(Call call)
    {
        decltype(call(*server_)) result{};
        QMetaObject::invokeMethod(
            server_, [&] { result = call(*server_); }, Qt::BlockingQueuedConnection);
        return result;
    }

    long allocations()
    {
        return onServer([](HttpServer&) { return tAllocations; });
    }

    QSemaphore ready;
    std::atomic<quint16> port{0};

protected:
    void run() override
    {
        HttpServer server;
        server.setMakeRoomIdleMs(3600000); // nobody gives way: every newcomer is refused
        server_ = &server;
        if (server.start(QStringLiteral("127.0.0.1"), 0, false, QSslConfiguration(), 0))
            port = server.port();
        ready.release();
        exec();
        server.stop();
    }

private:
    HttpServer* server_ = nullptr;
};

// A plain blocking client: the test thread never runs an event loop of its own here.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes.
std::string readToEnd(int fd)
{
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        bytes.append(chunk, size_t(n));
    return bytes;
}

TEST(HttpServerRefusal, RefusalsAtTheCapAllocateNothingEach)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    initPaths(dir.filePath("data"), dir.filePath("web"));
    ServerThread thread;
    thread.start();
    thread.ready.acquire();
    ASSERT_NE(thread.port, 0);

    // Every connection is past its head, its body well on pace but not complete: none gives way
    // to a newcomer.
    const std::string waitingForBody = "POST /api/upload-later HTTP/1.1\r\nHost: nas\r\nContent-Length: 65546\r\n\r\n" + std::string(65536, 'a');
    std::vector<int> held;
    for (int i = 0; i < 256; ++i) {
        held.push_back(connectTo(thread.port));
        ASSERT_GE(held.back(), 0) << i;
        ASSERT_EQ(::send(held.back(), waitingForBody.data(), waitingForBody.size(), 0), ssize_t(waitingForBody.size()));
    }
    for (int i = 0; i < 1000 && thread.onServer([](HttpServer& s) { return s.connectionCount(); }) < 256; ++i)
        QThread::msleep(10);
    ASSERT_EQ(thread.onServer([](HttpServer& s) { return s.connectionCount(); }), 256);

    const int refusals = 200;
    const long before = thread.allocations();
    for (int i = 0; i < refusals; ++i) {
        const int fd = connectTo(thread.port);
        ASSERT_GE(fd, 0) << i;
        const std::string answer = readToEnd(fd);
        ::close(fd);
        ASSERT_EQ(answer.compare(0, 13, "HTTP/1.1 503 "), 0) << i << ": " << answer;
        ASSERT_NE(answer.find("{\"error\":\"too_many_connections\",\"ok\":false}"), std::string::npos) << i;
    }
    const long spent = thread.allocations() - before;
    EXPECT_LT(spent, refusals) << "allocations on the server's thread for " << refusals << " refusals";
    EXPECT_EQ(thread.onServer([](HttpServer& s) { return s.connectionCount(); }), 256);

    for (int fd : held)
        ::close(fd);
}

} // namespace
