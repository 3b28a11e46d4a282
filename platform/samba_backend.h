#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/samba_config.h"
#include "platform/samba_endpoint_move.h"
#include "platform/samba_health.h"

#include <nlohmann/json_fwd.hpp>

namespace platform {

// The real file server behind the simulated one: a private smbd whose configuration, account
// files and password database live in one folder of the data directory and always follow
// machine.json (shares with their access lists, mirrored users and groups, the Guest account).
// The local-account and share calls tell it about every change; the SMB service starts, checks
// and stops smbd. KOVA_SMB_BACKEND=off leaves it inactive (then only machine.json changes).
// Rights are fixed at a client's tree connect, so every change that takes rights away also
// ends the connections that held them (a deleted or disabled account, a new password, a share
// or a place on its lists lost); connections that lost nothing stay. smbd ends with the
// process that started it. Every member is safe to call from any thread.
//
// The members live by concern: samba_config_writer.cpp (the files from machine.json),
// samba_process.cpp (smbd's life and the tools), samba_endpoint_move.cpp (bind-address and
// port moves), samba_account_sync.cpp (passdb), samba_revocation.cpp (ending connections that
// lost rights) and samba_health.cpp (the health check).
class SambaBackend {
public:
    static SambaBackend& instance();

    struct Session {
        int pid = 0; // the smbd process serving the connection
        std::string user;
        std::string client; // address
    };
    struct OpenFile {
        int pid = 0;
        std::string path;
        std::string user;
    };

    // Where failures (at ERROR), what is stored but not served (at WARN) and ended connections
    // are told; standard error until set.
    enum class Level { Info, Warning, Error };
    using Reporter = std::function<void(Level level, const std::string& text)>;
    void setReporter(Reporter reporter);

    // The folder of the instance; an empty text detaches.
    void attach(const std::string& folder);
    // `address` is the one smbd listens on, empty for every interface; KOVA_SMB_ADDRESS, when
    // set, takes its place. A running smbd follows a new address or port (followEndpoint).
    void setEndpoint(int port, const std::string& workgroup, const std::string& address = std::string());
    bool active() const;
    int port() const;

    // Starts smbd and keeps it wanted until stop(); false with the reason in words, and
    // `retry` tells whether trying again later may succeed (a port another program holds).
    bool start(std::string* error, bool* retry = nullptr);
    void stop();
    bool wanted() const;
    // While wanted: rewrites files that drifted and starts smbd again when it died or stopped
    // listening. `restarted` tells whether it had to. False, with the reason, also while smbd
    // takes connections but does not answer them.
    bool ensureServing(std::string* error, bool* restarted = nullptr);

    // Brings the files in line with machine.json and tells a running smbd to reload.
    void machineChanged();
    // False when the password database could not take it: until it does, the account is
    // refused on every share (never served with its old password) and tried again at every
    // change and health tick.
    bool passwordSet(const std::string& account);
    // The password database holds the account's current password (true when the account is
    // not mirrored, or its password was set before the machine kept its NT hash); `why` tells
    // why not: what the password tool said, or a new password that has not reached the machine.
    bool passwordMirrored(const std::string& account, std::string* why = nullptr);
    // Why the last write left the account's password out of the password database, without
    // trying again; empty when it did not.
    std::string passwordRefusal(const std::string& account) const;
    void accountFlagsSet(const std::string& account, bool disabled);
    // The names the household signs in with. One the machine serves no account for is
    // refused over SMB with any password, never let in as a guest.
    void setHouseholdAccounts(const std::vector<std::string>& names);
    void accountDeleted(const std::string& account);

    // A descriptor that becomes readable when the running smbd ends (a pidfd), -1 when none
    // runs; `pid` tells which process it watches. The caller closes it.
    int openExitWatch(int* pid);

    bool sessions(std::vector<Session>* out);
    bool openFiles(std::vector<OpenFile>* out);
    // Ends one client connection (and with it its open files).
    bool closeConnection(int pid);

    // What the last configuration left out (shares or accounts Samba would misread).
    std::vector<std::string> skipped() const;
    // Why SMB cannot serve the account (a name Samba would misread); empty when it can.
    std::string accountProblem(const std::string& account);
    // Why the written configuration keeps the account from his own folder in "homes": the share
    // left out (with its reason) or none, or the account not on its lists (disabled, his
    // password not held, his group or he not let in, his folder a link). Empty when it lets him in.
    // Unlike passwordMirrored, it tries no refused password again.
    std::string homeProblem(const std::string& account);
    // The name is one of the accounts every passwd file smbd reads holds (root, the guest's,
    // the no-one account, the service's own).
    bool systemAccountName(const std::string& name) const;

private:
    // What the written configuration lets each account do, by lower-case names; a guest
    // is "nobody", as smbstatus names him.
    struct ShareGrant {
        std::string path;
        std::set<std::string> readers;
        std::set<std::string> writers;
    };
    // What passdb holds (or is to hold) for one account.
    struct PassdbEntry {
        std::string ntHash; // lower-case hex
        bool disabled = false;
    };
    struct WantedPassword {
        std::string name;
        PassdbEntry entry;
        // Set before the machine kept NT hashes: passdb keeps what it holds, only the flag follows.
        bool keepsItsPassword = false;
    };
    struct Revocation {
        std::set<std::string> accounts; // every connection of these ends
        std::map<std::string, std::set<std::string>> shares; // share -> accounts that lost rights on it
        bool empty() const { return accounts.empty() && shares.empty(); }
    };

