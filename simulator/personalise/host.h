// The module's side of the conversation with the card, written again from the commands that the module sends, on
// OpenSSL's EVP functions rather than on what the card uses: secure-messaging MACs and cryptograms, PKI PINs,
// SM2-wrapped PIN blocks, and personalisation as the module's initialisation does it. The service personalises its
// new tokens with it, and the card's tests talk to the card through it; it shares no code with the module or the card.
#pragma once

#include "simulator/card/card.h"

#include "build_settings.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace useal::simulator {

// ISO/IEC 9797-1 padding method 2, then MAC algorithm 1 (8-byte key) or 3 (16-byte key), chained from `iv`.
Bytes HostMac(ByteView key, ByteView iv, ByteView data);
// DES (8-byte key) or two-key triple DES (16-byte key) in ECB mode over whole blocks.
Bytes HostEcbEncrypt(ByteView key, ByteView data);
// MD5 of the PIN text, every FF byte made FE.
Bytes PkiPin(std::string_view pin);
// The block XORed with the challenge four times over, SM2-encrypted under X || Y, as X || Y || C2 || C3.
Bytes WrapPinBlock(ByteView publicKey, ByteView challenge, ByteView block);

// The host's cipher of that OpenSSL name, enciphering whole blocks (CBC from `iv` where the cipher chains).
Bytes HostEncrypt(const char* cipher, ByteView key, ByteView data, ByteView iv = {});
// SM2 encryption under X || Y, as X || Y || C2 || C3.
Bytes HostSm2Encrypt(ByteView publicKey, ByteView plain);
// The header (hexadecimal text), Lc in one byte or as 00 and two bytes, the data.
Bytes CommandWithLc(std::string_view header, ByteView data);

// What the module's initialisation sets when its caller gives nothing: the default PINs of the build, ten tries
// each, and its token label.
struct PersonalisationOptions {
    std::string_view label = "uSeal Token"; // at most 32 bytes
    std::string_view userPin = settings::kDefaultUserPin;
    std::string_view soPin = settings::kDefaultSoPin;
    uint8_t userTries = 10; // 1 to 15: the counter keeps maximum and tries left in a nibble each
    uint8_t soTries = 10;
};

// Every function that sends a command throws std::runtime_error when the card's answer has no status word, and those
// that need success (Data, Challenge, Personalise) when it is not 9000.
class Host {
public:
    // One command APDU to its whole response, data then SW1 SW2; T=0 response chaining is the transport's business.
    using Transmit = std::function<Bytes(ByteView command)>;

    explicit Host(Card& card) : m_transmit([&card](ByteView command) { return card.Process(command); }) {}
    explicit Host(Transmit transmit) : m_transmit(std::move(transmit)) {}

    Bytes Send(ByteView command);
    // The status word of the command, written as hexadecimal text.
    uint16_t Status(std::string_view hex);
    uint16_t Status(ByteView command);
    // Data of an answer that must succeed.
    Bytes Data(std::string_view hex);

    Bytes Challenge();
    // CLA INS P1 P2, Lc + 4, the data and the MAC, chained from a fresh challenge.
    Bytes MacCommand(std::string_view header, ByteView data, ByteView key);
    Bytes MacCommand(std::string_view header, ByteView data, ByteView key, ByteView challenge);
    // CLA INS P1 P2, Lc', the cryptogram of Lc and the data, the MAC.
    Bytes EncryptedCommand(std::string_view header, ByteView data, ByteView key);
    uint16_t SendMac(std::string_view header, std::string_view dataHex, ByteView key);

    // A PIN command as the module builds it: a fresh challenge, the wrap key read, the block wrapped.
    Bytes PinCommand(std::string_view header, ByteView block);
    uint16_t VerifyUser(std::string_view pin);
    uint16_t VerifySo(std::string_view pin);
    uint16_t ChangeUser(std::string_view oldPin, std::string_view newPin);
    uint16_t UnblockUser(std::string_view soPin, std::string_view newUserPin);
    uint8_t Counter(uint8_t reference);

    // Formats the card and builds the MF, the device label and the PKI application with its PINs, keys, store files
    // and file directory, command for command as the module does. The store files stay empty, as the driver's own
    // personalisation leaves them before the object store writes its token-information record. A label above 32
    // bytes or a try count outside 1 to 15 is refused before anything is sent.
    void Personalise(const PersonalisationOptions& options = {});
    // The PKI application, by name.
    uint16_t SelectPki();

private:
    Transmit m_transmit;
};

} // namespace useal::simulator
