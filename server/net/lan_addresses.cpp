/*
 * Walks the machine's network interfaces and sorts their private IPv4 addresses into two lists,
 * physical and virtual, by adapter type and name. One list is then chosen and sorted, and
 * requiredSanIps puts the loopback address in front of it. Nothing is cached, so each call sees
 * the interfaces as they are at that moment.
 */
#include "server/net/lan_addresses.h"

#include <QHostAddress>

#include <algorithm>
#include <iterator>

namespace {

const char* const kVirtualWords[] = {"vethernet", "hyper-v",     "vmware",    "virtualbox", "vbox",
                                     "docker",    "wsl",         "bluetooth", "tap-windows", "tap adapter",
                                     "wireguard", "nordlynx",    "isatap",    "teredo",     "pseudo-interface"};
// Linux names of bridges, container links, hypervisor networks and tunnels.
const char* const kVirtualPrefixes[] = {"veth", "virbr", "br-", "docker", "vmnet", "vboxnet", "wg", "tun", "tap"};

bool isPrivateIpv4(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 ip = address.toIPv4Address();
    return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
}

void addOnce(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list << value;
}

QStringList sortedChoice(const QStringList& physical, const QStringList& virtualOnes)
{
    QStringList result = physical.isEmpty() ? virtualOnes : physical;
    result.sort(Qt::CaseSensitive);
    return result;
}

} // namespace

bool isVirtualAdapterName(const QString& systemName, const QString& humanName)
{
    const QString text = (systemName + QLatin1Char(' ') + humanName).toLower();
    if (std::any_of(std::begin(kVirtualWords), std::end(kVirtualWords),
                    [&](const char* word) { return text.contains(QLatin1String(word)); }))
        return true;
    // The short prefixes count only at the start of the system name: "br-lan" matches, "eth-br-0"
    // does not. The words above may stand anywhere in either name.
    const QString name = systemName.toLower();
    return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                       [&](const char* prefix) { return name.startsWith(QLatin1String(prefix)); });
}

bool isVirtualAdapterName(const QNetworkInterface& adapter)
{
    // Another type does not settle it: the names are still tested, which catches virtual adapters
    // that report themselves as Ethernet.
    if (adapter.type() == QNetworkInterface::Loopback || adapter.type() == QNetworkInterface::Virtual)
        return true;
    return isVirtualAdapterName(adapter.name(), adapter.humanReadableName());
}

QStringList lanIpv4Candidates()
{
    QStringList physical;
    QStringList virtualOnes;
    for (const QNetworkInterface& adapter : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = adapter.flags();
        if (!adapter.isValid() || !flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        const bool isVirtual = isVirtualAdapterName(adapter);
        for (const QNetworkAddressEntry& entry : adapter.addressEntries()) {
            if (isPrivateIpv4(entry.ip()))
                addOnce(isVirtual ? virtualOnes : physical, entry.ip().toString());
        }
    }
    return sortedChoice(physical, virtualOnes);
}

QStringList requiredSanIps()
{
    QStringList required{QStringLiteral("127.0.0.1")};
    for (const QString& address : lanIpv4Candidates())
        addOnce(required, address);
    return required;
}
