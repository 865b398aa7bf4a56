// The driver's key, personalisation, application-file and cipher commands are not part of this build yet, but its
// table of operations needs a body for each. Here each one fails the test that reaches it. This file goes when
// those commands arrive in module/token.
#include "token/token6kmq.h"

#include <gtest/gtest.h>

namespace useal {
namespace {

// Records a non-fatal failure and returns, so the test runs on and may report more failures that
// follow from this one. Since the failure is recorded before the caller sees the result, even a
// test that expects CKR_FUNCTION_NOT_SUPPORTED fails.
CK_RV Pending(const char* name) {
    ADD_FAILURE() << name << " is not built yet";
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace

// The parameters stay unnamed because the body reads none of them. Their types must still match
// the class declaration, or the definition does not compile.
CK_RV CToken6kMQ::SetLabel(const char*) {
    return Pending("SetLabel");
}

CK_RV CToken6kMQ::LowLevelPKIInit(const LowLevelInitParams*, const uint8_t*) {
    return Pending("LowLevelPKIInit");
}

// Nothing is written through the two pointers, so the caller finds its own earlier values there.
CK_RV CToken6kMQ::guomi_GetValidDFName(uint8_t*, uint32_t*) {
    return Pending("guomi_GetValidDFName");
}

CK_RV CToken6kMQ::guomi_CreateMF() {
    return Pending("guomi_CreateMF");
}

CK_RV CToken6kMQ::guomi_CreateApplication(uint32_t, const char*, const char*, uint8_t, const char*, uint8_t, uint32_t) {
    return Pending("guomi_CreateApplication");
}

CK_RV CToken6kMQ::CreateFileDirectory(uint8_t, uint32_t) {
    return Pending("CreateFileDirectory");
}

CK_RV CToken6kMQ::WriteTokenInfoRecord(const uint8_t*) {
    return Pending("WriteTokenInfoRecord");
}

// The name in the message is typed by hand and not taken from the method, so it has to be changed
// along with it.
CK_RV CToken6kMQ::UpdateAppList(uint8_t, const char*, uint32_t) {
    return Pending("UpdateAppList");
}

CK_RV CToken6kMQ::CreateAppFile(uint8_t, uint32_t, const uint8_t*) {
    return Pending("CreateAppFile");
}

CK_RV CToken6kMQ::DeleteAppFile(uint8_t, uint32_t, const uint8_t*) {
    return Pending("DeleteAppFile");
}

CK_RV CToken6kMQ::EnumAppFiles(uint8_t*, int32_t, uint32_t*) {
    return Pending("EnumAppFiles");
}

// No argument is checked: an index or size that is out of range gets the same result as a good
// one.
CK_RV CToken6kMQ::RSAGenerateKeyPair(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return Pending("RSAGenerateKeyPair");
}

CK_RV CToken6kMQ::RSAWritePubKey(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
    return Pending("RSAWritePubKey");
}

CK_RV CToken6kMQ::RSASignPkcs(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return Pending("RSASignPkcs");
}

// The seven pointers at the end have the same type, so the compiler cannot tell a caller that two
// of them are swapped.
CK_RV CToken6kMQ::RSAWritePrvKey(uint8_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, const uint8_t*,
                                 const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*) {
    return Pending("RSAWritePrvKey");
}

CK_RV CToken6kMQ::ECCGenerateKeyPair(uint8_t, uint8_t, uint8_t, uint32_t) {
    return Pending("ECCGenerateKeyPair");
}

CK_RV CToken6kMQ::ECCWritePrvKey(uint8_t, const uint8_t*, uint32_t) {
    return Pending("ECCWritePrvKey");
}

CK_RV CToken6kMQ::ECCWritePubKey(uint8_t, const uint8_t*, uint32_t) {
    return Pending("ECCWritePubKey");
}

// A caller that asks for a size gets none: the number it passed in stays as it was.
CK_RV CToken6kMQ::ECCReadPubKey(uint8_t, uint8_t*, uint32_t*) {
    return Pending("ECCReadPubKey");
}

CK_RV CToken6kMQ::ECCSign(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return Pending("ECCSign");
}

CK_RV CToken6kMQ::SM2Decrypt(uint8_t, const Struct_ECCCIPHERBLOB*, uint8_t*, uint32_t*) {
    return Pending("SM2Decrypt");
}

CK_RV CToken6kMQ::ImportSM1Key(uint8_t, uint32_t, const Struct_ECCCIPHERBLOB*) {
    return Pending("ImportSM1Key");
}

CK_RV CToken6kMQ::ImportECCKeyPair(uint8_t, const uint8_t*, uint32_t, const Struct_ECCPUBLICKEYBLOB*) {
    return Pending("ImportECCKeyPair");
}

CK_RV CToken6kMQ::RSAPrvRawCipher(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return Pending("RSAPrvRawCipher");
}

CK_RV CToken6kMQ::RSAReadPubKey(uint8_t, uint8_t*, uint32_t*, uint8_t*, uint32_t*, uint32_t) {
    return Pending("RSAReadPubKey");
}

CK_RV CToken6kMQ::GetTokenModel(uint8_t*) {
    return Pending("GetTokenModel");
}

// SCB2EcbCipher and SMS4EcbCipher take the same list of types, so a call to the wrong one
// compiles; only the name in the failure tells them apart.
CK_RV CToken6kMQ::SSF33EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                 uint8_t) {
    return Pending("SSF33EcbCipher");
}

CK_RV CToken6kMQ::SSF33CbcEncrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                  uint32_t) {
    return Pending("SSF33CbcEncrypt");
}

CK_RV CToken6kMQ::SSF33CbcDecrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                  uint32_t) {
    return Pending("SSF33CbcDecrypt");
}

