/*
 * Lets a test run a UPnP client against scripted answers: SsdpResponder tells a searching client
 * where the device description is, and GatewayHttp then serves that description and the SOAP calls
 * that follow. The test's Respond callback chooses each HTTP answer and can build it with
 * description(), service(), soapBody() and soapFault(). Each class works on one background thread
 * and records what it heard under a mutex for the test to read. Their destructors stop and join
 * that thread before closing its sockets.
 */
#pragma once
// A home router's UPnP side written from the protocol: an HTTP server answering the
// device description and SOAP actions with whatever the test sets, and an SSDP
// responder answering M-SEARCH with a location after a delay.
#include "direct_test_support.h"
#include "relay/tunnel/relay_test_support.h"

#include <map>

namespace directtest {

// Takes one connection at a time and one request per connection, then closes it; further clients
// wait in the listen backlog.
class GatewayHttp {
public:
    using Respond = std::function<std::string(const std::string& request)>;

    GatewayHttp(const char* address, int port, Respond respond)
        : respond_(std::move(respond))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(listener_, 16);
        socklen_t length = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~GatewayHttp()
    {
        // An idle loop sees the flag within about 50 ms, but a half-sent request can hold the join
        // for up to 2 s per read.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The SOAP actions received, in order.
    std::vector<std::string> actions()
    {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            const size_t at = r.find("#");
            // Takes the text between the first # and the next quote, as in a SOAPAction value:
            // with # at 100 and the quote at 115, 115 - 100 - 1 = 14 characters, such as
            // AddPortMapping. Requests other than POST are skipped.
            if (r.compare(0, 5, "POST ") == 0 && at != std::string::npos)
                out.push_back(r.substr(at + 1, r.find('"', at) - at - 1));
        }
        return out;
    }

private:
    void loop()
    {
        while (!stop_) {
            const int fd = relaytest::acceptWithin(listener_, 50);
            if (fd < 0)
                continue;
            std::string request;
            char buffer[4096];
            for (;;) {
                const size_t head = request.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const size_t at = request.find("Content-Length: ");
                    const size_t length = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 16, nullptr, 10);
                    // Complete once the headers, the 4 bytes that end them and the announced body
                    // are in: a blank line found at 200 with a length of 300 needs 504 bytes.
                    // Without a length the body counts as empty.
                    if (request.size() >= head + 4 + length)
                        break;
                }
                pollfd entry{fd, POLLIN, 0};
                // After 2 s of silence the request is taken as it stands, so a partial one is
                // still recorded and answered.
                if (::poll(&entry, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                // Recorded before the answer goes out, so a client that has its answer can rely on
                // the request being listed. The lock ends before respond_ runs, which may
                // therefore call requests() or actions().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            relaytest::sendBytes(fd, respond_(request));
            ::close(fd);
        }
    }
    Respond respond_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

inline std::string httpOk(const std::string& body, int status = 200)
{
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error")
        + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string soapBody(const std::string& inner)
{
    return "<?xml version=\"1.0\"?><s:Envelope><s:Body>" + inner + "</s:Body></s:Envelope>";
}

inline std::string soapFault(int code, const std::string& description)
{
    std::string detail = "<UPnPError><errorCode>" + std::to_string(code) + "</errorCode>";
    // An empty description leaves the element out altogether, giving a fault with only its code.
    if (!description.empty())
        detail += "<errorDescription>" + description + "</errorDescription>";
    return httpOk(soapBody("<s:Fault><faultstring>UPnPError</faultstring><detail>" + detail + "</UPnPError></detail></s:Fault>"),
                  500);
}

// The services sit in an embedded device below the root device, so a client has to look deeper
// than the root to find them.
inline std::string description(const std::string& services)
{
    return "<?xml version=\"1.0\"?><root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
           "</deviceType><deviceList><device><serviceList>"
        + services + "</serviceList></device></deviceList></device></root>";
}

inline std::string service(const std::string& type, const std::string& control)
{
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control
        + "</controlURL></service>";
}

// Answers every M-SEARCH it hears with "LOCATION: " + location, after delayMs, from
// a socket bound to `from`.
class SsdpResponder {
public:
    SsdpResponder(const char* from, std::string location, int delayMs)
        : location_(std::move(location))
        , delayMs_(delayMs)
    {
        listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound to any local address so that multicast reaches it; the reuse options let several
        // responders share port 1900.
        local.sin_port = htons(1900);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, from, &group.imr_interface);
        ::setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
        // A second socket bound to from gives the answer that source address, so responders can
        // pose as different gateways.
        reply_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(reply_, reinterpret_cast<sockaddr*>(&source), sizeof source);
        thread_ = std::thread([this] { loop(); });
    }
    ~SsdpResponder()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        ::close(reply_);
    }
    int searches() const { return searches_.load(); }
    std::string lastSearch()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    void loop()
    {
        char buffer[2048];
        while (!stop_) {
            pollfd entry{listen_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(listen_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n <= 0 || std::string(buffer, 8) != "M-SEARCH")
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last_.assign(buffer, static_cast<size_t>(n));
            }
            // Raised after last_ is stored, so a test that sees the count go up finds a search in
            // lastSearch().
            ++searches_;
            // Sleeps on the thread that also receives, so searches queue: with a delay of 100 ms,
            // the third of three sent together is answered after about 300 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
            const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
                + location_ + "\r\n\r\n";
            ::sendto(reply_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        }
    }
    std::string location_;
    int delayMs_;
    int listen_ = -1;
    int reply_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

} // namespace directtest
