// The mechanism map that PKCS#11 answers from, and the probes of the two optional on-card ciphers.
#include "token/mechanism_table.h"
#include "token/token6kmq.h"

#include <algorithm>

namespace useal {

CK_RV CToken6kMQ::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (!count)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG capacity = *count;
    *count = static_cast<CK_ULONG>(m_mechanisms.size());
    if (!list)
        return CKR_OK;
    if (capacity < m_mechanisms.size())
        return CKR_BUFFER_TOO_SMALL;
    // The map is ordered: the types come out ascending.
    std::ranges::transform(m_mechanisms, list, [](const auto& row) { return row.first; });
    return CKR_OK;
}

CK_RV CToken6kMQ::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const auto row = m_mechanisms.find(type);
    if (row == m_mechanisms.end())
        return CKR_MECHANISM_INVALID;
    *info = row->second;
    return CKR_OK;
}

// The cipher's instruction with Le 1: a card that has it answers the one byte 00.
CK_RV CToken6kMQ::_ProbeCipher(uint8_t instruction) {
    const CApdu probe(CLA_ISO, instruction, 0x00, 0x00, 0, nullptr, 1);
    uint8_t answer[256];
    uint32_t got = 0;
    const uint16_t status = _Command(probe, answer, sizeof answer, &got);
    if (status == kSwNoAnswer)
        return CKR_DEVICE_ERROR;
    return status == kSwSuccess && got == 1 && answer[0] == 0 ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CToken6kMQ::ProbeSSF33() {
    return _ProbeCipher(INS_SSF33);
}

CK_RV CToken6kMQ::ProbeSCB2() {
    return _ProbeCipher(INS_SCB2);
}

CK_RV CToken6kMQ::ProbeOptionalMechanisms() {
    CK_RV result = ProbeSSF33();
    if (result == CKR_DEVICE_ERROR)
        return result;
    if (result == CKR_OK)
        _InsertMechanisms(kSsf33Mechanisms);
    result = ProbeSCB2();
    if (result == CKR_DEVICE_ERROR)
        return result;
    if (result == CKR_OK)
        _InsertMechanisms(kScb2Mechanisms);
    return CKR_OK;
}

} // namespace useal
