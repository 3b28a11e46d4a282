#pragma once
#include <QNetworkInterface>
#include <QStringList>

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces that are up, running
// and not loopback, sorted. Addresses of physical adapters win; the virtual adapters' addresses
// count only when no physical adapter has one.
QStringList lanIpv4Candidates();

// "127.0.0.1" first, then the LAN candidates: what a self-signed certificate must name.
QStringList requiredSanIps();

// Virtual by type, or by its name (system name and human-readable name) holding one of the
// words hypervisors, containers, tunnels and VPNs use, or starting with a Linux virtual prefix.
bool isVirtualAdapterName(const QNetworkInterface& adapter);
bool isVirtualAdapterName(const QString& systemName, const QString& humanName);
