#include "simulator/card/mq/state.h"

namespace useal::simulator::mq {
namespace {

template <class DfType>
DfType* Walk(DfType* df, std::span<const uint16_t> path) {
    if (df == nullptr || path.empty() || path[0] != kMfId)
        return nullptr;
    for (const uint16_t fid : path.subspan(1)) {
        const auto child = df->children.find(fid);
        if (child == df->children.end())
            return nullptr;
        df = &child->second;
    }
    return df;
}

} // namespace

const Df* CardState::CurrentDf() const {
    return Walk(memory.mf ? &*memory.mf : nullptr, std::span<const uint16_t>(session.dfPath));
}

Df* CardState::CurrentDf() {
    return Walk(memory.mf ? &*memory.mf : nullptr, std::span<const uint16_t>(session.dfPath));
}

Df* CardState::ParentDf() {
    if (session.dfPath.size() < 2)
        return nullptr;
    return Walk(memory.mf ? &*memory.mf : nullptr,
                std::span<const uint16_t>(session.dfPath).first(session.dfPath.size() - 1));
}

Ef* CardState::CurrentEf() {
    Df* df = CurrentDf();
    return df && session.currentEf ? df->File(*session.currentEf) : nullptr;
}

void CardState::PowerUp() {
    session = {};
    if (memory.mf)
        session.dfPath = {kMfId};
}

void CardState::EnterDf(std::vector<uint16_t> path) {
    if (path != session.dfPath) {
        session.securityBits = 0;
        session.environment = {};
        session.keys = {};
    }
    session.dfPath = std::move(path);
    session.currentEf.reset();
}

void CardState::ForgetSelection() {
    session.dfPath.clear();
    session.currentEf.reset();
    session.securityBits = 0;
    session.environment = {};
    session.keys = {};
}

bool CardState::Allows(uint8_t code) const {
    switch (code >> 4) {
    case 1:
        return true;
    case 3: {
        const uint8_t needed = code & 0x0F;
        return (session.securityBits & needed) == needed;
    }
    default:
        return false;
    }
}

std::optional<std::array<uint8_t, 8>> CardState::TakeChallenge() {
    std::optional<std::array<uint8_t, 8>> challenge = session.challenge;
    session.challenge.reset();
    return challenge;
}

} // namespace useal::simulator::mq
