#pragma once
// SMB against the real kova-service: the simulated machine it publishes to, read and seeded
// from the test, and the calls that switch SMB and read its status.
#include "platform/machine_state.h"
#include "router_service_support.h"
#include "support/scoped_env.h"

#include <QJsonArray>
#include <QTest>

#include <functional>
#include <string>

namespace smbtest {

using nlohmann::json;
using servicetest::Reply;
using servicetest::ServiceRun;

inline const QString kAdmin = QStringLiteral("admin");
inline const QString kAdminPassword = QStringLiteral("maple735");
inline const char kLsaKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa";
inline const char kServerParameters[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
inline const char kWorkstationParameters[]
    = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanWorkstation\\Parameters";
inline const char kWorkstationPolicy[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\LanmanWorkstation";

inline json machine() { return platform::MachineState::read(); }

inline void seedMachine(const std::function<void(json&)>& change)
{
    platform::MachineState::update([&](json& state) {
        change(state);
        return true;
    });
}

inline json shareIn(const json& state, const std::string& name)
{
    for (const json& share : state.value("shares", json::array())) {
        if (share.value("name", std::string()) == name)
            return share;
    }
    return json();
}

inline std::vector<std::string> shareNames(const json& state = machine())
{
    std::vector<std::string> names;
    for (const json& share : state.value("shares", json::array()))
        names.push_back(share.value("name", std::string()));
    return names;
}

inline unsigned callCount(const std::string& key)
{
    return machine().value("callCounts", json::object()).value(key, 0u);
}

// {"type", "data"} of a registry value, null when missing.
inline json registryValue(const char* key, const char* name)
{
    const json registry = machine().value("registry", json::object());
    if (!registry.contains(key) || !registry[key].contains(name))
        return json();
    return registry[key][name];
}

inline json dword(unsigned value) { return json{{"type", "REG_DWORD"}, {"data", value}}; }

inline json serviceRecord(const char* name) { return machine()["services"][name]; }

inline unsigned serviceState(const char* name) { return serviceRecord(name)["status"].value("currentState", 0u); }

inline QJsonObject smbEntry(const QJsonArray& items)
{
    for (const QJsonValue& item : items) {
        if (item.toObject().value(QStringLiteral("id")).toString() == QLatin1String("smb"))
            return item.toObject();
    }
    return QJsonObject();
}

inline QJsonObject smbStatus(ServiceRun& service, const QString& token)
{
    return smbEntry(service.get(QStringLiteral("/api/services"), token).json().value(QStringLiteral("items")).toArray());
}

// A stop waits for smbd and samba-dcerpcd to end and a start for smbd to listen: on a busy
// machine that takes longer than an ordinary answer may.
inline Reply controlSmb(ServiceRun& service, const QString& token, const char* action)
{
    const QJsonObject body{{QStringLiteral("id"), QStringLiteral("smb")}, {QStringLiteral("action"), QLatin1String(action)}};
    return service.request("POST", QStringLiteral("/api/services"), QJsonDocument(body).toJson(QJsonDocument::Compact), token,
                           QString(), 60000);
}

// The storage folder of a share as the API lists it.
inline std::string sharePath(ServiceRun& service, const QString& token, const QString& name)
{
    for (const QJsonValue& item : service.get(QStringLiteral("/api/shares"), token).json().value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("name")).toString() == name)
            return item.toObject().value(QStringLiteral("path")).toString().toStdString();
    }
    return std::string();
}

inline int occurrences(const QByteArray& text, const QString& line) { return text.count(line.toUtf8()); }


inline QJsonObject smbAutostart() { return QJsonObject{{QStringLiteral("smb"), QJsonObject{{QStringLiteral("enabled"), true}}}}; }

} // namespace smbtest
