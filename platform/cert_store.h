#pragma once
#include <string>
#include <vector>

namespace platform {

// One certificate of a simulated certificate store.
struct StoredCertificate {
    std::string der; // the encoded certificate bytes
    std::string friendlyName;
};

// The system certificate stores of the simulated machine, kept in machine.json's "certStores"
// section: one array of {der (base64), friendlyName} per store, keyed "<location>\<store>"
// ("LocalMachine\Root", "CurrentUser\Root", "LocalMachine\CA", ...). Every call returns a
// Windows error code (0 on success). Changes to a LocalMachine store need elevation (5
// otherwise). The failure map takes the CryptoAPI call names, alone or with ":<store key>":
// CertOpenStore, CertAddCertificateContextToStore, CertSetCertificateContextProperty,
// CertDeleteCertificateFromStore.
class CertStore {
public:
    // "LocalMachine\Root" and the like.
    static std::string key(const std::string& location, const std::string& store);

    // Opens the store; `forWrite` asks for the maximum allowed access.
    static unsigned open(const std::string& storeKey, bool forWrite);

    // The certificates of the store in the order they were added.
    static unsigned list(const std::string& storeKey, std::vector<StoredCertificate>* out);

    // Adds the certificate, replacing an identical one (same bytes) and keeping its friendly name.
    static unsigned add(const std::string& storeKey, const std::string& der);

    // Sets the friendly name of the certificate with these bytes; 0x80092004 when not there.
    static unsigned setFriendlyName(const std::string& storeKey, const std::string& der, const std::string& name);

    // Deletes the certificate with these bytes; 0x80092004 when not there.
    static unsigned remove(const std::string& storeKey, const std::string& der);
};

// CRYPT_E_NOT_FOUND
constexpr unsigned kCryptNotFound = 0x80092004u;

} // namespace platform
