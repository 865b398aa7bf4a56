#include "support/peer.h"

#include "support/process_start.h"

#include <map>
#include <stdexcept>

namespace useal::test {
namespace {

constexpr char kPeerOption[] = "--peer";

std::map<std::string, PeerRole>& Roles() {
    static std::map<std::string, PeerRole> roles;
    return roles;
}

std::string HandleText(HANDLE handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

HANDLE HandleFromText(const char* text) {
    return reinterpret_cast<HANDLE>(std::stoull(text));
}

} // namespace

PeerLink::~PeerLink() {
    CloseHandle(m_in);
    CloseHandle(m_out);
}

void PeerLink::Send(const std::string& line) {
    const std::string text = line + '\n';
    DWORD written = 0;
    WriteFile(m_out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string PeerLink::Receive() {
    std::string line;
    char next = 0;
    for (DWORD read = 0; ReadFile(m_in, &next, 1, &read, nullptr) && read == 1 && next != '\n';)
        line += next;
    return line;
}

Peer::Peer(const std::string& role) : PeerLink(nullptr, nullptr) {
    HANDLE peerIn = nullptr;
    HANDLE peerOut = nullptr;
    if (!CreatePipe(&peerIn, &m_out, nullptr, 0) || !CreatePipe(&m_in, &peerOut, nullptr, 0))
        throw std::runtime_error("no pipes for the peer " + role);
    const PeerLink peerEnds(peerIn, peerOut);
    SetHandleInformation(peerIn, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(peerOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string command =
        std::string("peer ") + kPeerOption + " " + role + " " + HandleText(peerIn) + " " + HandleText(peerOut);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!StartProcessRetrying([&] {
            return CreateProcessA(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &started);
        }))
        throw std::runtime_error("the peer " + role + " did not start");
    CloseHandle(started.hThread);
    m_process = started.hProcess;
}

Peer::~Peer() {
    Kill();
    CloseHandle(m_process);
}

DWORD Peer::Wait() {
    WaitForSingleObject(m_process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return code;
}

void Peer::Kill() {
    TerminateProcess(m_process, ERROR_PROCESS_ABORTED);
    Wait();
}

bool RegisterPeerRole(const char* name, PeerRole role) {
    return Roles().emplace(name, role).second;
}

bool RunPeerRole(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != kPeerOption)
        return false;
    PeerLink parent(HandleFromText(argv[3]), HandleFromText(argv[4]));
    Roles().at(argv[2])(parent);
    return true;
}

} // namespace useal::test
