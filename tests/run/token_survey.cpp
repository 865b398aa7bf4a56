// What `./dev run` hands a program, seen from inside the prefix: the readers of the smart-card service, their serial
// numbers, and whether each card holds the PKI application with the default PINs or is factory blank.
//     token_survey.exe N personalised|blank
// Prints a line for each token and exits with 0 when there are N of them, each with a serial number of its own, all
// personalised or all blank as asked.
#include "simulator/control/control.h"
#include "simulator/personalise/host.h"

#include <build_settings.h>
#include <windows.h>
#include <winscard.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace sim = useal::simulator;

class Context {
public:
    Context() {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_value) != SCARD_S_SUCCESS)
            throw std::runtime_error("no PC/SC context");
    }
    ~Context() { SCardReleaseContext(m_value); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    operator SCARDCONTEXT() const { return m_value; }

private:
    SCARDCONTEXT m_value = 0;
};

class Connection {
public:
    Connection(SCARDCONTEXT context, const std::wstring& reader) {
        DWORD protocol = 0;
        // T=1 carries whole answers, so the host needs no GET RESPONSE.
        if (SCardConnectW(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_handle, &protocol) !=
            SCARD_S_SUCCESS)
            throw std::runtime_error("the card does not connect");
    }
    ~Connection() { SCardDisconnect(m_handle, SCARD_LEAVE_CARD); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sim::Bytes Transmit(sim::ByteView command) const {
        sim::Bytes answer(4096 + 2);
        DWORD length = static_cast<DWORD>(answer.size());
        if (SCardTransmit(m_handle, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr,
                          answer.data(), &length) != SCARD_S_SUCCESS)
            throw std::runtime_error("the card does not answer");
        answer.resize(length);
        return answer;
    }

private:
    SCARDHANDLE m_handle = 0;
};

// True for the PKI application with both default PINs, false for a card without it.
bool Personalised(const Connection& connection) {
    sim::Host host([&connection](sim::ByteView command) { return connection.Transmit(command); });
    if (host.SelectPki() != 0x9000)
        return false;
    if (host.VerifySo(useal::settings::kDefaultSoPin) != 0x9000 ||
        host.VerifyUser(useal::settings::kDefaultUserPin) != 0x9000)
        throw std::runtime_error("the PKI application does not take the default PINs");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const std::string wanted = argc == 3 ? argv[2] : "";
    if (wanted != "personalised" && wanted != "blank") {
        std::fputs("usage: token_survey N personalised|blank\n", stderr);
        return 2;
    }
    try {
        const auto tokens = sim::Tokens();
        const Context context;
        std::set<sim::Bytes> serialNumbers;
        bool asked = tokens.size() == std::stoul(argv[1]);
        for (const sim::TokenInfo& token : tokens) {
            const bool personalised = Personalised(Connection(context, token.reader));
            serialNumbers.insert(token.serialNumber);
            asked = asked && personalised == (wanted == "personalised");
            std::printf("%ls: %s\n", token.reader.c_str(), personalised ? "personalised" : "blank");
        }
        if (serialNumbers.size() != tokens.size()) {
            std::fputs("token_survey: two tokens share a serial number\n", stderr);
            return 1;
        }
        return asked ? 0 : 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "token_survey: %s\n", failure.what());
        return 1;
    }
}
