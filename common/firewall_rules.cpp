/*
 * Gives each listed TCP port an enabled inbound allow rule in the system firewall, and switches on
 * two built-in rule groups for discovery. Both jobs initialise COM on the calling thread, open the
 * firewall policy and then work item by item. Without COM or the policy they stop at once, while a
 * failure on one port or group is logged and the others still get their turn, with false returned
 * at the end. Rules are found again by their name, built from the group and the port, so a later
 * run with the same group recognises what an earlier one added.
 */
#include "common/firewall_rules.h"

#include "common/logger.h"

#include <QStringList>

using platform::FirewallPolicy;
using platform::FirewallRule;
using platform::FirewallRules;
using platform::HResult;

namespace {
const char kRuleDescription[] = "Allow inbound TCP for KOVA Server";
// References to string resources rather than names: the groups' display names depend on the system
// language, so they are looked up at run time.
const char* const kDiscoveryGroups[] = {"@FirewallAPI.dll,-32752", "@FirewallAPI.dll,-28502"};

struct Profile {
    long mask;
    const char* name;
};
const Profile kProfiles[] = {{platform::kFirewallProfileDomain, "Domain"},
                             {platform::kFirewallProfilePrivate, "Private"},
                             {platform::kFirewallProfilePublic, "Public"}};

// Pads with zeros to eight digits, so 5 becomes "00000005".
QString hex(HResult result) { return QStringLiteral("%1").arg(result, 8, 16, QLatin1Char('0')); }

QString joinPorts(const QList<quint16>& ports)
{
    QStringList texts;
    for (const quint16 port : ports)
        texts << QString::number(port);
    return texts.join(QLatin1Char(','));
}

// COM for the calling thread, released on leaving only when this call initialised it.
class ComScope {
public:
    ComScope() : result_(platform::comInitialize()) {}
    ~ComScope()
    {
        // COM counts initialisations per thread, so each successful one needs its own
        // uninitialise. After a changed-mode result nothing was counted, and a call here would
        // take away the initialisation of somebody else.
        if (owned())
            platform::comUninitialize();
    }
    // A copy would uninitialise a second time for one initialisation.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    // Already initialised in another mode on this thread is as good.
    bool usable() const { return owned() || result_ == platform::kRpcEChangedMode; }
    HResult result() const { return result_; }

private:
    // kSFalse means that COM was already initialised on this thread in the same mode; it still
    // counts as a success that must be balanced.
    bool owned() const { return result_ == platform::kSOk || result_ == platform::kSFalse; }
    HResult result_;
};

// Always returns false, so that a caller can log, fill in the optional `error` and leave in one
// statement.
bool fail(const QString& text, QString* error)
{
    logWarn(text);
    if (error)
        *error = text;
    return false;
}

// Takes the bounds in either order: for port 8005 both "8000-8010" and "8010-8000" give 8000 <=
// 8005 <= 8010. Text without exactly two numeric parts matches no port.
bool portInRange(const QString& part, quint16 port)
{
    const QStringList bounds = part.split(QLatin1Char('-'));
    if (bounds.size() != 2)
        return false;
    bool firstOk = false;
    bool secondOk = false;
    // Bounds compare as 16-bit values, as the firewall keeps them.
    const quint16 first = quint16(bounds[0].trimmed().toUInt(&firstOk));
    const quint16 second = quint16(bounds[1].trimmed().toUInt(&secondOk));
    if (!firstOk || !secondOk)
        return false;
    return qMin(first, second) <= port && qMax(first, second) >= port;
}

FirewallRule ruleForPort(const QString& name, quint16 port)
{
    FirewallRule rule;
    rule.name = name.toStdString();
    rule.description = kRuleDescription;
    rule.protocol = platform::kFirewallProtocolTcp;
    rule.localPorts = std::to_string(port);
    rule.direction = "in";
    rule.action = "allow";
    rule.enabled = true;
    // Set for all profiles, so the port stays reachable when the network changes, say, from
    // private to public.
    rule.profiles = platform::kFirewallProfilesAll;
    return rule;
}
} // namespace

