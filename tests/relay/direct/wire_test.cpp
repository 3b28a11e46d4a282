// Datagram, HOLE, PROBE and PEER formats, checked against a phone side built from the
// wire format with OpenSSL.
#include <gtest/gtest.h>

#include "phone_standin.h"
#include "relay/direct/wire.h"

#include <arpa/inet.h>

using namespace portix;
using namespace directtest;

namespace {

// Both sides derive their id and keys from this one string, so results can be compared only while
// phone and relay use the same value.
const std::string kPeerKey = "peer-key-0123456789";

// Our side's keys for the same peer key.
PeerKeys ours() { return derivePeerKeys(kPeerKey); }

// Takes the receiving path in order: the header is parsed first, because opening needs its fields
// and the copy needs its payload length. The high bits come in as an argument since the header
// does not carry them. The payload is handed out only after the datagram has opened, so a refused
// one leaves the caller's buffer untouched.
bool acceptsPhoneDatagram(const Bytes& datagram, uint16_t high, Bytes* payload = nullptr)
{
    DatagramHeader header;
    if (!parseDatagramHeader(datagram.data(), datagram.size(), header))
        return false;
    uint8_t plain[kMaxDatagramPayload];
    if (!openDatagram(ours().aeadKey, kLetterPeer, datagram.data(), header, high, plain))
        return false;
    if (payload)
        payload->assign(plain, plain + header.payloadLength());
    return true;
}

} // namespace

TEST(DirectWire, KeysMatchAnIndependentDerivation)
{
    const PhoneKeys phone(kPeerKey);
    const PeerKeys keys = ours();
    EXPECT_EQ(keys.id, phone.id);
    EXPECT_EQ(toHex(keys.macKey), toHex(phone.macKey));
    // The same AEAD key: what we seal, the phone opens.
    uint8_t datagram[kMaxDatagramSize];
    const Bytes payload = bytesOf("hello phone");
    const size_t n = sealDatagram(keys.aeadKey, kLetterSelf, kKindData, 1234, keys.id, 3, 99, payload.data(),
                                  payload.size(), 0, datagram);
    // 32 header bytes, 11 payload bytes and a 16-byte tag make 59.
    ASSERT_EQ(n, 32 + payload.size() + 16);
    Bytes opened;
    ASSERT_TRUE(phone.open(datagram, n, 0, opened));
    EXPECT_EQ(opened, payload);
    // Fixes the header layout: value at byte 8, peer id at 12, epoch at 20 and sequence at 24,
    // whose eight bytes end the header at 32.
    EXPECT_EQ(get32(datagram + 8), 1234u);
    EXPECT_EQ(get64(datagram + 12), keys.id);
    EXPECT_EQ(get32(datagram + 20), 3u);
    EXPECT_EQ(get64(datagram + 24), 99u);
}

