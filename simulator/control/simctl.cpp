// The simulated tokens from a command line in the prefix, for a person trying a program out:
//     simctl start [--tokens N] [--card KIND] [--blank] | resume | stop | plug T | pull T | reset T | log T
// New tokens are personalised with the build's default PINs, ready to use, unless --blank leaves them as the factory
// delivers them.
#include "simulator/control/control.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

int Usage() {
    std::fputs("usage: simctl start [--tokens N] [--card KIND] [--blank] | resume | stop | plug T | pull T | reset T | "
               "log T\n",
               stderr);
    return 2;
}

void PrintHex(const useal::simulator::Bytes& bytes) {
    for (const uint8_t byte : bytes)
        std::printf("%02X", byte);
}

} // namespace

int main(int argc, char** argv) {
    using namespace useal::simulator;
    if (argc < 2)
        return Usage();
    const std::string verb = argv[1];
    try {
        if (verb == "start") {
            ServiceSetup setup{.personalised = true};
            for (int i = 2; i < argc; ++i) {
                if (std::strcmp(argv[i], "--blank") == 0)
                    setup.personalised = false;
                else if (std::strcmp(argv[i], "--tokens") == 0 && i + 1 < argc)
                    setup.tokens = static_cast<unsigned>(std::stoul(argv[++i]));
                else if (std::strcmp(argv[i], "--card") == 0 && i + 1 < argc)
                    setup.card = argv[++i];
                else
                    return Usage();
            }
            StartCardService(setup);
        } else if (verb == "resume" && argc == 2) {
            ResumeCardService();
        } else if (verb == "stop" && argc == 2) {
            StopCardService();
        } else if (argc == 3 && (verb == "plug" || verb == "pull" || verb == "reset" || verb == "log")) {
            const auto token = static_cast<unsigned>(std::stoul(argv[2]));
            if (verb == "plug")
                Plug(token);
            else if (verb == "pull")
                Pull(token);
            else if (verb == "reset")
                ResetToken(token);
            else
                for (const Exchange& exchange : CommandLog(token)) {
                    PrintHex(exchange.command);
                    std::fputs(" -> ", stdout);
                    PrintHex(exchange.answer);
                    std::fputs("\n", stdout);
                }
        } else {
            return Usage();
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "simctl: %s\n", failure.what());
        return 1;
    }
    return 0;
}
