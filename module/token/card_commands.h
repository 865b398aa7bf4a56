// The token's command set as the driver speaks it: class and instruction bytes, the parameters that select a
// command's variant, the card's file ids, key and PIN references, and the forms of secure messaging.
#pragma once

#include <array>
#include <cstdint>

namespace useal {

// Class bytes.
inline constexpr uint8_t CLA_ISO = 0x00;
inline constexpr uint8_t CLA_PROPRIETARY = 0x80;
inline constexpr uint8_t CLA_SECURED = 0x84;      // proprietary, with a MAC of secure messaging
inline constexpr uint8_t CLA_BLOCK_CIPHER = 0x47; // the SSF33 and SCB2 streaming commands: 47 4D 4B
inline constexpr uint8_t INS_BLOCK_CIPHER = 0x4D;
inline constexpr uint8_t P1_BLOCK_CIPHER = 0x4B;

// Instruction bytes.
inline constexpr uint8_t INS_VERIFY = 0x20;                // 00 20 00 00: user PIN
inline constexpr uint8_t INS_MSE = 0x22;                   // manage security environment
inline constexpr uint8_t INS_CHANGE_REFERENCE_DATA = 0x24; // change a PIN or the device-authentication key
inline constexpr uint8_t INS_PSO = 0x2A;                   // perform security operation
inline constexpr uint8_t INS_SO_PIN = 0x2C;                // P1 01: verify the SO PIN; P1 00: unblock the user PIN
inline constexpr uint8_t INS_SSF33 = 0x40;                 // also the SSF33 probe
inline constexpr uint8_t INS_SCB2 = 0x42;                  // also the SCB2 probe
inline constexpr uint8_t INS_SMS4 = 0x44;
inline constexpr uint8_t INS_GENERATE_KEY_PAIR = 0x46;
inline constexpr uint8_t INS_GET_CHALLENGE = 0x84;
inline constexpr uint8_t INS_SELECT = 0xA4;
inline constexpr uint8_t INS_READ_BINARY = 0xB0;
inline constexpr uint8_t INS_GET_RESPONSE = 0xC0;
inline constexpr uint8_t INS_GET_DATA = 0xCA;
inline constexpr uint8_t INS_IMPORT_SESSION_KEY = 0xD0;
inline constexpr uint8_t INS_IMPORT_ECC_KEY_PAIR = 0xD4;
inline constexpr uint8_t INS_IMPORT_RSA_KEY = 0xD5;
inline constexpr uint8_t INS_UPDATE_BINARY = 0xD6;
inline constexpr uint8_t INS_CREATE_FILE = 0xE0;
inline constexpr uint8_t INS_READ_PUBLIC_KEY = 0xE6;
inline constexpr uint8_t INS_HARDWARE_INFO = 0xEA; // 80 EA 00 02
inline constexpr uint8_t INS_PUT_DATA = 0xEC;      // label, device-identification value
inline constexpr uint8_t INS_DELETE_FILE = 0xEE;
inline constexpr uint8_t INS_WRITE_KEY = 0xF0; // a key or PIN record
inline constexpr uint8_t INS_WRITE_KEY_UPDATE = 0xF4;
inline constexpr uint8_t INS_DEVICE_INFO = 0xFC; // 80 FC P1 P2, P1 below

// P1 of SELECT.
inline constexpr uint8_t P1_SELECT_BY_FID = 0x00;
inline constexpr uint8_t P1_SELECT_BY_NAME = 0x04;

// P1 of 80 FC.
inline constexpr uint8_t P1_DEVICE_ID = 0x02;
inline constexpr uint8_t P1_COS_RECORD = 0x03;
inline constexpr uint8_t P1_PIN_TRIES = 0x04;

// GET DATA 00 CA 01 P2.
inline constexpr uint8_t P1_GET_DATA = 0x01;
inline constexpr uint8_t P2_SERIAL_NUMBER = 0x80;
inline constexpr uint8_t P2_LABEL = 0x81;
inline constexpr uint8_t P2_SPACE_INFO = 0x82;
inline constexpr uint8_t P2_MAX_APDU_SIZE = 0x84;
inline constexpr uint8_t P2_DEV_AUTH_ALG_ID = 0x85;

// P2 of the hardware-information command.
inline constexpr uint8_t P2_HARDWARE_INFO = 0x02;

// P1 of DELETE FILE.
inline constexpr uint8_t FILE_KIND_DF = 0x01;
inline constexpr uint8_t FILE_KIND_EF = 0x02;

// File ids.
inline constexpr uint16_t FID_MF = 0x3F00;
inline constexpr uint16_t FID_DEVICE_RECORD = 0x2F01;
inline constexpr uint16_t FID_APP_LIST = 0x2FEE;
inline constexpr uint16_t FID_APP_DF_BASE = 0x5014; // application n is DF 5014 + n
inline constexpr uint16_t FID_PKI_DF = 0x5015;
inline constexpr uint16_t FID_TYPE15_FILE = 0xFFFD;
inline constexpr uint16_t FID_STORE_INFO = 0xA001;
inline constexpr uint16_t FID_STORE_PUB = 0xA002;
inline constexpr uint16_t FID_STORE_PRV = 0xA003;
inline constexpr uint16_t FID_FILE_DIRECTORY = 0xF0F1;
inline constexpr uint16_t FID_APP_FILE_BASE = 0xB000; // application file k is EF B000 + k
inline constexpr uint16_t FID_NONE = 0xFFFF;

// PIN and key references.
inline constexpr uint8_t PIN_ID_USER = 0x0B;
inline constexpr uint8_t PIN_ID_SO = 0x04;
inline constexpr uint8_t KEY_ID_DEVAUTH = 0x09;
inline constexpr uint8_t KEY_ID_PIN_WRAP = 0x1F;

// Key types of a key reference 83 02 {id, type}.
inline constexpr uint8_t KEY_TYPE_SM2_PAIR = 0x19;
inline constexpr uint8_t KEY_TYPE_SM2_DECRYPT = 0x11;
inline constexpr uint8_t KEY_TYPE_SM2_IMPORT = 0x1A;
inline constexpr uint8_t KEY_TYPE_RSA_PRIVATE = 0x22;
inline constexpr uint8_t KEY_TYPE_RSA_PAIR = 0x2A;

// The forms of a command on the wire (the `mode` of the transmit operations).
enum SmMode : uint8_t {
    SM_MODE_PLAIN = 0,   // header, Lc and data, Le
    SM_MODE_MAC = 1,     // header, Lc + 4, data, 4-byte MAC
    SM_MODE_ENC_MAC = 2, // header, Lc', enciphered data, 4-byte MAC
    SM_MODE_LC2 = 3,     // header, two-byte Lc and data, Le
};

// The DF name by which the PKI application is created and selected: 14 characters and two zero bytes.
inline constexpr size_t kPkiAppNameSize = 16;
inline constexpr std::array<uint8_t, kPkiAppNameSize> kPkiAppName{'K', 'E', 'Y', 'S', 'T', 'R', 'A', 'N',
                                                                  'D', '-', 'K', 'S', 'P', 'K', 0,   0};

// The timeout argument that the transmit operations take and do not use; key generations state a longer one.
inline constexpr uint32_t kCommandTimeout = 10000;

// The card's challenge: the initial value of a MAC and the seed of a PIN block's mask.
inline constexpr size_t kChallengeSize = 8;
inline constexpr std::array<uint8_t, 5> kGetChallengeCommand{CLA_ISO, INS_GET_CHALLENGE, 0x00, 0x00, kChallengeSize};

} // namespace useal
