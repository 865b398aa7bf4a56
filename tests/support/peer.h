// A real second process for a test: the test program starts itself again and runs one named role.
//
//     PEER_ROLE(HoldsTheLock) {             // in the second process; a failed EXPECT makes its exit code 1
//         ...
//         parent.Send("locked");
//         parent.Receive();
//     }
//
//     Peer peer("HoldsTheLock");            // in the test
//     ASSERT_EQ(peer.Receive(), "locked");
//     peer.Kill();
#pragma once

#include <windows.h>

#include <string>

namespace useal::test {

// Lines of text between the two processes.
class PeerLink {
public:
    PeerLink(HANDLE in, HANDLE out) : m_in(in), m_out(out) {}
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    void Send(const std::string& line);
    // Waits for the next line. Empty once the other process has ended.
    std::string Receive();

protected:
    HANDLE m_in;
    HANDLE m_out;
};

class Peer : public PeerLink {
public:
    explicit Peer(const std::string& role);
    // Kills the process if it still runs.
    ~Peer();

    DWORD ProcessId() const { return GetProcessId(m_process); }
    // Waits for the role to end and gives the exit code.
    DWORD Wait();
    void Kill();

private:
    HANDLE m_process = nullptr;
};

using PeerRole = void (*)(PeerLink& parent);
bool RegisterPeerRole(const char* name, PeerRole role);

// Runs the role that this process was started for. False if it was not started as a peer.
bool RunPeerRole(int argc, char** argv);

#define PEER_ROLE(name)                                                                                                \
    static void name(::useal::test::PeerLink&);                                                                        \
    static const bool name##Registered = ::useal::test::RegisterPeerRole(#name, name);                                 \
    static void name([[maybe_unused]] ::useal::test::PeerLink& parent)

} // namespace useal::test
