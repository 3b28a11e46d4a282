// Router port mapping: URL, description and SOAP handling against a gateway stand-in,
// SSDP discovery in a namespace pair, and the clean-up that spares other hosts.
#include <gtest/gtest.h>

#include "gateway_standin.h"
#include "netlab.h"
#include "relay/direct/direct_path.h"
#include "relay/direct/router.h"
#include "relay/tunnel/client_config.h"

#include <cstring>

using namespace portix;
using namespace directtest;

namespace {

const char kRelay[] = "11.33.0.9"; // reached through the gateway

// A gateway that answers every action from a table (action -> response).
std::string answerFromTable(const std::map<std::string, std::string>& table, const std::string& request)
{
    // The closing quote in the search text ends the SOAPAction value, so an action matches only by
    // its whole name. Entries are tried in the map's key order and the first hit is returned.
    for (const auto& entry : table) {
        if (request.find("#" + entry.first + "\"") != std::string::npos)
            return entry.second;
    }
    // An action left out of the table is answered with a fault rather than silence, so the caller
    // sees a rejected call and not an empty response.
    return soapFault(401, "Invalid Action");
}

// Fills in by hand the fields that soapCall and its callers need, so the SOAP tests can run on
// loopback without SSDP discovery or a description download.
UpnpGateway gatewayAt(int port)
{
    UpnpGateway g;
    g.host = "127.0.0.1";
    g.port = port;
    g.controlPath = "/ctl/IPConn";
    g.serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    return g;
}

} // namespace

TEST(RouterMapping, Urls)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    };
    for (const Case& c : std::vector<Case>{{"http://10.0.0.1:5000/rootDesc.xml", true, "10.0.0.1", 5000, "/rootDesc.xml"},
                                           {"http://router", true, "router", 80, "/"},
                                           {"http://router:8080", true, "router", 8080, "/"},
                                           {"http://", false, "", 0, ""},
                                           {"https://router/x", false, "", 0, ""},
                                           {"http://:80/x", false, "", 0, ""},
                                           {"http://router:0/x", false, "", 0, ""},
                                           {"ftp://router/", false, "", 0, ""}}) {
        std::string host, path;
        int port = 0;
        EXPECT_EQ(parseHttpUrl(c.url, host, port, path), c.ok) << c.url;
        // After a refusal only the return value is checked; callers should not count on what host,
        // port and path then hold.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
        }
    }
    // The gateway and the description URL name the same host and port here, so these checks do not
    // show which of the two supplies them for a control URL that has none.
    UpnpGateway g;
    g.host = "10.0.0.1";
    g.port = 5000;
    // An absolute control URL is kept even when it names another host. One starting with "/"
    // replaces the whole description path, and a bare name replaces only the last part, so "ctl"
    // beside /desc/root.xml becomes /desc/ctl.
    EXPECT_EQ(resolveControlUrl(g, "http://10.0.0.1:5000/desc/root.xml", "http://10.0.0.2:6000/c"), "http://10.0.0.2:6000/c");
    EXPECT_EQ(resolveControlUrl(g, "http://10.0.0.1:5000/desc/root.xml", "/ctl/IPConn"), "http://10.0.0.1:5000/ctl/IPConn");
    EXPECT_EQ(resolveControlUrl(g, "http://10.0.0.1:5000/desc/root.xml", "ctl"), "http://10.0.0.1:5000/desc/ctl");
}

