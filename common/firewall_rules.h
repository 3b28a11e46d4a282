#pragma once
#include "platform/firewall.h"

#include <QList>
#include <QString>

// Keeps the Windows firewall open for the system's own listeners: one enabled inbound TCP
// allow rule per port, named "<group> TCP <port>". Only rules of that exact name are looked at.
// True when every port has a matching rule or got a new one; `error` is written on failure.
bool ensureFirewallRules(const QList<quint16>& ports, const QString& group, QString* error = nullptr);

// Switches on the two rule groups SMB browsing needs (network discovery, file and printer
// sharing), for every profile. Both are tried; true when both were resolved and enabled.
bool enableDiscoveryRuleGroups(QString* error = nullptr);

// One log line per firewall profile: enabled, disabled, or the failed query.
void logFirewallProfiles(const platform::FirewallPolicy& policy);

// The rule is enabled, inbound, TCP and allow, and its local ports are empty, "*", or name
// the port alone or within a range.
bool firewallRuleMatchesPort(const platform::FirewallRule& rule, quint16 port);