CK_RV CToken6kMQ::SCB2EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                uint8_t) {
    return Pending("SCB2EcbCipher");
}

CK_RV CToken6kMQ::SCB2CbcEncrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                 uint32_t) {
    return Pending("SCB2CbcEncrypt");
}

CK_RV CToken6kMQ::SCB2CbcDecrypt(uint32_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                 uint32_t) {
    return Pending("SCB2CbcDecrypt");
}

CK_RV CToken6kMQ::SymmCipher(uint32_t, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t,
                             uint8_t) {
    return Pending("SymmCipher");
}

CK_RV CToken6kMQ::SMS4EcbCipher(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t,
                                uint8_t) {
    return Pending("SMS4EcbCipher");
}

// The fourth parameter is writable here and in SMS4CbcDecrypt, while the SSF33 and SCB2 pairs take
// it as const. Making them alike would break the match with the declaration.
CK_RV CToken6kMQ::SMS4CbcEncrypt(uint32_t, const uint8_t*, uint32_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
    return Pending("SMS4CbcEncrypt");
}

CK_RV CToken6kMQ::SMS4CbcDecrypt(uint32_t, const uint8_t*, uint32_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
    return Pending("SMS4CbcDecrypt");
}

CK_RV CToken6kMQ::ImportSecretKey(uint8_t, uint32_t, const uint8_t*, uint32_t) {
    return Pending("ImportSecretKey");
}

CK_RV CToken6kMQ::ImportSelf(uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return Pending("ImportSelf");
}

// No command goes out, so the card keeps its files and the command log gains no entry.
CK_RV CToken6kMQ::DeleteMF() {
    return Pending("DeleteMF");
}

// The output buffer keeps the caller's fill, so a comparison after this call fails as well.
CK_RV CToken6kMQ::SymmCipherWithKey(uint8_t, uint32_t, const uint8_t*, uint8_t*, uint32_t, uint8_t) {
    return Pending("SymmCipherWithKey");
}

CK_RV CToken6kMQ::CreateBinaryFile(uint16_t) {
    return Pending("CreateBinaryFile");
}

CK_RV CToken6kMQ::FormatToken() {
    return Pending("FormatToken");
}

CK_RV CToken6kMQ::SetOEM_ID(const uint8_t*) {
    return Pending("SetOEM_ID");
}

CK_RV CToken6kMQ::cmdWriteKeyUpdate(uint8_t, uint8_t, const uint8_t*, uint8_t) {
    return Pending("cmdWriteKeyUpdate");
}

} // namespace useal