TEST(RouterMapping, Descriptions)
{
    struct Case {
        std::string text;
        bool ok;
        std::string serviceType;
        std::string control;
        std::string error;
    };
    // The IP connection service wins even when the PPP one is listed first, and blanks and line
    // ends around a control URL are trimmed. WANIPConnection:2 does not match. A service without a
    // control URL must fail rather than borrow "/l3" from the service after it, and text cut off
    // inside the controlURL tag must end in an error too.
    const std::vector<Case> cases = {
        {description(service("WANPPPConnection:1", "/ppp") + service("WANIPConnection:1", "/ip")), true,
         "urn:schemas-upnp-org:service:WANIPConnection:1", "/ip", ""},
        {description(service("WANPPPConnection:1", "/ppp")), true, "urn:schemas-upnp-org:service:WANPPPConnection:1",
         "/ppp", ""},
        {description(service("WANIPConnection:1", "  /ctl/IPConn  \r\n")), true,
         "urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn", ""},
        {description(service("WANIPConnection:2", "/ip")), false, "", "", "router has no wan connection"},
        {description("<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></service>"
                     + service("Layer3Forwarding:1", "/l3")),
         false, "", "", "router has no control url"},
        {"<serviceType>WANIPConnection:1</serviceType><controlURL", false, "", "", "router has no control url"},
    };
    for (const Case& c : cases) {
        UpnpGateway g;
        std::string control, error;
        EXPECT_EQ(readDescription(c.text, g, control, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(g.serviceType, c.serviceType);
            EXPECT_EQ(control, c.control);
        } else {
            // Each refusal has its own text, which separates a missing connection service from a
            // service found without a usable control URL.
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(RouterMapping, TextHelpers)
{
    std::string value;
    // The name is given in lower case with its colon and matches a header in any letter case.
    // Spaces and tabs before the value are dropped, and the value stops at the line end.
    EXPECT_TRUE(headerValue("HTTP/1.1 200 OK\r\nLocation: \t http://x/d.xml\r\n\r\n", "location:", value));
    EXPECT_EQ(value, "http://x/d.xml");
    // Neither a blank after the colon nor the empty line that closes the headers is required.
    EXPECT_TRUE(headerValue("HTTP/1.1 200 OK\r\nLOCATION:http://y/\r\n", "location:", value));
    EXPECT_EQ(value, "http://y/");
    EXPECT_FALSE(headerValue("HTTP/1.1 200 OK\r\nST: x\r\n", "location:", value));
    // The outer element is never closed, so this is a plain search for a tag pair and not a check
    // of well-formed XML. An opening tag with an attribute or a missing closing tag both give an
    // empty string.
    EXPECT_EQ(xmlValue("<a><NewExternalIPAddress>11.22.0.1</NewExternalIPAddress>", "NewExternalIPAddress"), "11.22.0.1");
    EXPECT_EQ(xmlValue("<NewExternalIPAddress x=\"1\">1</NewExternalIPAddress>", "NewExternalIPAddress"), "");
    EXPECT_EQ(xmlValue("<NewProtocol>UDP", "NewProtocol"), "");
    PortMappingState state;
    state.lanAddress = "10.0.0.5";
    // An unknown external address is printed as "?", so the text keeps the same fields before and
    // after the router has reported one.
    EXPECT_EQ(describeMapping(4000, state), "udp 4000 wan=? lan=10.0.0.5");
    state.externalAddress = "11.22.0.1";
    EXPECT_EQ(describeMapping(4000, state), "udp 4000 wan=11.22.0.1 lan=10.0.0.5");
    // Pins the length of the search request, so an edit that adds or drops a character, such as
    // half of a line end, is noticed here.
    EXPECT_EQ(std::strlen(kMSearch), 137u);
}

TEST(RouterMapping, SoapRequestsAndAnswers)
{
    // The last entry is sent through httpOk but carries a Fault element, so soapCall has to look
    // into the body and not only at the status. The deletion fault has an empty description, which
    // forces the fallback error text.
    std::map<std::string, std::string> table = {
        {"GetExternalIPAddress", httpOk(soapBody("<NewExternalIPAddress>11.22.0.1</NewExternalIPAddress>"))},
        {"AddPortMapping", soapFault(718, "ConflictInMappingEntry")},
        {"DeletePortMapping", soapFault(714, "")},
        {"GetSpecificPortMappingEntry", httpOk(soapBody("<s:Fault>odd</s:Fault>"))},
    };
    // Port 0 lets the system pick a free port, which is read back through port(). The handler
    // holds the table by reference, so the table is declared first and outlives the server.
    GatewayHttp gateway("127.0.0.1", 0, [&](const std::string& r) { return answerFromTable(table, r); });
    const UpnpGateway g = gatewayAt(gateway.port());
    std::string response, error;
    EXPECT_TRUE(soapCall(g, "GetExternalIPAddress", "", response, error));
    EXPECT_EQ(xmlValue(response, "NewExternalIPAddress"), "11.22.0.1");
    const std::string request = gateway.requests().back();
    // Compares the header block byte for byte, including the empty line. The body length is the
    // total size less the header end and its four separator bytes: with the separator at 250 in a
    // request of 600 bytes, Content-Length must be 346.
    EXPECT_EQ(request.substr(0, request.find("\r\n\r\n") + 4),
              "POST /ctl/IPConn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port())
                  + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
                    "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\nContent-Length: "
                  + std::to_string(request.size() - request.find("\r\n\r\n") - 4) + "\r\nConnection: close\r\n\r\n");
    // Empty arguments still produce an opening and a closing action element, with nothing between
    // them.
    EXPECT_NE(request.find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                           "</u:GetExternalIPAddress></s:Body></s:Envelope>"),
              std::string::npos);

    struct Case {
        std::string action;
        std::string error;
    };
    // The fault's own description becomes the error when there is one; otherwise the text is
    // "router rejected" and the action name.
    for (const Case& c : std::vector<Case>{{"AddPortMapping", "ConflictInMappingEntry"},
                                           {"DeletePortMapping", "router rejected DeletePortMapping"},
                                           {"GetSpecificPortMappingEntry", "router rejected GetSpecificPortMappingEntry"}}) {
        // The same response and error strings serve every call, so each failure has to replace the
        // text left by the one before.
        EXPECT_FALSE(soapCall(g, c.action, "", response, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(addPortMapping(g, 4000, "10.0.0.5", error));
    EXPECT_EQ(error, "ConflictInMappingEntry");
    // The arguments are matched as one unbroken run, so their order counts as well as their
    // values. The single port 4000 given to addPortMapping must appear as both the external and
    // the internal port.
    EXPECT_NE(gateway.requests().back().find(
                  "<NewRemoteHost></NewRemoteHost><NewExternalPort>4000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                  "<NewInternalPort>4000</NewInternalPort><NewInternalClient>10.0.0.5</NewInternalClient><NewEnabled>1"
                  "</NewEnabled><NewPortMappingDescription>LUMO portix</NewPortMappingDescription><NewLeaseDuration>0"
                  "</NewLeaseDuration>"),
              std::string::npos);

    // A gateway that closes without a word, and one that cannot be reached.
    GatewayHttp mute("127.0.0.1", 0, [](const std::string&) { return std::string(); });
    // Here the connection succeeds and only the answer is missing, which must be told apart from a
    // router that cannot be reached.
    EXPECT_FALSE(soapCall(gatewayAt(mute.port()), "GetExternalIPAddress", "", response, error));
    EXPECT_EQ(error, "empty response");
    UdpSocket holder; // a port number nobody listens on with TCP
    // TCP and UDP port numbers are separate, so the UDP socket holding this number does not accept
    // the connection.
    EXPECT_FALSE(soapCall(gatewayAt(holder.port()), "GetExternalIPAddress", "", response, error));
    EXPECT_EQ(error, "cannot reach router");
}

TEST(RouterMapping, CleanUpSparesOtherHostsAndOtherDescriptions)
{
    // Only 4000 and 4004 match in protocol, client address and description together. 4001 differs
    // by client, 4002 by protocol and 4003 by description. The last match stands behind the three
    // mismatches, so the walk must not stop at the first foreign entry.
    const std::vector<std::string> entries = {
        "<NewExternalPort>4000</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalClient>10.0.0.5"
        "</NewInternalClient><NewPortMappingDescription>LUMO portix</NewPortMappingDescription>",
        "<NewExternalPort>4001</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalClient>10.0.0.6"
        "</NewInternalClient><NewPortMappingDescription>LUMO portix</NewPortMappingDescription>",
        "<NewExternalPort>4002</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalClient>10.0.0.5"
        "</NewInternalClient><NewPortMappingDescription>LUMO portix</NewPortMappingDescription>",
        "<NewExternalPort>4003</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalClient>10.0.0.5"
        "</NewInternalClient><NewPortMappingDescription>game</NewPortMappingDescription>",
        "<NewExternalPort>4004</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalClient>10.0.0.5"
        "</NewInternalClient><NewPortMappingDescription>LUMO portix</NewPortMappingDescription>",
    };
    std::vector<std::string> deleted;
    std::mutex mutex;
    GatewayHttp gateway("127.0.0.1", 0, [&](const std::string& r) {
        if (r.find("#GetGenericPortMappingEntry\"") != std::string::npos) {
            // Indexes count from 0, so index 5 is past the five entries and brings the fault that
            // ends the walk. Deleted entries stay in the list, so an index keeps naming the same
            // entry throughout the test.
            const size_t index = std::stoul(xmlValue(r, "NewPortMappingIndex"));
            return index < entries.size() ? httpOk(soapBody(entries[index])) : soapFault(713, "SpecifiedArrayIndexInvalid");
        }
        if (r.find("#DeletePortMapping\"") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            deleted.push_back(xmlValue(r, "NewExternalPort"));
        }
        return httpOk(soapBody(""));
    });
    removeTaggedMappings(gatewayAt(gateway.port()), "10.0.0.5");
    // Checks order and count too: a mapping deleted twice would fail this just as a spared one
    // would.
    EXPECT_EQ(deleted, (std::vector<std::string>{"4000", "4004"}));
}

TEST(RouterMapping, StatusBeforeAnyMapping)
{
    EXPECT_EQ(routerStatusText(), " router=none");
    PortMappingState state;
    std::string error;
    // Port 0 is reported as a bad port, not as an address or discovery failure.
    EXPECT_FALSE(upnpMapPort(0, kRelay, true, state, error));
    EXPECT_EQ(error, "bad port");
    // A host name in place of a numeric address yields no LAN address, and neither does a loopback
    // target, since a router could not forward to 127.0.0.1. Both fail without any gateway being
    // set up.
    EXPECT_FALSE(upnpMapPort(4000, "relay.example", true, state, error));
    EXPECT_EQ(error, "no lan address");
    EXPECT_FALSE(upnpMapPort(4000, "127.0.0.1", true, state, error));
    EXPECT_EQ(error, "no lan address");
}

// Discovery and one whole mapping attempt against a gateway stand-in on its own link.
TEST(RouterMapping, DiscoveryPrefersTheGatewayAndMapsThePort)
{
    GatewayPair pair;
    ASSERT_TRUE(pair.ok()) << "network namespaces are needed";
    RouterTimings timings;
    // Leaves room for the real gateway, whose responder is given a delay of 100. With too short a
    // wait only the decoy would be heard, and the preference for the next hop would go untested.
    timings.ssdpReceiveMs = 300;
    detail::setRouterTimingsForTests(timings);

    // The two faults say that port 4000 has no mapping yet and that the mapping list is empty, so
    // the attempt goes on to AddPortMapping. The handlers read this table by reference, which lets
    // a later step change an answer while the servers run.
    std::map<std::string, std::string> table = {
        {"GetExternalIPAddress", httpOk(soapBody("<NewExternalIPAddress>11.22.0.1</NewExternalIPAddress>"))},
        {"GetSpecificPortMappingEntry", soapFault(714, "NoSuchEntryInArray")},
        {"GetGenericPortMappingEntry", soapFault(713, "SpecifiedArrayIndexInvalid")},
        {"AddPortMapping", httpOk(soapBody("<u:AddPortMappingResponse/>"))},
    };
    std::string gatewayDescription = description(service("WANIPConnection:1", "/ctl/IPConn"));
    // Declared outside the inner block so the servers survive the switch to the host namespace. A
    // socket stays in the namespace where it was created, so they still answer on the gateway
    // side.
    std::unique_ptr<GatewayHttp> gatewayHttp, decoyHttp;
    std::unique_ptr<SsdpResponder> gatewaySsdp, decoySsdp;
    {
        NetnsScope gw(pair.gateway());
        ASSERT_TRUE(gw.ok());
        gatewayHttp = std::make_unique<GatewayHttp>("10.77.9.1", 5000, [&](const std::string& r) {
            // A GET fetches the description and everything else is treated as a SOAP action. An
            // empty description makes the handler return nothing, which stands for a failed
            // download.
            if (r.compare(0, 4, "GET ") == 0)
                return gatewayDescription.empty() ? std::string() : httpOk(gatewayDescription);
            return answerFromTable(table, r);
        });
        decoyHttp = std::make_unique<GatewayHttp>("10.77.9.5", 5000, [&](const std::string& r) {
            // The decoy offers a different service type and a relative control URL, so the results
            // of the fallback at the end cannot be mistaken for the gateway's.
            if (r.compare(0, 4, "GET ") == 0)
                return httpOk(description(service("WANPPPConnection:1", "ctl")));
            return answerFromTable(table, r);
        });
        // The decoy answers first; the gateway (the route's next hop) answers later and wins.
        decoySsdp = std::make_unique<SsdpResponder>("10.77.9.5", "http://10.77.9.5:5000/desc/root.xml", 0);
        gatewaySsdp = std::make_unique<SsdpResponder>("10.77.9.1", "http://10.77.9.1:5000/rootDesc.xml", 100);
    }
    NetnsScope host(pair.host());
    ASSERT_TRUE(host.ok());
    // The next hop towards the relay identifies the preferred device, while the local address on
    // that route is the client the mapping must point to.
    EXPECT_EQ(gatewayToward(kRelay), "10.77.9.1");
    EXPECT_EQ(lanAddressToward(kRelay), "10.77.9.2");

    UpnpGateway g;
    std::string location, error;
    ASSERT_TRUE(upnpDiscover(kRelay, g, location, error)) << error;
    EXPECT_EQ(location, "http://10.77.9.1:5000/rootDesc.xml");
    EXPECT_EQ(g.host, "10.77.9.1");
    EXPECT_EQ(g.controlPath, "/ctl/IPConn");
    EXPECT_EQ(gatewaySsdp->lastSearch(), kMSearch);

    PortMappingState state;
    ASSERT_TRUE(upnpMapPort(4000, kRelay, true, state, error)) << error;
    EXPECT_EQ(state.externalAddress, "11.22.0.1");
    EXPECT_EQ(state.lanAddress, "10.77.9.2");
    EXPECT_FALSE(state.alreadyMapped);
    const std::vector<std::string> actions = gatewayHttp->actions();
    // The add request must be the last one the gateway saw, so the external address and any
    // existing mapping are asked for before it.
    EXPECT_EQ(actions.back(), "AddPortMapping");

    // The check mode reports an existing mapping to this host and port.
    table["GetSpecificPortMappingEntry"] =
        httpOk(soapBody("<NewInternalPort>4000</NewInternalPort><NewInternalClient>10.77.9.2</NewInternalClient>"));
    ASSERT_TRUE(upnpMapPort(4000, kRelay, false, state, error)) << error;
    EXPECT_TRUE(state.alreadyMapped);

    // When the gateway's description cannot be fetched, the other device is tried.
    gatewayDescription.clear();
    // The gateway still answers the search, but its download now fails, so discovery moves on to
    // the next device. Its "ctl" is resolved against /desc/root.xml and becomes /desc/ctl.
    ASSERT_TRUE(upnpDiscover(kRelay, g, location, error)) << error;
    EXPECT_EQ(location, "http://10.77.9.5:5000/desc/root.xml");
    EXPECT_EQ(g.serviceType, "urn:schemas-upnp-org:service:WANPPPConnection:1");
    EXPECT_EQ(g.controlPath, "/desc/ctl");
    // The timings are set outside the test's own objects, so the defaults are put back for the
    // tests that follow.
    detail::setRouterTimingsForTests(RouterTimings());
}

TEST(RouterMapping, NoRouterAnswers)
{
    GatewayPair pair;
    ASSERT_TRUE(pair.ok()) << "network namespaces are needed";
    RouterTimings timings;
    timings.ssdpReceiveMs = 100;
    detail::setRouterTimingsForTests(timings);
    // No responder is started in the gateway namespace, so the search gets no reply and ends when
    // the receive time is over.
    NetnsScope host(pair.host());
    UpnpGateway g;
    std::string location, error;
    EXPECT_FALSE(upnpDiscover(kRelay, g, location, error));
    EXPECT_EQ(error, "no router answered");
    PortMappingState state;
    // The mapping call passes the discovery error on unchanged.
    EXPECT_FALSE(upnpMapPort(4000, kRelay, true, state, error));
    EXPECT_EQ(error, "no router answered");
    detail::setRouterTimingsForTests(RouterTimings());
}

// Misses towards other addresses move the punch socket, but only once the last check
// is old enough; the router thread runs in the host namespace with no router there.
TEST(RouterMapping, RepeatedMissesMoveThePunchSocket)
{
    GatewayPair pair;
    ASSERT_TRUE(pair.ok()) << "network namespaces are needed";
    LogFile log;
    RouterTimings timings;
    timings.ssdpReceiveMs = 50;
    timings.retryMs = 50;
    // The age the last router check must reach before a miss may move the socket. The early misses
    // and the 300 ms pause stay well below it; the later sleep brings the total to at least 3300
    // ms.
    timings.moveAfterCheckMs = 3000;
    detail::setRouterTimingsForTests(timings);
    NetnsScope host(pair.host());
    PortixClientCfg cfg;
    cfg.server = kRelay;
    cfg.authSn = "MOVESERIAL";
    applyClientConfig(cfg);
    installDirectPath();
    // A new thread inherits the network namespace of the thread that creates it, so the path is
    // started only after entering the host namespace.
    ASSERT_TRUE(directPath().start(nullptr, nullptr));
    const int before = directPath().localUdpPort();
    ASSERT_GT(before, 0);
    directPath().startRouterIfIdle();
    // Waits until the router check has failed, so the misses below are measured against a finished
    // check.
    ASSERT_TRUE(log.wait("ERROR [p2p] router forward failed: no router answered", 5000));

    // Three misses soon after the check: nothing moves.
    for (int i = 0; i < 3; ++i)
        onHoleResult(false, "203.0.113.5", "203.0.113.5:4000");
    // Gives a wrongly triggered move time to show in the port number before it is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(directPath().localUdpPort(), before);
    // Misses towards the router's own WAN address would not count; this one does.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    onHoleResult(false, "203.0.113.5", "203.0.113.5:4000");
    EXPECT_TRUE(log.wait("INFO  [p2p] holes still missing after router refresh (miss 203.0.113.5:4000), moving punch "
                         "socket",
                         3000));
    // The port reads 0 once the path is stopped, as checked below, so a value above 0 is required
    // as well; otherwise a closed socket would pass for a moved one.
    EXPECT_TRUE(waitUntil([&] { return directPath().localUdpPort() > 0 && directPath().localUdpPort() != before; }, 3000));
    EXPECT_TRUE(log.wait("INFO  [p2p] punching " + std::string(kRelay) + ":6190", 1000, 2));
    directPath().stop();
    EXPECT_EQ(directPath().localUdpPort(), 0);
    detail::setRouterTimingsForTests(RouterTimings());
    setDirectPathHooks(nullptr);
}

TEST(RouterMapping, DiscoveryFailuresNameTheirCause)
{
    GatewayPair pair;
    ASSERT_TRUE(pair.ok()) << "network namespaces are needed";
    RouterTimings timings;
    timings.ssdpReceiveMs = 200;
    detail::setRouterTimingsForTests(timings);
    struct Case {
        std::string location;
        std::string description; // empty: the gateway closes without an answer
        std::string error;
    };
    const std::vector<Case> cases = {
        {"https://10.77.9.1:5000/rootDesc.xml", "", "bad location"},
        {"http://10.77.9.1:5001/rootDesc.xml", "", "cannot reach router"},
        {"http://10.77.9.1:5000/rootDesc.xml", "", "empty response"},
        {"http://10.77.9.1:5000/rootDesc.xml", description(service("WANIPConnection:1", "http://:5000/ctl")),
         "bad control url"},
        {"http://10.77.9.1:5000/rootDesc.xml", description(service("WANCommonInterfaceConfig:1", "/c")),
         "router has no wan connection"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<GatewayHttp> http;
        std::unique_ptr<SsdpResponder> ssdp;
        {
            NetnsScope gw(pair.gateway());
            http = std::make_unique<GatewayHttp>("10.77.9.1", 5000, [&](const std::string&) {
                return c.description.empty() ? std::string() : httpOk(c.description);
            });
            ssdp = std::make_unique<SsdpResponder>("10.77.9.1", c.location, 0);
        }
        NetnsScope host(pair.host());
        UpnpGateway g;
        std::string location, error;
        // With a single responder there is no other device to fall back on, so the error of this
        // one must reach the caller.
        EXPECT_FALSE(upnpDiscover(kRelay, g, location, error)) << c.location;
        EXPECT_EQ(error, c.error) << c.location;
    }
    detail::setRouterTimingsForTests(RouterTimings());
}