TEST(DirectWire, DatagramChecks)
{
    const PhoneKeys phone(kPeerKey);
    const Bytes good = phone.seal(1, 0, 1, 5, Bytes(100, 7));
    // The unchanged datagram has to pass first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(acceptsPhoneDatagram(good, 0));

    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    // Bytes 6 and 7 hold the length, low byte first, counting payload plus tag: 116 for the
    // 100-byte payload. A length of 15 could not even hold the tag. The 1201 case gets an extra
    // byte so that the received size is not what gives it away. Byte 40 is the ninth payload byte,
    // after the 32-byte header. The last case is sealed with the letter our own side uses for
    // sending, so our datagrams sent back to us do not open.
    const std::vector<Case> cases = {
        {"31 bytes", [&] { return Bytes(good.begin(), good.begin() + 31); }},
        {"length 15", [&] { Bytes d = good; d[6] = 15; d[7] = 0; return d; }},
        {"length past the received size", [&] { Bytes d = good; d.pop_back(); return d; }},
        {"length 1201", [&] { Bytes d = phone.seal(1, 0, 1, 5, Bytes(1184, 1)); d[6] = 1201 & 0xFF; d[7] = 1201 >> 8; d.push_back(0); return d; }},
        {"wrong magic", [&] { Bytes d = good; d[3] = '3'; return d; }},
        {"flipped kind", [&] { Bytes d = good; d[4] ^= 3; return d; }},
        {"flipped reserved", [&] { Bytes d = good; d[5] ^= 1; return d; }},
        {"flipped value", [&] { Bytes d = good; d[8] ^= 1; return d; }},
        {"flipped epoch", [&] { Bytes d = good; d[20] ^= 1; return d; }},
        {"flipped sequence", [&] { Bytes d = good; d[24] ^= 1; return d; }},
        {"flipped payload", [&] { Bytes d = good; d[40] ^= 1; return d; }},
        {"sealed with S", [&] { return phone.seal(1, 0, 1, 5, Bytes(100, 7), 0, 'S'); }},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(acceptsPhoneDatagram(c.make(), 0)) << c.name;

    // The largest payload is accepted; one byte more is never sealed.
    EXPECT_TRUE(acceptsPhoneDatagram(phone.seal(1, 0, 1, 6, Bytes(1184, 2)), 0));
    // The spare bytes leave room for a 1185-byte payload should it be sealed after all, so a
    // broken limit shows as a failed check and not as an overrun.
    uint8_t out[kMaxDatagramSize + 64];
    const Bytes big(1185, 0);
    // A return of 0 means nothing was sealed. 1184 payload bytes plus the tag reach the length
    // limit of 1200, and 1185 would pass it.
    EXPECT_EQ(sealDatagram(ours().aeadKey, kLetterSelf, kKindData, 0, 1, 1, 1, big.data(), big.size(), 0, out), 0u);
    // Bytes after the tag are ignored.
    Bytes trailing = good;
    // The header's length says where the tag ends, at byte 148 here, so the added byte lies
    // outside what is opened.
    trailing.push_back(0x55);
    EXPECT_TRUE(acceptsPhoneDatagram(trailing, 0));
}

// Both datagrams show the same 0x10 in the header and differ in the high part given beside it. A
// receiver that assumes the wrong high part gets a failed opening instead of data at the wrong
// place, and this has to hold in both directions.
TEST(DirectWire, HighOffsetBitsJoinTheAdditionalData)
{
    const PhoneKeys phone(kPeerKey);
    const Bytes wrapped = phone.seal(1, 0x10, 1, 8, Bytes(64, 3), 1);
    EXPECT_TRUE(acceptsPhoneDatagram(wrapped, 1));
    EXPECT_FALSE(acceptsPhoneDatagram(wrapped, 0));
    const Bytes plain = phone.seal(1, 0x10, 1, 9, Bytes(64, 3), 0);
    EXPECT_TRUE(acceptsPhoneDatagram(plain, 0));
    EXPECT_FALSE(acceptsPhoneDatagram(plain, 1));
}

TEST(DirectWire, HoleTexts)
{
    const PhoneKeys phone(kPeerKey);
    const PeerKeys keys = ours();
    // Ours carries S and matches the phone's construction with S.
    const std::string text = holeText(keys.id, 4, holeMac(keys.macKey.data(), keys.id, 4, kLetterSelf));
    EXPECT_EQ(text, phone.hole(4, 'S'));

    struct Case {
        std::string text;
        bool parses;
    };
    // "HOLE " takes five characters, and the 16 hex digits of the id follow. The mac is made up:
    // parsing checks only its form, so a text that parses is not yet proven to come from the peer.
    const std::string id = phone.hole(1).substr(5, 16);
    const std::string mac(32, 'a');
    // The id needs exactly 16 hex digits and the mac 32. The epoch must fit 32 bits without a
    // sign, so 4294967296, which is 2 to the power of 32, is one too many.
    const std::vector<Case> cases = {
        {phone.hole(1), true},
        {phone.hole(7) + "\r\n", true},
        {"HOLE " + id + " 1 " + std::string(32, 'A'), true}, // upper case accepted
        {"HOLE " + id.substr(1) + " 1 " + mac, false},       // 15 digits
        {"HOLE " + id + "0 1 " + mac, false},
        {"HOLE " + id + " 1 " + mac.substr(1), false},
        {"HOLE " + id + " x " + mac, false},
        {"HOLE " + id + " -1 " + mac, false},
        {"HOLE " + id + " 4294967296 " + mac, false},
        {"HOLE " + id + " 1", false},
        {"HOLE " + id.substr(0, 15) + "g 1 " + mac, false},
    };
    for (const Case& c : cases) {
        HoleFields fields;
        EXPECT_EQ(parseHoleText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), fields), c.parses)
            << c.text;
    }
    HoleFields fields;
    const std::string seven = phone.hole(7);
    ASSERT_TRUE(parseHoleText(reinterpret_cast<const uint8_t*>(seven.data()), seven.size(), fields));
    EXPECT_EQ(fields.peerId, phone.id);
    EXPECT_EQ(fields.epoch, 7u);
}

TEST(DirectWire, ProbeTexts)
{
    struct Case {
        std::string text;
        bool probe;
    };
    // The word must end the text or be followed by a line break, carriage return or space, and
    // what comes after that does not matter. This keeps PROBEX out, and case counts.
    for (const Case& c : std::vector<Case>{{"PROBE", true}, {"PROBE\n", true}, {"PROBE\rxx", true}, {"PROBE more", true},
                                           {"PROBEX", false}, {"PROB", false}, {"probe", false}}) {
        EXPECT_EQ(isProbeText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.probe) << c.text;
    }
}

