// How the commands of the key, personalisation, file and cipher families reach the card: plain or protected through
// secure messaging's layer, or serialised straight onto the transport where the card must see the command exactly as
// built. Each answers the status word and the data that arrived.
#pragma once

#include "build_settings.h"
#include "foundation/bytes.h"
#include "token/apdu.h"
#include "token/card_commands.h"
#include "token/card_layout.h"
#include "token/status_words.h"

#include <cstdint>

namespace useal {

class CToken6kMQ;

// The card's answer. The data may be a plaintext or key material: it wipes itself.
struct CardAnswer {
    uint16_t status = kSwNoAnswer;
    SecureBytes data;

    bool Ok() const { return status == kSwSuccess; }
};

// The module's keys of secure messaging, as the cards hold them: the single-DES key of the MF-level commands and the
// two-key triple-DES key of the file, directory and key-record commands.
inline ByteView SecureMessagingKey() {
    return settings::kSecureMessagingKey;
}
inline ByteView FileManagementKey() {
    return settings::kFileManagementKey;
}

// A command whose Lc is its data's length.
CApdu MakeCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, ByteView data = {}, uint32_t le = 0);

// Through secure messaging's layer without a key (mode 0 or 3). `capacity` is the answer room; 0 takes no data.
CardAnswer SendPlain(CToken6kMQ& token, const CApdu& apdu, uint32_t capacity = 0, SmMode mode = SM_MODE_PLAIN);
// Under a MAC (or enciphered and under a MAC) with one of the module's keys; the status word.
uint16_t SendProtected(CToken6kMQ& token, const CApdu& apdu, ByteView key, SmMode mode = SM_MODE_MAC);
// The bytes of a plain command straight to the transport.
CardAnswer SendDirect(CToken6kMQ& token, const CApdu& apdu, uint32_t capacity = 0);
CardAnswer SendDirect(CToken6kMQ& token, ByteView command, uint32_t capacity);

// SELECT 00 A4 00 00 of a file id, plain: the status word.
uint16_t SelectFile(CToken6kMQ& token, uint16_t fid);

// CREATE FILE 84 E0 02 00 of an elementary file, and the key or PIN record 84 F0 00 P2; both go under a MAC with
// the file-management key.
CApdu CreateEfCommand(const EfCreationData& creation);
CApdu KeyRecordCommand(uint8_t p2, const KeyRecordHeader& header, ByteView body);

} // namespace useal
