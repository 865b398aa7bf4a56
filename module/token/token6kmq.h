// The driver of the 6200MQ token: ISO 7816 APDUs over PC/SC, with secure messaging, response chaining and recovery
// from a reset or lost card. One source file per job: token6kmq_transport.cpp (PC/SC), _sm (secure messaging),
// _files, _pin, _keys, _personalise, _appfiles, _ciphers, _application, _mechanisms, _device.
#pragma once

#include "token/apdu.h"
#include "token/card_commands.h"
#include "token/status_words.h"
#include "token/token_base.h"

#include <windows.h>
#include <winscard.h>

namespace useal {

class CToken6kMQ : public CTokenBase {
public:
    // The reader and token type for which a slot creates this driver.
    static constexpr uint32_t kTokenType = 18;
    static constexpr uint32_t kDefaultMaxApduDataSize = 4096;
    // What every transport buffer holds beyond the largest APDU data size.
    static constexpr uint32_t kBufferMargin = 512;

    CToken6kMQ(ITokenOwner* owner, const std::wstring& readerName);
    ~CToken6kMQ() override;

    uint32_t GetTokenType() override;
    CK_RV LockToken() override;
    CK_RV UnlockToken() override;
    CK_RV Reserved8() override;
    CK_RV GenerateRandom(uint8_t* out, uint32_t length) override;
    CK_RV GetSerialNumber(uint8_t* out8) override;
    CK_RV SetLabel(const char* label) override;
    CK_RV GetLabel(uint8_t* out32) override;
    CK_RV GetSpaceInfo(uint8_t* out9) override;
    CK_RV GetDevAuthAlgId(uint8_t* out1) override;
    CK_RV LowLevelPKIInit(const LowLevelInitParams* params, const uint8_t* tokenInfoRecord) override;
    CK_RV SelectPKIApp(const uint8_t* name, uint32_t length) override;
    CK_RV guomi_GetValidDFName(uint8_t* out33, uint32_t* length) override;
    CK_RV guomi_CreateMF() override;
    CK_RV guomi_CreateApplication(uint32_t dfId, const char* name, const char* soPin, uint8_t soRetries,
                                  const char* userPin, uint8_t userRetries, uint32_t createRights) override;
    CK_RV CreateFileDirectory(uint8_t entryCount, uint32_t rights) override;
    CK_RV WriteTokenInfoRecord(const uint8_t* record) override;
    CK_RV UpdateAppList(uint8_t appId, const char* name, uint32_t add) override;
    bool GetStoreInitFlag() override;
    CK_RV ChangeDevAuth(const uint8_t* oldKey, uint32_t oldLength, const uint8_t* newKey, uint32_t newLength) override;
    CK_RV CreateAppFile(uint8_t entry, uint32_t unused, const uint8_t* attribute) override;
    CK_RV DeleteAppFile(uint8_t entry, uint32_t unused, const uint8_t* entryCopy) override;
    CK_RV EnumAppFiles(uint8_t* out, int32_t capacity, uint32_t* outLength) override;
    CK_RV VerifyPIN(uint8_t hashFlag, uint32_t userType, const uint8_t* pin, uint32_t length) override;
    CK_RV ReloadUserPin(ByteView soPinValue, const uint8_t* newPin, uint32_t length) override;
    CK_RV ChangePIN(uint32_t userType, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                    uint32_t newLength) override;
    CK_RV GetPinInfo(PinInfo* info) override;
    uint8_t GetMaxRSAKeyIndex() override;
    uint8_t GetMaxECCKeyIndex() override;
    bool Reserved37() override;
    CK_RV RSAGenerateKeyPair(uint8_t keyIndex, uint8_t unused, uint32_t modulusBits, const uint8_t* exponent,
                             uint32_t exponentLength, uint8_t* out, uint32_t* outLength) override;
    CK_RV RSAWritePubKey(uint8_t keyIndex, const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                         uint32_t exponentLength) override;
    CK_RV RSASignPkcs(uint8_t keyIndex, const uint8_t* data, uint32_t length, uint8_t* signature,
                      uint32_t* signatureLength) override;
    CK_RV RSAWritePrvKey(uint8_t keyIndex, const uint8_t* exponent, uint32_t exponentLength, uint32_t modulusBits,
                         const uint8_t* n, const uint8_t* d, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                         const uint8_t* dq, const uint8_t* qp) override;
    CK_RV ECCGenerateKeyPair(uint8_t keyIndex, uint8_t unused1, uint8_t unused2, uint32_t keyBits) override;
    CK_RV ECCWritePrvKey(uint8_t keyIndex, const uint8_t* key, uint32_t length) override;
    CK_RV ECCWritePubKey(uint8_t keyIndex, const uint8_t* key, uint32_t length) override;
    CK_RV ECCReadPubKey(uint8_t keyIndex, uint8_t* out, uint32_t* length) override;
    CK_RV ECCSign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLength, uint8_t* out128,
                  uint32_t* outLength) override;
    CK_RV Reserved48() override;
    CK_RV Reserved49() override;
    CK_RV SM2Decrypt(uint8_t keyIndex, const Struct_ECCCIPHERBLOB* blob, uint8_t* out, uint32_t* length) override;
    CK_RV ImportSM1Key(uint8_t keyIndex, uint32_t algorithmId, const Struct_ECCCIPHERBLOB* blob) override;
    CK_RV ImportECCKeyPair(uint8_t keyIndex, const uint8_t* encryptedPrivateKey64, uint32_t unused,
                           const Struct_ECCPUBLICKEYBLOB* publicKey) override;
    CK_RV ECCPublicKeyOp() override;
    CK_RV HashInit() override;
    CK_RV HashUpdate() override;
    CK_RV HashFinal() override;
    CK_RV RSAPrvRawCipher(uint8_t keyIndex, const uint8_t* in, uint32_t length, uint8_t* out,
                          uint32_t* outLength) override;
    CK_RV RSAReadPubKey(uint8_t keyIndex, uint8_t* modulus, uint32_t* modulusLength, uint8_t* exponent,
                        uint32_t* exponentLength, uint32_t unused) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    CK_RV GetTokenModel(uint8_t* out) override;
    CK_RV GetCosVer(uint8_t* out2) override;
    CK_RV ConnectToken() override;
    CK_RV ProbeOptionalMechanisms() override;
    CK_RV DisConnectToken() override;
    CK_RV GetOEM_ID(uint8_t* out4) override;
    CK_RV GetAtr(uint8_t* out, uint32_t* length) override;
    CK_RV SSF33EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                         uint32_t length, uint8_t encrypt, uint8_t unused) override;
    CK_RV SSF33CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                          const uint8_t* in, uint8_t* out, uint32_t length) override;
    CK_RV SSF33CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                          const uint8_t* in, uint8_t* out, uint32_t length) override;
    CK_RV SCB2EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                        uint32_t length, uint8_t encrypt, uint8_t unused) override;
    CK_RV SCB2CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                         const uint8_t* in, uint8_t* out, uint32_t length) override;
    CK_RV SCB2CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                         const uint8_t* in, uint8_t* out, uint32_t length) override;
    CK_RV SymmCipher(uint32_t algorithmId, uint32_t mechanism, const uint8_t* key, uint32_t keyLength,
                     const uint8_t* in, uint8_t* out, uint32_t length, uint8_t encrypt) override;
    CK_RV SMS4EcbCipher(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out,
                        uint32_t length, uint8_t encrypt, uint8_t unused) override;
    CK_RV SMS4CbcEncrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, uint8_t* iv, const uint8_t* in,
                         uint8_t* out, uint32_t length) override;
    CK_RV SMS4CbcDecrypt(uint32_t algorithmId, const uint8_t* key, uint32_t keyLength, uint8_t* iv, const uint8_t* in,
                         uint8_t* out, uint32_t length) override;
    CK_RV ImportSecretKey(uint8_t keyIndex, uint32_t keyType, const uint8_t* wrappedKey, uint32_t length) override;
    CK_RV ImportSelf(uint8_t keyIndex, uint8_t instruction, const uint8_t* data, uint32_t length, uint8_t* out,
                     uint32_t* outLength) override;
    CK_RV EndTransaction() override;
    CK_RV cmdReadBinary(uint16_t fid, uint8_t* out, uint32_t offset, uint32_t length) override;
    CK_RV cmdWriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) override;
    CK_RV cmdGetFileSize(uint16_t fid, uint32_t* size) override;
    CK_RV cmdSelectFile(uint16_t fid) override;
    CK_RV cmdDeleteFile(uint8_t fileKind, uint16_t fid) override;
    CK_RV DeleteMF() override;
    CK_RV Reserved89() override;
    CK_RV WriteTaggedData() override;
    uint16_t GetStoreFileId(uint32_t index) override;
    CK_RV TransmitAPDU(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength, uint32_t mode,
                       const uint8_t* key, uint32_t keyLength) override;
    CK_RV SymmCipherWithKey(uint8_t keySlot, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* out,
                            uint32_t totalLength, uint8_t encrypt) override;
    CK_RV cmdGetPinErrCount(uint8_t pinReference, uint8_t* out1) override;
    uint16_t im_TransmitAPDU(const CApdu* apdu, uint8_t* answer, uint32_t* answerLength, const uint8_t* key,
                             uint8_t keyLength, uint8_t mode, uint32_t timeout) override;

    /* 104 */ virtual CK_RV CreateBinaryFile(uint16_t fid);
    /* 105 */ virtual CK_RV FormatToken();
    /* 106 */ virtual CK_RV SetOEM_ID(const uint8_t* id4);
    /* 107 */ virtual CK_RV ProbeSSF33();
    /* 108 */ virtual CK_RV ProbeSCB2();
    /* 109 */ virtual CK_RV cmdWriteKeyUpdate(uint8_t keyId, uint8_t usage, const uint8_t* key, uint8_t keyLength);
    /* 110 */ virtual CK_RV cmdVerifySOPin(uint8_t hashFlag, const uint8_t* pin, uint32_t length);
    /* 111 */ virtual CK_RV cmdVerifyUserPIN(uint8_t hashFlag, const uint8_t* pin, uint32_t length);
    /* 112 */ virtual CK_RV cmdChangeUserPIN(const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                             uint32_t newLength);
    /* 113 */ virtual CK_RV cmdChangeSOPIN(const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                           uint32_t newLength);

    // Turns a command into its bytes on the wire, protected with `key` and the card's `challenge` in modes 1 and 2.
    // `*length` is the capacity on entry and the command's length on return. CKR_OK or CKR_ARGUMENTS_BAD.
    static CK_RV _SerializeApdu(const CApdu* apdu, uint8_t* out, uint32_t* length, const uint8_t* key,
                                uint8_t keyLength, const uint8_t* challenge, uint8_t mode);

    // The status word of a command and its answer data. With no answer length no data is handed out; with no answer
    // buffer only the data length; a buffer too small for the data gets 0xFFFD and the length needed.
    uint16_t _Transmit(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength);

    // The key-pair commands that personalisation and the PIN commands use on the PIN-wrap key. SM2ReadPubKey is
    // defined with the PIN commands (token6kmq_pin.cpp), which wrap every PIN block under that key.
    CK_RV SM2GenerateKeyPair(uint8_t keyId, uint8_t unused1, uint8_t unused2, uint8_t keyType);
    CK_RV SM2ReadPubKey(uint8_t keyId, uint8_t keyType, uint8_t* out, uint32_t* length);

    // The header of a wrapped PIN command and the PIN whose state bits it touches.
    struct PinCommand;

    uint32_t MaxApduDataSize() const { return m_maxApduDataSize; }
    uint32_t ActiveProtocol() const { return m_activeProtocol; }