    SambaBackend() = default;
    bool activeLocked() const;
    SambaLayout layoutLocked() const;
    bool writeFilesLocked(bool* changed, Revocation* revoked = nullptr);
    // Makes smbd read changed files and ends the connections that lost rights.
    void applyLocked(bool changed, const Revocation& revoked);
    // Brings the files in line with machine.json and applies what changed.
    void refreshLocked();
    void endConnectionsLocked(const Revocation& revoked);
    // Without smbstatus: every share's connections whose user is denied there now end, and so
    // do all connections to the shares of accounts whose sessions must end though allowed.
    void endConnectionsBlindLocked(const Revocation& revoked);
    // Brings passdb's NT hashes and disabled flags in line with machine.json (`hashes`: an
    // empty one stands for the locked hash; `oldPasswords`: accounts whose hash the machine
    // does not keep); answers the accounts whose password it could not set.
    std::set<std::string> syncPasswordsLocked(const std::vector<std::pair<std::string, std::string>>& hashes,
                                              const std::vector<std::string>& oldPasswords,
                                              const std::vector<std::string>& disabled);
    // Writes only what differs from what passdb holds, listing it only where that is not known.
    std::set<std::string> syncPassdbLocked(const std::vector<WantedPassword>& wanted);
    // Why passdb does not hold the account's current password, as the last write found; empty
    // when it does.
    std::string refusalLocked(const std::string& account) const;
    // passdb_ holds what the account is to hold: its password and flag, or its password.
    bool holdsLocked(const WantedPassword& account) const;
    bool holdsPasswordLocked(const WantedPassword& account) const;
    // The password an account is added to passdb with: nobody's, derived from the locked hash.
    std::string firstPasswordLocked(const std::string& account) const;
    // Reads passdb into passdb_; false (and passdb_ not known) when pdbedit could not list it.
    bool listPassdbLocked();
    // passdb is kept in step while smbd is wanted or starting: while SMB is off nothing runs,
    // and the next start brings it in line.
    bool passdbFollowsLocked() const { return wanted_ || starting_; }
    // The NT hash nobody knows: the one passdb (as listed) already gives the no-one account,
    // so that a start rewrites nothing, else a new random one.
    void chooseLockedHashLocked();
    // A new address or port: connections to an address no longer served end now and no new
    // one is taken there; smbd is started again on the new endpoint once the copies in flight
    // where the address stays served have finished.
    void followEndpointLocked();
    bool answersLocked() const;
    // Where the running smbd takes connections now: where it was started, or where a waiting
    // move narrowed its listeners. False while a move closed them all.
    bool probeTargetLocked(std::string* address, int* port) const;
    // Stops smbd and starts it again; `restarted` is set.
    bool restartLocked(std::string* error, bool* restarted);
    std::string runPath(const std::string& name) const;
    void report(bool error, const std::string& text);
    void report(Level level, const std::string& text);
    bool startLocked(std::string* error, bool* retry);
    void stopLocked();
    bool childAliveLocked();
    bool readStatusLocked(const char* what, nlohmann::json* status);
    bool listeningLocked() const;
    std::string addressLocked() const;
    std::string confPath() const;
    // The command line names smb.conf in the run-time folder or the data folder.
    bool namesOurConf(const std::string& cmdline) const;
    std::vector<std::pair<std::string, std::string>> toolEnvironment() const;
    bool runTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output,
                 int timeoutMs = 10000);
    // pdbedit with a failure told at ERROR, and kept in `failure` when given.
    bool runPdbedit(const std::vector<std::string>& arguments, const std::string& input, const std::string& what,
                    std::string* failure = nullptr);
    void stopStaleServers();
    void stopStrayDcerpcd();

    mutable std::mutex mutex_;
    std::string folder_;
    std::string runFolder_;
    int port_ = 445;
    std::string workgroup_ = "WORKGROUP";
    std::string address_;
    bool wanted_ = false;
    bool starting_ = false; // startLocked runs
    std::string servedAddress_; // where the running smbd listens
    int servedPort_ = 0;
    samba::EndpointMoveWait move_;  // a move of the endpoint still waiting for copies
    samba::SmbdProbeRecord probes_; // the health probes' misses in a row
    std::set<std::string> stalePasswords_; // lower-case accounts refused until passdb takes theirs
    std::map<std::string, std::string> staleReasons_; // lower-case account -> why passdb does not hold his password
    std::map<std::string, std::string> leftOutAccounts_; // lower-case account -> why Samba cannot serve it
    std::vector<std::string> householdAccounts_;
    std::string lockedHash_; // the NT hash an account waiting for its new password gets: nobody's
    // What passdb holds by lower-case account, as last listed and since written; passdbKnown_
    // is false until listed, after a start and after a run that failed.
    std::map<std::string, PassdbEntry> passdb_;
    bool passdbKnown_ = false;
    int pid_ = 0;
    std::vector<std::string> skipped_;
    std::vector<std::string> skippedTold_;
    Reporter reporter_;
    bool granted_ = false; // grants_ describe the files as written
    std::map<std::string, ShareGrant> grants_; // by lower-case share name
    std::set<std::string> grantedAccounts_;    // enabled accounts
    // Every mirrored account seen, by private uid: smbstatus names a deleted one by number.
    std::map<unsigned, std::string> accountsByUid_;
};

} // namespace platform