TEST(DirectWire, PeerFrames)
{
    struct Case {
        std::string text;
        bool parses;
        bool v6;
        bool lan;
        std::string inst;
    };
    // Address, port and key are required, and a bad one fails the whole frame. A bad lan option
    // only drops that option: a public address, a missing host or a port outside 1 to 65535 leaves
    // haveLan false while the frame still parses. Unknown words such as "other" are skipped, and
    // the last inst wins.
    const std::vector<Case> cases = {
        {"203.0.113.7 40000 abcdefgh\r\n", true, false, false, ""},
        {"203.0.113.7 40000 abcdefg", false, false, false, ""}, // 7-character key
        {"203.0.113.7 0 abcdefgh", false, false, false, ""},
        {"203.0.113.7 65536 abcdefgh", false, false, false, ""},
        {"203.0.113 40000 abcdefgh", false, false, false, ""},
        {"host.example 40000 abcdefgh", false, false, false, ""},
        {"203.0.113.7 x abcdefgh", false, false, false, ""},
        {"203.0.113.7 40000", false, false, false, ""},
        {"2001:db8::7 40000 abcdefgh", true, true, false, ""},
        {"[2001:db8::7] 40000 abcdefgh", true, true, false, ""},
        {"[2001:db8::7 40000 abcdefgh", false, true, false, ""},
        {"2001:db8::zz 40000 abcdefgh", false, true, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=192.168.1.5:5000 inst=phone-1", true, false, true, "phone-1"},
        {"203.0.113.7 40000 abcdefgh lan=8.8.8.8:5000", true, false, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=192.168.1.5:0", true, false, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=192.168.1.5", true, false, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=:5000", true, false, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=10.0.0.9:70000", true, false, false, ""},
        {"203.0.113.7 40000 abcdefgh lan=172.16.0.1:9 lan=8.8.8.8:9", true, false, false, ""}, // the later one rules
        {"203.0.113.7 40000 abcdefgh lan=172.31.0.1:9 other inst=a inst=b", true, false, true, "b"},
    };
    for (const Case& c : cases) {
        PeerFrame frame;
        const bool ok = parsePeerFrame(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), frame);
        EXPECT_EQ(ok, c.parses) << c.text;
        // A refused frame has no fields worth comparing, so the v6 value in the failing rows is
        // not checked.
        if (!ok || !c.parses)
            continue;
        EXPECT_EQ(frame.v6, c.v6) << c.text;
        EXPECT_EQ(frame.haveLan, c.lan) << c.text;
        EXPECT_EQ(frame.instanceId, c.inst) << c.text;
    }
    PeerFrame frame;
    const std::string text = "203.0.113.7 40000 abcdefgh\r\n";
    ASSERT_TRUE(parsePeerFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), frame));
    // The line ending must not become part of the key, or keys derived from it would differ from
    // the phone's.
    EXPECT_EQ(frame.peerKey, "abcdefgh");
    EXPECT_EQ(ntohs(frame.addr4.sin_port), 40000);
}

TEST(DirectWire, AddressHelpers)
{
    struct Case {
        const char* address;
        bool isPrivate;
    };
    // The 172 block runs from 172.16 to 172.31, so its neighbours 172.15 and 172.32 are tested
    // too. Loopback does not count as private here.
    for (const Case c : std::vector<Case>{{"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
                                          {"172.32.0.1", false}, {"172.15.0.1", false}, {"192.168.9.9", true},
                                          {"192.169.0.1", false}, {"8.8.8.8", false}, {"127.0.0.1", false}}) {
        in_addr a{};
        ::inet_pton(AF_INET, c.address, &a);
        EXPECT_EQ(isPrivateIPv4(a), c.isPrivate) << c.address;
    }
    sockaddr_in6 a6{};
    // The port argument is the one that counts, which is why 0 is refused below even with a good
    // address.
    EXPECT_TRUE(parseAddr6("[2001:db8::1]:6190", 6190, a6)); // after ']' is ignored
    EXPECT_TRUE(parseAddr6("2001:db8::1", 1, a6));
    EXPECT_FALSE(parseAddr6("2001:db8::1", 0, a6));
    EXPECT_FALSE(parseAddr6("[2001:db8::1", 6190, a6));
    EXPECT_FALSE(parseAddr6("10.0.0.1", 6190, a6));
}

TEST(DirectWire, SprayPortsAroundTheAdvertisedPort)
{
    std::vector<int> ports;
    for (int k = 0; k < 64; ++k)
        ports.push_back(sprayPort(40000, k));
    // Sorted, the ends show the reach of 32 ports either way, whatever order the tries come in.
    // 39968 to 40032 is 65 ports, and without the advertised one 64 remain, one for each try.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports.front(), 39968);
    EXPECT_EQ(ports.back(), 40032);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 40000), 0);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 39999), 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 40001), 1);
    int skipped = 0;
    // A result of 0 marks a try without a usable port, so a caller has to skip it and not send to
    // it.
    for (int k = 0; k < 64; ++k)
        skipped += sprayPort(10, k) == 0 ? 1 : 0;
    EXPECT_EQ(skipped, 23); // 10-32 .. 10-10 fall below port 1
    // The upper end is cut the same way: this try would land above 65535.
    EXPECT_EQ(sprayPort(65530, 63), 0);
}