// Decides whether an existing rule can stay as it is. With the ports "80, 8000-8010" and port
// 8005, "80" is neither equal nor a range, then "8000-8010" is trimmed and matches as a range.
bool firewallRuleMatchesPort(const FirewallRule& rule, quint16 port)
{
    if (!rule.enabled || rule.protocol != platform::kFirewallProtocolTcp || rule.direction != "in"
        || rule.action != "allow")
        return false;
    const QString ports = QString::fromStdString(rule.localPorts).trimmed();
    // A rule that names no ports, or "*", covers every port.
    if (ports.isEmpty() || ports == QLatin1String("*"))
        return true;
    const QString wanted = QString::number(port);
    for (const QString& raw : ports.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        if (part == wanted)
            return true;
        if (part.contains(QLatin1Char('-')) && portInRange(part, port))
            return true;
    }
    return false;
}

// For the log only: a profile that cannot be queried is skipped and has no effect on the result of
// the caller.
void logFirewallProfiles(const FirewallPolicy& policy)
{
    for (const Profile& profile : kProfiles) {
        bool enabled = false;
        const HResult result = policy.profileEnabled(profile.mask, &enabled);
        if (platform::failedHResult(result)) {
            logWarn(QStringLiteral("Firewall profile %1: query failed hr=0x%2").arg(QLatin1String(profile.name), hex(result)));
            continue;
        }
        logInfo(QStringLiteral("Firewall profile %1: %2")
                    .arg(QLatin1String(profile.name), enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
    }
}

// An empty list succeeds before COM is touched. When setup fails, `error` gets the full text with
// the result code; when single ports fail, it gets only a fixed identifier and the details are in
// the log.
bool ensureFirewallRules(const QList<quint16>& ports, const QString& group, QString* error)
{
    if (ports.isEmpty()) {
        logInfo(QStringLiteral("Firewall check: no listen ports to verify"));
        return true;
    }
    logInfo(QStringLiteral("Firewall check: start (inbound TCP allow for ports %1)").arg(joinPorts(ports)));

    // Declared before `policy` and `rules`, so it is destroyed after them: COM objects must be
    // released while COM is still initialised.
    ComScope com;
    if (!com.usable())
        return fail(QStringLiteral("Firewall check: CoInitializeEx failed hr=0x%1").arg(hex(com.result())), error);
    std::unique_ptr<FirewallPolicy> policy;
    HResult result = FirewallPolicy::create(&policy);
    if (platform::failedHResult(result) || !policy)
        return fail(QStringLiteral("Firewall check: NetFwPolicy2 create failed hr=0x%1").arg(hex(result)), error);
    logFirewallProfiles(*policy);
    std::unique_ptr<FirewallRules> rules;
    result = policy->rules(&rules);
    if (platform::failedHResult(result) || !rules)
        return fail(QStringLiteral("Firewall check: get_Rules failed hr=0x%1").arg(hex(result)), error);

    // A replaced rule counts twice: one stale rule removed and added again gives created=1
    // updated=1.
    int alreadyOk = 0;
    int created = 0;
    int updated = 0;
    int failed = 0;
    for (const quint16 port : ports) {
        const QString name = QStringLiteral("%1 TCP %2").arg(group).arg(port);
        logInfo(QStringLiteral("Firewall check: port %1 rule \"%2\"").arg(port).arg(name));
        FirewallRule existing;
        // Any failed lookup is taken as "no such rule" and leads to a new one being added.
        const bool found = !platform::failedHResult(rules->item(name.toStdString(), &existing));
        if (found && firewallRuleMatchesPort(existing, port)) {
            logInfo(QStringLiteral("Firewall check: port %1 already allowed (rule present & enabled)").arg(port));
            ++alreadyOk;
            continue;
        }
        if (found) {
            logInfo(QStringLiteral("Firewall check: port %1 existing rule stale/disabled — recreating").arg(port));
            // The old rule goes first, so that the new one under the same name takes its place.
            // "Not found" counts as removed, since the rule is gone either way. Any other failure
            // is only logged, and the new rule is still added.
            const HResult removed = rules->remove(name.toStdString());
            if (!platform::failedHResult(removed) || removed == platform::kHResultFileNotFound)
                ++updated;
            else
                logWarn(QStringLiteral("Firewall check: remove stale rule for port %1 hr=0x%2").arg(port).arg(hex(removed)));
        } else {
            logInfo(QStringLiteral("Firewall check: port %1 no LUMO allow rule — creating").arg(port));
        }
        FirewallRule rule;
        result = platform::createFirewallRule(name.toStdString(), &rule);
        if (platform::failedHResult(result)) {
            logWarn(QStringLiteral("Firewall check: create NetFwRule failed for port %1 hr=0x%2").arg(port).arg(hex(result)));
            ++failed;
            continue;
        }
        rule = ruleForPort(name, port);
        result = rules->add(rule);
        if (platform::failedHResult(result)) {
            logWarn(QStringLiteral("Firewall check: add allow rule failed for port %1 hr=0x%2").arg(port).arg(hex(result)));
            ++failed;
            continue;
        }
        ++created;
        logInfo(QStringLiteral("Firewall check: port %1 allow rule added successfully").arg(port));
    }
    logInfo(QStringLiteral("Firewall check: done — alreadyOk=%1 created=%2 updated=%3 failed=%4 ports=[%5]")
                .arg(alreadyOk)
                .arg(created)
                .arg(updated)
                .arg(failed)
                .arg(joinPorts(ports)));
    // Only ports that ended without a new rule count here; a stale rule that could not be removed
    // does not make the result false by itself.
    if (failed > 0) {
        if (error)
            *error = QStringLiteral("one_or_more_firewall_rules_failed");
        logWarn(QStringLiteral("Firewall check: completed with failures"));
        return false;
    }
    return true;
}

// Setup failures go only into `error`, without a log line, so a caller that passes no `error` sees
// just the false.
bool enableDiscoveryRuleGroups(QString* error)
{
    ComScope com;
    if (!com.usable()) {
        if (error)
            *error = QStringLiteral("Firewall discovery: CoInitializeEx failed");
        return false;
    }
    std::unique_ptr<FirewallPolicy> policy;
    const HResult created = FirewallPolicy::create(&policy);
    if (platform::failedHResult(created) || !policy) {
        if (error)
            *error = QStringLiteral("Firewall discovery: NetFwPolicy2 create failed");
        return false;
    }
    bool failed = false;
    for (const char* source : kDiscoveryGroups) {
        std::string name;
        const HResult resolved = platform::loadIndirectString(source, &name);
        // An empty name counts as a failure too, since there would be no group to enable.
        if (platform::failedHResult(resolved) || name.empty()) {
            logWarn(QStringLiteral("Firewall discovery: cannot resolve %1").arg(QLatin1String(source)));
            failed = true;
            continue;
        }
        const QString groupName = QString::fromStdString(name);
        // Uses the resolved name, not the resource reference, and enables the group for all
        // profiles.
        const HResult enabled = policy->enableRuleGroup(platform::kFirewallProfilesAll, name, true);
        if (platform::failedHResult(enabled)) {
            logWarn(QStringLiteral("Firewall discovery: enable \"%1\" failed hr=0x%2").arg(groupName, hex(enabled)));
            failed = true;
            continue;
        }
        logInfo(QStringLiteral("Firewall discovery: enabled \"%1\"").arg(groupName));
    }
    // One failed group is enough for false, though the other may have been enabled and stays so.
    if (failed) {
        if (error)
            *error = QStringLiteral("one_or_more_discovery_groups_failed");
        return false;
    }
    return true;
}