protected:
    // The PC/SC transport.
    const SCARD_IO_REQUEST* _GetSendPci() const;
    CK_RV _SCardTransmitWithRecovery(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength,
                                     uint32_t timeout);
    // One exchange with its 61 xx chain: the PC/SC result, the answer's length in `*received`.
    LONG _TransmitChained(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                          uint32_t* received);
    CK_RV _GetMaxApduSize(uint32_t* size);
    // The transaction of the outermost LockToken, with the recovery of a lost or reset card.
    CK_RV _BeginTransaction();
    CK_RV _EndTransaction(bool trace);
    // Closes the card handle and, after a service failure, the context too.
    void _DropConnection(bool releaseContext);
    // SCardReconnect with a reset, then the PKI application; what a card that was reset needs.
    CK_RV _ReconnectAfterReset();
    // Verifies the kept user PIN again on a card that has forgotten it; a PIN that the card refuses is forgotten.
    void _ReverifyKeptPin();
    uint32_t _TransportBufferSize() const { return m_maxApduDataSize + kBufferMargin; }

    // Card files.
    CK_RV SelectFileByFID(const uint8_t* fid2);

    // The PIN commands: the block, masked with a fresh challenge and wrapped under the card's PIN-wrap key, then the
    // PIN bits of the answer. `status`, when given, receives the card's answer.
    CK_RV _SendWrappedPinBlock(const PinCommand& command, ByteView block, uint16_t* status = nullptr);
    CK_RV _VerifyUserPinValue(const PinValue& value, uint16_t* status);
    void _UpdatePinFlags(uint32_t shift, uint8_t maxTries, uint8_t triesLeft);

    // Personalisation and applications.
    CK_RV _CreatePinWrapKey();
    CK_RV _InstallAppKeys();

    // The optional ciphers' probe: 0, CKR_KEY_FUNCTION_NOT_PERMITTED or CKR_DEVICE_ERROR.
    CK_RV _ProbeCipher(uint8_t instruction);
    template <size_t Count>
    void _InsertMechanisms(const std::array<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>, Count>& rows) {
        m_mechanisms.insert(rows.begin(), rows.end());
    }

    // One command without data answered into a buffer of fixed size: the status word, the answer length in `*got`.
    uint16_t _Command(const CApdu& apdu, uint8_t* answer, uint32_t capacity, uint32_t* got = nullptr);

    uint32_t m_activeProtocol = SCARD_PROTOCOL_T1;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    bool m_mechanismsProbed = false;
    bool m_connectionPrepared = false;
    uint32_t m_maxApduDataSize = kDefaultMaxApduDataSize;
    bool m_storeInitFlag = false;
    // LockToken calls that UnlockToken has not yet matched; the card transaction ends with the outermost.
    uint32_t m_lockDepth = 0;
    // While a transmission recovers, the commands of the recovery are not recovered again.
    bool m_recovering = false;
    // The card was reset or connected anew, by a lock or by a transmission, and so has forgotten the user's login:
    // the next outermost LockToken verifies the kept PIN again.
    bool m_reverifyDue = false;
};

} // namespace useal
