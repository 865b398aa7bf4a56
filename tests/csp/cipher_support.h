// What the cipher tests share: the slot's objects read back through the DLL's own PKCS#11 interface (the provider's
// keys are objects of the slot), the same key value in the platform's software provider, and the cipher calls with
// their results as bytes.
#pragma once

#include "csp_fixture.h"
#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <optional>
#include <vector>

namespace useal::test {

// A PKCS#11 session on the first token, in this process: it sees the objects that the provider's contexts make.
class TokenObjects {
public:
    TokenObjects();
    ~TokenObjects();
    TokenObjects(const TokenObjects&) = delete;
    TokenObjects& operator=(const TokenObjects&) = delete;

    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);
    // Empty when the object has no such attribute or withholds it.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // The attribute of the one object of the class and type; empty, with a failed test, when there is not one.
    Bytes OnlyAttribute(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, CK_ATTRIBUTE_TYPE type);

private:
    const CK_FUNCTION_LIST* m_p11 = nullptr;
    CK_SESSION_HANDLE m_session = 0;
};

// The platform's software provider of the AES type, which has DES, 3DES, RC2 and RC4 as well.
Provider AesSoftwareProvider();

// A key of the software provider with the given value, imported as a plaintext blob.
void ImportPlainKey(HCRYPTPROV provider, ALG_ID algid, ByteView value, HCRYPTKEY* key);

// KP_IV (when given) and KP_MODE on a key; false when the provider refuses one.
bool SetIvAndMode(HCRYPTKEY key, ByteView iv, DWORD mode);

// One CryptEncrypt of `data` in a buffer of `room` bytes (at least the data's size); nothing when the call fails,
// with GetLastError telling why.
std::optional<Bytes> EncryptPart(HCRYPTKEY key, ByteView data, bool final, size_t room);
// With room for what a block cipher or SM2 adds.
std::optional<Bytes> Encrypt(HCRYPTKEY key, ByteView data, bool final = true);
std::optional<Bytes> Decrypt(HCRYPTKEY key, ByteView data, bool final = true);

// The RSA public key of the numbers of a PKCS#11 object: OpenSSL's PKCS#1 v1.5 encryption of `data`, big-endian.
Bytes OpenSslRsaEncrypt(ByteView modulus, ByteView exponent, ByteView data);

Bytes Reversed(ByteView bytes);

} // namespace useal::test
