// The token interface: every command that the module may ask of a token, in a fixed slot order. Everything above the
// driver reaches the card through it. Results are CK_RV unless a slot says otherwise; the command layer's own
// results are the 16-bit status words of status_words.h.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "token/token_owner.h"
#include "token/token_records.h"

#include <cstdint>
#include <map>
#include <string>

// The GM/T 0016 blobs that the key imports read; their layout is the standard's (the SKF header declares them).
struct Struct_ECCCIPHERBLOB;
struct Struct_ECCPUBLICKEYBLOB;

namespace useal {

class CApdu;

// The 16-byte form in which a PIN reaches the card.
inline constexpr size_t kPinValueSize = 16;
using PinValue = SecureArray<kPinValueSize>;

// The RSA key index of a container (0 to 8) and the card's key id.
inline constexpr std::array<uint8_t, 9> kKeyIdTable{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// The PIN bits of CK_TOKEN_INFO's flags for the user (shift 0) and the SO (shift kSoPinFlagShift).
inline constexpr uint32_t kSoPinFlagShift = 4;
inline constexpr uint32_t kUserPinStateFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// What the command buffers of the SM2 commands hold: C2 of a decipherment (SM2Decrypt), and of a session key that
// an import deciphers (ImportSM1Key). Longer ciphertexts are refused before anything is sent.
inline constexpr uint32_t kSm2MaxDecipherLength = 217;
inline constexpr uint32_t kSm2MaxImportedKeyLength = 159;

using MechanismMap = std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>;

class CTokenBase {
public:
    // The owner may be null (a driver that no slot keeps); its reader name is what ConnectToken connects to.
    CTokenBase(ITokenOwner* owner, const std::wstring& readerName);
    CTokenBase(const CTokenBase&) = delete;
    CTokenBase& operator=(const CTokenBase&) = delete;

    /* 0 */ virtual ~CTokenBase();
    /* 1 */ virtual uint32_t GetTokenType() = 0;
    /* 2 */ virtual CK_RV KeyIndexToKeyId(uint8_t keyIndex, uint8_t* keyId);
    /* 3 */ virtual CK_RV KeyIdToKeyIndex(uint8_t keyId, uint8_t* keyIndex);
    /* 4 */ virtual CK_RV SetPinIds(uint8_t userPinId, uint8_t soPinId);
    // Begins the card transaction, recovering a reset or lost card; nested calls keep it. Ends with the outermost
    // UnlockToken.
    /* 5 */ virtual CK_RV LockToken() = 0;
    /* 6 */ virtual CK_RV UnlockToken() = 0;
    // The PKI PIN: MD5 of the PIN bytes with every 0xFF made 0xFE. Empty for a null PIN.
    /* 7 */ virtual SecureBytes GetPKIPin(const uint8_t* pin, uint32_t length);
    /* 8 */ virtual CK_RV Reserved8() = 0;
    /* 9 */ virtual CK_RV GenerateRandom(uint8_t* out, uint32_t length) = 0;
    /* 10 */ virtual CK_RV GetSerialNumber(uint8_t* out8) = 0;
    /* 11 */ virtual CK_RV SetLabel(const char* label) = 0;
    /* 12 */ virtual CK_RV GetLabel(uint8_t* out32) = 0;
    /* 13 */ virtual CK_RV GetSpaceInfo(uint8_t* out9) = 0;
    /* 14 */ virtual CK_RV GetDevAuthAlgId(uint8_t* out1) = 0;
    // `tokenInfoRecord` holds kTokenInfoRecordSize bytes, or is null.
    /* 15 */ virtual CK_RV LowLevelPKIInit(const LowLevelInitParams* params, const uint8_t* tokenInfoRecord) = 0;
    /* 16 */ virtual CK_RV SelectPKIApp(const uint8_t* name, uint32_t length) = 0;
    /* 17 */ virtual CK_RV guomi_GetValidDFName(uint8_t* out33, uint32_t* length) = 0;
    /* 18 */ virtual CK_RV guomi_CreateMF() = 0;
    /* 19 */ virtual CK_RV guomi_CreateApplication(uint32_t dfId, const char* name, const char* soPin,
                                                   uint8_t soRetries, const char* userPin, uint8_t userRetries,
                                                   uint32_t createRights) = 0;
    /* 20 */ virtual CK_RV CreateFileDirectory(uint8_t entryCount, uint32_t rights) = 0;
    /* 21 */ virtual CK_RV WriteTokenInfoRecord(const uint8_t* record) = 0;
    /* 22 */ virtual CK_RV UpdateAppList(uint8_t appId, const char* name, uint32_t add) = 0;
    /* 23 */ virtual bool GetStoreInitFlag() = 0;
    /* 24 */ virtual CK_RV ChangeDevAuth(const uint8_t* oldKey, uint32_t oldLength, const uint8_t* newKey,
                                         uint32_t newLength) = 0;
    // 25 to 27 answer GM/T 0016 codes; `attribute` holds kFileAttributeSize bytes.
    /* 25 */ virtual CK_RV CreateAppFile(uint8_t entry, uint32_t unused, const uint8_t* attribute) = 0;
    /* 26 */ virtual CK_RV DeleteAppFile(uint8_t entry, uint32_t unused, const uint8_t* entryCopy) = 0;
    /* 27 */ virtual CK_RV EnumAppFiles(uint8_t* out, int32_t capacity, uint32_t* outLength) = 0;
    // User type 1 is the user, any other the SO. With the hash flag clear the PIN is the 16-byte PIN value itself.
    /* 28 */ virtual CK_RV VerifyPIN(uint8_t hashFlag, uint32_t userType, const uint8_t* pin, uint32_t length) = 0;
    /* 29 */ virtual CK_RV ReloadUserPin(ByteView soPinValue, const uint8_t* newPin, uint32_t length) = 0;
    /* 30 */ virtual CK_RV ChangePIN(uint32_t userType, const uint8_t* oldPin, uint32_t oldLength,
                                     const uint8_t* newPin, uint32_t newLength) = 0;
    /* 31 */ virtual CK_RV GetVerifiedPin(PinValue& out);
    /* 32 */ virtual CK_RV GetPinInfo(PinInfo* info) = 0;
    /* 33 */ virtual uint8_t GetMaxRSAKeyIndex() = 0;
    /* 34 */ virtual uint8_t GetMinRSAKeyIndex();
    /* 35 */ virtual uint8_t GetMinECCKeyIndex();
    /* 36 */ virtual uint8_t GetMaxECCKeyIndex();
    /* 37 */ virtual bool Reserved37() = 0;
    /* 38 */ virtual CK_RV RSAGenerateKeyPair(uint8_t keyIndex, uint8_t unused, uint32_t modulusBits,
                                              const uint8_t* exponent, uint32_t exponentLength, uint8_t* out,
                                              uint32_t* outLength) = 0;
    /* 39 */ virtual CK_RV RSAWritePubKey(uint8_t keyIndex, const uint8_t* modulus, uint32_t modulusLength,
                                          const uint8_t* exponent, uint32_t exponentLength) = 0;
    /* 40 */ virtual CK_RV RSASignPkcs(uint8_t keyIndex, const uint8_t* data, uint32_t length, uint8_t* signature,
                                       uint32_t* signatureLength) = 0;
    // N and D have modulusBits / 8 bytes, the CRT values half as many.
    /* 41 */ virtual CK_RV RSAWritePrvKey(uint8_t keyIndex, const uint8_t* exponent, uint32_t exponentLength,
                                          uint32_t modulusBits, const uint8_t* n, const uint8_t* d, const uint8_t* p,
                                          const uint8_t* q, const uint8_t* dp, const uint8_t* dq,
                                          const uint8_t* qp) = 0;
    /* 42 */ virtual CK_RV Reserved42();
    /* 43 */ virtual CK_RV ECCGenerateKeyPair(uint8_t keyIndex, uint8_t unused1, uint8_t unused2, uint32_t keyBits) = 0;
    /* 44 */ virtual CK_RV ECCWritePrvKey(uint8_t keyIndex, const uint8_t* key, uint32_t length) = 0;
    /* 45 */ virtual CK_RV ECCWritePubKey(uint8_t keyIndex, const uint8_t* key, uint32_t length) = 0;
    /* 46 */ virtual CK_RV ECCReadPubKey(uint8_t keyIndex, uint8_t* out, uint32_t* length) = 0;
    // r and s right-aligned in two 64-byte halves of `out128`.
    /* 47 */ virtual CK_RV ECCSign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLength, uint8_t* out128,
                                   uint32_t* outLength) = 0;
    /* 48 */ virtual CK_RV Reserved48() = 0;
    /* 49 */ virtual CK_RV Reserved49() = 0;
    /* 50 */ virtual CK_RV SM2Decrypt(uint8_t keyIndex, const Struct_ECCCIPHERBLOB* blob, uint8_t* out,
                                      uint32_t* length) = 0;
    /* 51 */ virtual CK_RV ImportSM1Key(uint8_t keyIndex, uint32_t algorithmId, const Struct_ECCCIPHERBLOB* blob) = 0;
    /* 52 */ virtual CK_RV ImportECCKeyPair(uint8_t keyIndex, const uint8_t* encryptedPrivateKey64, uint32_t unused,
                                            const Struct_ECCPUBLICKEYBLOB* publicKey) = 0;
    /* 53 */ virtual CK_RV ECCPublicKeyOp() = 0;
    /* 54 */ virtual CK_RV HashInit() = 0;
    /* 55 */ virtual CK_RV HashUpdate() = 0;
    /* 56 */ virtual CK_RV HashFinal() = 0;
    /* 57 */ virtual CK_RV RSAPrvRawCipher(uint8_t keyIndex, const uint8_t* in, uint32_t length, uint8_t* out,
                                           uint32_t* outLength) = 0;
    /* 58 */ virtual CK_RV RSAReadPubKey(uint8_t keyIndex, uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent,
                                         uint32_t* exponentLength, uint32_t unused) = 0;
    /* 59 */ virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    /* 60 */ virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
    /* 61 */ virtual CK_RV GetTokenModel(uint8_t* out) = 0;
    // Major and minor version into `out2`; a failing card's status word as the result.
    /* 62 */ virtual CK_RV GetCosVer(uint8_t* out2) = 0;
    /* 63 */ virtual CK_RV ConnectToken() = 0;
    /* 64 */ virtual CK_RV ProbeOptionalMechanisms() = 0;
    /* 65 */ virtual CK_RV DisConnectToken() = 0;
    /* 66 */ virtual CK_RV GetOEM_ID(uint8_t* out4) = 0;
    /* 67 */ virtual CK_RV GetAtr(uint8_t* out, uint32_t* length) = 0;
    /* 68 */ virtual uint32_t GetTokenFlags();
    // The on-card ciphers: 16-byte key and blocks; `algorithmId` is not read.
    /* 69 */ virtual CK_RV SSF33EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                          const uint8_t* in, uint8_t* out, uint32_t length, uint8_t encrypt,
                                          uint8_t unused);
    /* 70 */ virtual CK_RV SSF33CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                           const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t length);
    /* 71 */ virtual CK_RV SSF33CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                           const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t length);
    /* 72 */ virtual CK_RV SCB2EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                         const uint8_t* in, uint8_t* out, uint32_t length, uint8_t encrypt,
                                         uint8_t unused);
    /* 73 */ virtual CK_RV SCB2CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                          const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t length);
    /* 74 */ virtual CK_RV SCB2CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                          const uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t length);
    /* 75 */ virtual CK_RV SymmCipher(uint32_t algorithmId, uint32_t mechanism, const uint8_t* key, uint32_t keyLength,
                                      const uint8_t* in, uint8_t* out, uint32_t length, uint8_t encrypt) = 0;
    /* 76 */ virtual CK_RV SMS4EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength,
                                         const uint8_t* in, uint8_t* out, uint32_t length, uint8_t encrypt,
                                         uint8_t unused);
    // The IV is updated in place.
    /* 77 */ virtual CK_RV SMS4CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, uint32_t length);
    /* 78 */ virtual CK_RV SMS4CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, uint32_t length);
    /* 79 */ virtual CK_RV ImportSecretKey(uint8_t keyIndex, uint32_t keyType, const uint8_t* wrappedKey,
                                           uint32_t length);
    /* 80 */ virtual CK_RV ImportSelf(uint8_t keyIndex, uint8_t instruction, const uint8_t* data, uint32_t length,
                                      uint8_t* out, uint32_t* outLength);
    /* 81 */ virtual CK_RV Reserved81();
    /* 82 */ virtual CK_RV EndTransaction() = 0;
    /* 83 */ virtual CK_RV cmdReadBinary(uint16_t fid, uint8_t* out, uint32_t offset, uint32_t length) = 0;
    /* 84 */ virtual CK_RV cmdWriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) = 0;
    // The card's status word is itself the result when it is neither 9000 nor mended by selecting the application.
    /* 85 */ virtual CK_RV cmdGetFileSize(uint16_t fid, uint32_t* size) = 0;
    /* 86 */ virtual CK_RV cmdSelectFile(uint16_t fid) = 0;
    /* 87 */ virtual CK_RV cmdDeleteFile(uint8_t fileKind, uint16_t fid) = 0;
    /* 88 */ virtual CK_RV DeleteMF() = 0;
    /* 89 */ virtual CK_RV Reserved89() = 0;
    /* 90 */ virtual CK_RV WriteTaggedData() = 0;
    /* 91 */ virtual uint16_t GetStoreFileId(uint32_t index) = 0;
    /* 92 */ virtual CK_RV BeginKeyGeneration(uint32_t kind);
    // A raw command from outside the driver, sent in mode 0, 1 or 2 with the caller's key.
    /* 93 */ virtual CK_RV TransmitAPDU(const uint8_t* command, uint32_t length, uint8_t* answer,
                                        uint32_t* answerLength, uint32_t mode, const uint8_t* key, uint32_t keyLength);
    /* 94 */ virtual CK_RV cmdGetHardwareInfo(HardwareInfo* info);
    // Erases the card's file system after the SO PIN has been verified.
    /* 95 */ virtual CK_RV ResetFileSystem(const uint8_t* soPin, uint32_t length);
    /* 96 */ virtual CK_RV Reserved96();
    /* 97 */ virtual CK_RV Reserved97();
    /* 98 */ virtual CK_RV Reserved98();
    /* 99 */ virtual CK_RV Reserved99();
    /* 100 */ virtual CK_RV Reserved100();
    // `keyAndData` holds the 16-byte key and then the data; `totalLength` counts both.
    /* 101 */ virtual CK_RV SymmCipherWithKey(uint8_t keySlot, uint32_t mechanism, const uint8_t* keyAndData,
                                              uint8_t* out, uint32_t totalLength, uint8_t encrypt) = 0;
    /* 102 */ virtual CK_RV cmdGetPinErrCount(uint8_t pinReference, uint8_t* out1) = 0;
    // Serialises the command in the given mode (fetching a challenge for a keyed one) and sends it: the status
    // word. `timeout` is not used.
    /* 103 */ virtual uint16_t im_TransmitAPDU(const CApdu* apdu, uint8_t* answer, uint32_t* answerLength,
                                               const uint8_t* key, uint8_t keyLength, uint8_t mode,
                                               uint32_t timeout) = 0;

    // True when the mechanism runs on the token: in the map and with CKF_HW.
    bool IsMechanismSupported(CK_MECHANISM_TYPE type) const;

protected:
    ITokenOwner* m_owner;
    CK_TOKEN_INFO m_tokenInfo{}; // only `flags` is kept: the PIN bits
    // What the last successful user verification or user PIN change sent; all zero until then.
    PinValue m_verifiedPin;
    std::wstring m_readerName;
    MechanismMap m_mechanisms;
};

} // namespace useal
