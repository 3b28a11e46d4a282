#pragma once
// The test's home network (netlab.sh) and a way to make sockets and threads inside
// one of its namespaces: while a NetnsScope lives, the calling thread is in that
// namespace, and sockets, threads and child processes it creates stay there.
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace directtest {

class NetnsScope {
public:
    explicit NetnsScope(const std::string& name)
    {
        saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~NetnsScope()
    {
        if (saved_ >= 0) {
            ::setns(saved_, CLONE_NEWNET);
            ::close(saved_);
        }
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Two namespaces on one link: a host and its gateway (netlab.sh pair).
class GatewayPair {
public:
    GatewayPair()
        : prefix_("g" + std::to_string(::getpid() % 100000))
    {
        ok_ = std::system((script() + " pair " + prefix_ + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~GatewayPair() { std::system((script() + " unpair " + prefix_ + " >/dev/null 2>&1").c_str()); }
    GatewayPair(const GatewayPair&) = delete;
    GatewayPair& operator=(const GatewayPair&) = delete;
    bool ok() const { return ok_; }
    std::string host() const { return prefix_ + "-host"; }
    std::string gateway() const { return prefix_ + "-gw"; }

private:
    static std::string script() { return std::string(KOVA_SOURCE_DIR) + "/tests/relay/direct/netlab.sh"; }
    std::string prefix_;
    bool ok_ = false;
};

class NetLab {
public:
    NetLab()
        : prefix_("k" + std::to_string(::getpid() % 100000))
        , dir_("/tmp/kova-netlab-" + prefix_)
    {
        ok_ = run("up " + prefix_ + " " + dir_) == 0;
    }
    ~NetLab() { run("down " + prefix_ + " " + dir_); }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool ok() const { return ok_; }
    std::string lan() const { return prefix_ + "-lan"; }
    std::string router() const { return prefix_ + "-rtr"; }
    std::string wan() const { return prefix_ + "-wan"; }
    std::string dir() const { return dir_; }
    void loss(int percent) { run("loss " + prefix_ + " " + std::to_string(percent)); }
    // A command in one of the namespaces; its standard output.
    std::string in(const std::string& ns, const std::string& command) const
    {
        const std::string out = dir_ + "/cmd.out";
        std::system(("ip netns exec " + ns + " " + command + " >'" + out + "' 2>&1").c_str());
        std::string text;
        if (FILE* f = std::fopen(out.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

private:
    static int run(const std::string& arguments)
    {
        return std::system((std::string(KOVA_SOURCE_DIR) + "/tests/relay/direct/netlab.sh " + arguments + " >/dev/null 2>&1").c_str());
    }
    std::string prefix_;
    std::string dir_;
    bool ok_ = false;
};

} // namespace directtest
