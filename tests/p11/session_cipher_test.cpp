// Encryption and decryption of a PKCS#11 session on a ready simulated token, through the inner functions of the
// calls, checked against OpenSSL; and the buffer of pending cipher input on its own.
#include "foundation/owned.h"
#include "objects/obj_rsa_key.h"
#include "p11/data_slicer.h"
#include "p11/environment.h"
#include "p11/session_functions.h"
#include "p11_fixture.h"
#include "support/cipher_cases.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// ---- The pending input on its own ----

TEST(DataSlicer, ReusesItsBufferAndKeepsTheReserveBack) {
    // One run of 40 bytes feeds three appends of 20, 12 and 8, so the pending bytes can be
    // compared with a range of the same sequence at each step.
    const Bytes data = Pattern(40);
    DataSlicer slicer;
    ASSERT_EQ(slicer.Append(data.data(), 20), CKR_OK);
    // The start value 99 is no right answer, so the check below shows that GetBlocks wrote the
    // length.
    uint32_t length = 99;
    // Of 20 pending bytes, two whole blocks of 8 can go out and 4 stay behind. The returned
    // pointer is the start of the pending bytes themselves, and asking consumes nothing.
    EXPECT_EQ(slicer.GetBlocks(8, &length, 0), slicer.Data());
    EXPECT_EQ(length, 16u);
    // With a reserve of one block, only what lies before the last whole block comes out.
    EXPECT_NE(slicer.GetBlocks(8, &length, 8), nullptr);
    EXPECT_EQ(length, 8u);
    // Holding 8 of the 20 bytes back leaves less than one block of 16, so the answer is null and a
    // length of zero.
    EXPECT_EQ(slicer.GetBlocks(16, &length, 8), nullptr);
    EXPECT_EQ(length, 0u);

    // Consumed bytes make room at the front: the pending bytes move and keep their order.
    slicer.Consume(16);
    // Sixteen bytes were consumed, so Data has moved on by 16 and stepping back finds the front of
    // the buffer. The 4 bytes left and the 12 appended next make the 16 pending bytes that start
    // there again.
    const uint8_t* buffer = slicer.Data() - 16;
    ASSERT_EQ(slicer.Append(data.data() + 20, 12), CKR_OK);
    EXPECT_EQ(slicer.Data(), buffer);
    EXPECT_EQ(Bytes(slicer.Data(), slicer.Data() + slicer.Pending()), Bytes(data.begin() + 16, data.begin() + 32));
    // No room even then: it grows to hold everything.
    ASSERT_EQ(slicer.Append(data.data() + 32, 8), CKR_OK);
    EXPECT_EQ(Bytes(slicer.Data(), slicer.Data() + slicer.Pending()), Bytes(data.begin() + 16, data.end()));
    // The pending bytes are now 16 + 8 = 24. Peeking at 24 with no reserve just fits, while a
    // reserve of one more byte would need 25 and gives null.
    EXPECT_EQ(slicer.Peek(24, 0), slicer.Data());
    EXPECT_EQ(slicer.Peek(24, 1), nullptr);

    // Swapping with an empty slicer hands over all 24 pending bytes and leaves the source empty.
    // The refused append that follows, a length without data, must not disturb them.
    DataSlicer other;
    other.Swap(slicer);
    EXPECT_EQ(slicer.Pending(), 0u);
    EXPECT_EQ(other.Pending(), 24u);
    EXPECT_EQ(other.Append(nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(other.Pending(), 24u);
}

TEST(CMechanismHolder, OwnsACopyOfTheParameter) {
    Bytes iv = Pattern(16);
    const CK_MECHANISM mechanism{CKM_AES_CBC, iv.data(), 16};
    CMechanismHolder holder;
    // Starting from an error shows that CopyFrom itself reports success through rv.
    CK_RV rv = CKR_GENERAL_ERROR;
    holder.CopyFrom(&mechanism, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // Changing the caller's byte after the copy tells a real copy from a kept pointer: the held
    // parameter must still show the first byte of the pattern.
    iv[0] ^= 0xFF;
    const CK_MECHANISM* held = holder.Get();
    EXPECT_EQ(held->mechanism, CKM_AES_CBC);
    ASSERT_EQ(held->ulParameterLen, 16u);
    EXPECT_TRUE(held->pParameter != iv.data());
    EXPECT_EQ(static_cast<const uint8_t*>(held->pParameter)[0], Pattern(16)[0]);

    CMechanismHolder copy;
    ASSERT_EQ(copy.Assign(holder), CKR_OK);
    // The same check between two holders: writing through the copy must leave the source's
    // parameter as it was.
    copy.Parameter()[0] = 0;
    EXPECT_EQ(holder.Parameter()[0], Pattern(16)[0]);

    // A length of 16 with no parameter behind it is refused. The holder then keeps nothing of the
    // mechanism it held before: type and parameter length are both zero.
    const CK_MECHANISM lying{CKM_AES_CBC, nullptr, 16};
    holder.CopyFrom(&lying, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    EXPECT_EQ(holder.Get()->ulParameterLen, 0u);
    EXPECT_EQ(holder.Type(), 0u);
}

// ---- Through the session ----

CK_OBJECT_CLASS kSecretKey = CKO_SECRET_KEY;
// CK_ATTRIBUTE points to its value through a non-const pointer, so these values are plain
// variables whose address a template can take.
CK_BBOOL kYes = CK_TRUE;

// Copies length bytes starting at from. Nothing is checked here: from + length must not exceed the
// size of bytes.
Bytes Part(const Bytes& bytes, size_t from, size_t length) {
    return {bytes.begin() + from, bytes.begin() + from + length};
}

// Drives the inner calls on the session that the base fixture opened with the user logged in. Keys
// are made directly on the slot under its lock, which each helper releases on return, while the
// _C_ calls are made without holding it. Session().m_opFlags tells afterwards whether an operation
// is still active; zero means none.
class SessionCipher : public UserSessionTest {
protected:
    // Runs once, before the first test of the suite, so the ciphers that OpenSSL is asked for in
    // the comparisons are loaded by then.
    static void SetUpTestSuite() { LoadLegacyCiphers(); }

    // Creates the key from its raw value. The template has no CKA_TOKEN, so the key is a session
    // object of Session() and not one stored on the token.
    uint32_t SecretKey(CK_KEY_TYPE type, const Bytes& value) {
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &kSecretKey, sizeof kSecretKey},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_VALUE, const_cast<uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
        };
        uint32_t handle = 0;
        EXPECT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        EXPECT_EQ(m_slot->CreateObject(attributes, 3, &handle, &Session()), CKR_OK);
        return handle;
    }

    // Generates the pair on the token and returns both handles through the references, since
    // ASSERT needs a void function. The 1024 bits matter to the RSA test: they give a modulus, and
    // so a cipher block, of 128 bytes.
    void RsaPair(uint32_t& publicKey, uint32_t& privateKey) {
        const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1}};
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, privateTemplate, 1, &publicKey, &privateKey,
                                          &Session()),
                  CKR_OK);
    }

    // Rebuilds the public half of a token key for OpenSSL from its modulus and exponent, both read
    // as big-endian bytes. If either attribute is absent, the returned RSA has no key set. There
    // is no private exponent, so it serves public operations only.
    Owned<RSA, RSA_free> OpenSslKey(uint32_t publicKey) {
        CP11ObjBase* key = m_slot->GetObject(publicKey);
        const CP11ObjAttr* n = key ? key->GetAttr(CKA_MODULUS) : nullptr;
        const CP11ObjAttr* e = key ? key->GetAttr(CKA_PUBLIC_EXPONENT) : nullptr;
        Owned<RSA, RSA_free> rsa(RSA_new());
        // RSA_set0_key takes over the two numbers, so they are freed with the RSA object and not
        // here.
        if (n && e)
            RSA_set0_key(rsa.get(), BN_bin2bn(n->Value(), static_cast<int>(n->Length()), nullptr),
                         BN_bin2bn(e->Value(), static_cast<int>(e->Length()), nullptr), nullptr);
        return rsa;
    }

    // The one-part call, given a buffer of the input's length and some room.
    Bytes OnePart(bool encrypt, CK_MECHANISM mechanism, uint32_t key, Bytes data) {
        EXPECT_EQ((encrypt ? _C_EncryptInit : _C_DecryptInit)(m_session, &mechanism, key), CKR_OK);
        // Output can be longer than input: block padding adds up to 16 bytes, and 200 bytes under
        // RSA become 256. With 256 bytes of room on top of the input, both fit without a size
        // query.
        Bytes out(data.size() + 256);
        // Goes in as the room in the buffer and comes back as the bytes written, to which the
        // result is then cut.
        CK_ULONG length = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ((encrypt ? _C_Encrypt : _C_Decrypt)(m_session, data.data(), static_cast<CK_ULONG>(data.size()),
                                                      out.data(), &length),
                  CKR_OK);
        out.resize(length);
        return out;
    }

    // Updates of the given lengths, the rest in a last update, then the final call.
    Bytes InParts(bool encrypt, CK_MECHANISM mechanism, uint32_t key, const Bytes& data, std::vector<size_t> lengths) {
        EXPECT_EQ((encrypt ? _C_EncryptInit : _C_DecryptInit)(m_session, &mechanism, key), CKR_OK);
        // Adds the rest as one more update: 48 bytes with lengths of 10 and 20 leave 18. The given
        // lengths must not add up to more than the data, or the unsigned subtraction would wrap
        // around.
        lengths.push_back(data.size() - std::accumulate(lengths.begin(), lengths.end(), size_t{0}));
        Bytes all;
        size_t at = 0;
        for (const size_t length : lengths) {
            Bytes part = Part(data, at, length);
            at += length;
            // An update can give more than it takes, because bytes pending from earlier updates
            // come out with it. With 16-byte blocks, 18 bytes after 14 pending ones give 32, which
            // the extra room covers.
            Bytes out(length + 32);
            CK_ULONG outLength = static_cast<CK_ULONG>(out.size());
            EXPECT_EQ((encrypt ? _C_EncryptUpdate : _C_DecryptUpdate)(
                          m_session, part.data(), static_cast<CK_ULONG>(length), out.data(), &outLength),
                      CKR_OK);
            all.insert(all.end(), out.begin(), out.begin() + outLength);
        }
        // What is left for the final call is at most the last block, 8 or 16 bytes, so 32 bytes
        // are enough.
        Bytes out(32);
        CK_ULONG outLength = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ((encrypt ? _C_EncryptFinal : _C_DecryptFinal)(m_session, out.data(), &outLength), CKR_OK);
        all.insert(all.end(), out.begin(), out.begin() + outLength);
        return all;
    }
};

TEST_F(SessionCipher, EveryMechanismMatchesOpenSslInOnePartAndInUnevenParts) {
    for (const CipherCase& test : CipherCases()) {
        SCOPED_TRACE(test.what);
        const Bytes key = Pattern(test.keySize, 7);
        const Bytes iv = Pattern(test.ivSize, 9);
        Bytes parameter = CipherParameter(test, iv);
        // A case without a parameter passes null and zero. Otherwise the mechanism points into
        // parameter, which must therefore live as long as the calls below use the mechanism.
        const CK_MECHANISM mechanism{test.mechanism, parameter.empty() ? nullptr : parameter.data(),
                                     static_cast<CK_ULONG>(parameter.size())};
        const uint32_t handle = SecretKey(test.keyType, key);
        // Three whole AES blocks, or a length that needs padding.
        const Bytes plaintext = Pattern(test.padded ? 37 : 48);
        const Bytes expected = OpenSslCipher(test.cipher(), key, iv, plaintext, true, test.padded);
        // An empty expectation would also match an empty result from the session, so the test
        // stops here instead of comparing nothing with nothing.
        ASSERT_FALSE(expected.empty());

        EXPECT_EQ(ToHex(OnePart(true, mechanism, handle, plaintext)), ToHex(expected));
        // The cuts at 10 and 30 bytes fall inside a block for block sizes of both 8 and 16, so the
        // session has to carry a remainder from one update to the next.
        EXPECT_EQ(ToHex(InParts(true, mechanism, handle, plaintext, {10, 20})), ToHex(expected));
        EXPECT_EQ(ToHex(OnePart(false, mechanism, handle, expected)), ToHex(plaintext));
        // The length of 0 in the middle checks that an empty update is accepted and leaves the
        // pending bytes alone.
        EXPECT_EQ(ToHex(InParts(false, mechanism, handle, expected, {10, 0, 20})), ToHex(plaintext));
        EXPECT_EQ(Session().m_opFlags, 0u);
    }
}

TEST_F(SessionCipher, PartsChainAndPadAsOneMessageDoes) {
    const Bytes key = Pattern(16, 3);
    Bytes iv = Pattern(16, 4);
    const CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), 16};
    const CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, iv.data(), 16};
    const uint32_t aes = SecretKey(CKK_AES, key);

    // Updates of 10, 20 and 18 bytes give 0, 16 and 32 bytes, and the final call nothing.
    const Bytes plaintext = Pattern(48);
    ASSERT_EQ(_C_EncryptInit(m_session, const_cast<CK_MECHANISM*>(&cbc), aes), CKR_OK);
    Bytes out(48);
    size_t at = 0, written = 0;
    // After 10 bytes no block is whole. With 20 more there are 30: one block goes out and 14 bytes
    // stay. With the last 18 there are 32: both blocks go out and nothing is pending.
    for (const auto& [length, produced] : {std::pair{10, 0}, {20, 16}, {18, 32}}) {
        Bytes part = Part(plaintext, at, length);
        at += length;
        // The room offered is what remains of the 48 bytes: 48, 48 and then 32, which the last
        // update fills exactly.
        CK_ULONG outLength = static_cast<CK_ULONG>(out.size() - written);
        ASSERT_EQ(_C_EncryptUpdate(m_session, part.data(), length, out.data() + written, &outLength), CKR_OK);
        EXPECT_EQ(outLength, static_cast<CK_ULONG>(produced));
        written += outLength;
    }
    CK_ULONG outLength = 16;
    Bytes none(16);
    EXPECT_EQ(_C_EncryptFinal(m_session, none.data(), &outLength), CKR_OK);
    EXPECT_EQ(outLength, 0u);
    EXPECT_EQ(out, OpenSslCipher(EVP_aes_128_cbc(), key, iv, plaintext, true, false));
    // The caller's IV is the caller's: the chain moved on in the session's copy.
    EXPECT_EQ(iv, Pattern(16, 4));

    // Sixteen bytes with padding give two blocks, the second a block of sixteen 0x10. Decrypting them in one update
    // gives the data and keeps the padding block back for the final call, which finds nothing more to give.
    const Bytes block = Pattern(16, 5);
    const Bytes padded = OnePart(true, cbcPad, aes, block);
    ASSERT_EQ(padded.size(), 32u);
    // Builds the second ciphertext block by hand. CBC encrypts the padding block XORed with the
    // first ciphertext block, so a plain ECB encryption of that XOR must equal the last 16 bytes
    // of the output.
    Bytes chained(16, 0x10);
    for (size_t i = 0; i < 16; ++i)
        chained[i] ^= padded[i];
    EXPECT_EQ(OpenSslCipher(EVP_aes_128_ecb(), key, {}, chained, true, false), Part(padded, 16, 16));
    ASSERT_EQ(_C_DecryptInit(m_session, const_cast<CK_MECHANISM*>(&cbcPad), aes), CKR_OK);
    Bytes copy = padded;
    out.assign(32, 0);
    outLength = 32;
    ASSERT_EQ(_C_DecryptUpdate(m_session, copy.data(), 32, out.data(), &outLength), CKR_OK);
    // Comparing only outLength bytes checks the length too: a padding block given out early would
    // make this 32 bytes instead of 16.
    EXPECT_EQ(Part(out, 0, outLength), block);
    outLength = 32;
    EXPECT_EQ(_C_DecryptFinal(m_session, out.data(), &outLength), CKR_OK);
    EXPECT_EQ(outLength, 0u);
}

TEST_F(SessionCipher, InPlacePartsAndOnePartChainFromTheCiphertext) {
    // The cases are picked by their position in the shared table, so reordering it changes what
    // runs here. Each must work without padding and take its bare IV as the parameter, as the code
    // below assumes.
    for (const CipherCase& test : {CipherCases()[7], CipherCases()[4], CipherCases()[14]}) {
        SCOPED_TRACE(test.what);
        const Bytes key = Pattern(test.keySize, 11);
        Bytes iv = Pattern(test.ivSize, 12);
        const CK_MECHANISM mechanism{test.mechanism, iv.data(), static_cast<CK_ULONG>(iv.size())};
        const uint32_t handle = SecretKey(test.keyType, key);
        // 64 bytes are whole blocks for block sizes of 8 and of 16, so no padding is needed.
        const Bytes plaintext = Pattern(64, 13);
        const Bytes expected = OpenSslCipher(test.cipher(), key, iv, plaintext, true, false);

        // Each part is ciphered where it lies, in two parts of two and one of four 8-byte units.
        for (const bool encrypt : {true, false}) {
            // Working in place is hardest for a chained decryption: it needs the previous
            // ciphertext block, which its own output has just overwritten. If the chain were read
            // back from the buffer, the blocks after the first would come out wrong.
            Bytes buffer = encrypt ? plaintext : expected;
            ASSERT_EQ(
                (encrypt ? _C_EncryptInit : _C_DecryptInit)(m_session, const_cast<CK_MECHANISM*>(&mechanism), handle),
                CKR_OK);
            // Each part is a whole number of blocks, so it comes out complete at once. Nothing
            // stays pending, and the output of one part never reaches into input not yet read.
            for (const auto& [from, length] : {std::pair{0, 16}, {16, 16}, {32, 32}}) {
                CK_ULONG outLength = length;
                ASSERT_EQ((encrypt ? _C_EncryptUpdate : _C_DecryptUpdate)(m_session, buffer.data() + from, length,
                                                                          buffer.data() + from, &outLength),
                          CKR_OK);
                EXPECT_EQ(outLength, static_cast<CK_ULONG>(length));
            }
            // No room is needed, because no bytes are pending. The output pointer is still given,
            // so this is a real final call and not a size query.
            CK_ULONG none = 0;
            EXPECT_EQ((encrypt ? _C_EncryptFinal : _C_DecryptFinal)(m_session, buffer.data(), &none), CKR_OK);
            EXPECT_EQ(ToHex(buffer), ToHex(encrypt ? expected : plaintext));
        }

        // The one-part encryption reads the caller's blocks where they lie, so its output may be its input too.
        Bytes buffer = plaintext;
        ASSERT_EQ(_C_EncryptInit(m_session, const_cast<CK_MECHANISM*>(&mechanism), handle), CKR_OK);
        // One variable serves twice below: by value as the length of the input and by address as
        // the room for the output, 64 bytes each.
        CK_ULONG outLength = static_cast<CK_ULONG>(buffer.size());
        ASSERT_EQ(_C_Encrypt(m_session, buffer.data(), outLength, buffer.data(), &outLength), CKR_OK);
        EXPECT_EQ(outLength, buffer.size());
        EXPECT_EQ(ToHex(buffer), ToHex(expected));
    }
}

TEST_F(SessionCipher, SizeQueriesAndShortBuffersKeepTheOperationAndItsInput) {
    const Bytes key = Pattern(8, 21);
    Bytes iv = Pattern(8, 22);
    CK_MECHANISM cbcPad{CKM_DES_CBC_PAD, iv.data(), 8};
    const uint32_t des = SecretKey(CKK_DES, key);
    // 21 bytes are two DES blocks of 8 and 5 bytes over. Padding fills the third block with 3
    // bytes, which makes 24.
    const Bytes plaintext = Pattern(21);
    const Bytes expected = OpenSslCipher(EVP_des_cbc(), key, iv, plaintext, true, true);
    ASSERT_EQ(expected.size(), 24u);

    // A one-part encryption answers its length, refuses a short buffer, then encrypts.
    ASSERT_EQ(_C_EncryptInit(m_session, &cbcPad, des), CKR_OK);
    Bytes data = plaintext;
    Bytes out(24);
    // A null output asks only for the length, so the zero given as room does not matter and the
    // operation stays active.
    CK_ULONG length = 0;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 21, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 24u);
    // One byte short. The refusal writes the needed 24 into length, which is why the next call can
    // use it as its room without setting it again.
    length = 23;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 21, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 21, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, expected);

    // An update's size query consumes nothing: the same part given again is counted once.
    ASSERT_EQ(_C_EncryptInit(m_session, &cbcPad, des), CKR_OK);
    length = 0;
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 21, nullptr, &length), CKR_OK);
    // Only the two whole blocks count here: 21 bytes give 16 now and leave 5 pending for the final
    // call.
    EXPECT_EQ(length, 16u);
    length = 8;
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 21, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 21, out.data(), &length), CKR_OK);
    // The final call turns the 5 pending bytes and 3 bytes of padding into one block, which
    // belongs behind the 16 bytes already written.
    length = 8;
    EXPECT_EQ(_C_EncryptFinal(m_session, out.data() + 16, &length), CKR_OK);
    EXPECT_EQ(out, expected);

    // A padded decryption learns its length only by decrypting; a short buffer then must not move the chain on.
    Bytes ciphertext = expected;
    ASSERT_EQ(_C_DecryptInit(m_session, &cbcPad, des), CKR_OK);
    length = 0;
    EXPECT_EQ(_C_Decrypt(m_session, ciphertext.data(), 24, nullptr, &length), CKR_OK);
    // The size query answers the length of the ciphertext as an upper bound. The real length, 21,
    // is reported only once the padding has been seen.
    EXPECT_EQ(length, 24u);
    // Enough for the two full blocks but one byte short of the 21. If the refused call had moved
    // the chain on, the repeated call below would give a wrong first block.
    length = 20;
    EXPECT_EQ(_C_Decrypt(m_session, ciphertext.data(), 24, out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 21u);
    EXPECT_EQ(_C_Decrypt(m_session, ciphertext.data(), 24, out.data(), &length), CKR_OK);
    EXPECT_EQ(Part(out, 0, length), plaintext);

    ASSERT_EQ(_C_DecryptInit(m_session, &cbcPad, des), CKR_OK);
    length = 24;
    ASSERT_EQ(_C_DecryptUpdate(m_session, ciphertext.data(), 24, out.data(), &length), CKR_OK);
    // The third block may be the padded one, so the update keeps it back although it is complete.
    EXPECT_EQ(length, 16u);
    // Whatever is pending, the final size query answers one block.
    length = 0;
    EXPECT_EQ(_C_DecryptFinal(m_session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 8u);
    // The block kept back holds 5 bytes of data and 3 of padding. Four bytes of room are therefore
    // too few, and the refusal now names the exact 5, where the size query above answered a whole
    // block.
    length = 4;
    EXPECT_EQ(_C_DecryptFinal(m_session, out.data() + 16, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(_C_DecryptFinal(m_session, out.data() + 16, &length), CKR_OK);
    EXPECT_EQ(Part(out, 0, 21), plaintext);
    EXPECT_EQ(Session().m_opFlags, 0u);
}

TEST_F(SessionCipher, DataOfTheWrongLengthOrPaddingIsRefusedAndTheOperationStays) {
    const Bytes key = Pattern(16, 31);
    const uint32_t aes = SecretKey(CKK_AES, key);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    Bytes data = Pattern(15);
    Bytes out(32);
    CK_ULONG length = 32;
    ASSERT_EQ(_C_EncryptInit(m_session, &ecb, aes), CKR_OK);
    // ECB adds no padding, so 15 bytes cannot fill a block of 16. The length is set to zero, and
    // the operation is still there for the update that follows.
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 15, out.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Session().m_opFlags, OP_ENCRYPT);
    length = 32;
    // The same 15 bytes are fine as a part, since more may follow; they stay pending. Only the
    // final call can tell that the block will not be completed, and its refusal keeps them.
    ASSERT_EQ(_C_EncryptUpdate(m_session, data.data(), 15, out.data(), &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(_C_EncryptFinal(m_session, out.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Session().m_opFlags, OP_ENCRYPT);
    // One more byte completes the block, and the encryption.
    length = 32;
    ASSERT_EQ(_C_EncryptUpdate(m_session, data.data(), 1, out.data(), &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(_C_EncryptFinal(m_session, out.data(), &length), CKR_OK);
    EXPECT_EQ(Session().m_opFlags, 0u);

    // A block whose last byte, decrypted, is 9: no padding of an 8-byte block. Asked again, the same answer.
    const Bytes desKey = Pattern(8, 32);
    Bytes iv = Pattern(8, 33);
    Bytes block = Pattern(8, 34);
    block[7] = 9;
    // Encrypting without padding leaves the chosen last byte as it is; with padding, OpenSSL would
    // add a valid padding block behind it.
    Bytes ciphertext = OpenSslCipher(EVP_des_cbc(), desKey, iv, block, true, false);
    CK_MECHANISM cbcPad{CKM_DES_CBC_PAD, iv.data(), 8};
    ASSERT_EQ(_C_DecryptInit(m_session, &cbcPad, SecretKey(CKK_DES, desKey)), CKR_OK);
    length = 8;
    ASSERT_EQ(_C_DecryptUpdate(m_session, ciphertext.data(), 8, out.data(), &length), CKR_OK);
    // Nothing comes out yet, as this single block may be the last and so hold the padding.
    EXPECT_EQ(length, 0u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = 8;
        EXPECT_EQ(_C_DecryptFinal(m_session, out.data(), &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
    }
    length = 8;
    // The refused final calls left the operation active, so the one-part call can be tried on it
    // as well, and it refuses with the same code.
    EXPECT_EQ(_C_Decrypt(m_session, ciphertext.data(), 8, out.data(), &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(Session().m_opFlags, OP_DECRYPT);

    // The DES feedback modes are accepted at the start and refused at the first data.
    CK_MECHANISM ofb{CKM_DES_OFB64, iv.data(), 8};
    // The decryption above is still active. Starting an encryption is allowed all the same and
    // replaces it.
    ASSERT_EQ(_C_EncryptInit(m_session, &ofb, SecretKey(CKK_DES, desKey)), CKR_OK);
    length = 32;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 15, out.data(), &length), CKR_MECHANISM_INVALID);
    length = 32;
    // The refusal of the one-part call did not end the operation, so the update gets the
    // mechanism's error and not the one for a missing operation.
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 15, out.data(), &length), CKR_MECHANISM_INVALID);
}

TEST_F(SessionCipher, RsaEncryptsWhatOpenSslDecryptsAndBack) {
    uint32_t publicKey = 0, privateKey = 0;
    RsaPair(publicKey, privateKey);
    Owned<RSA, RSA_free> rsa = OpenSslKey(publicKey);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};

    // 200 bytes are two PKCS#1 blocks: 117 bytes and 83.
    Bytes data = Pattern(200);
    ASSERT_EQ(_C_EncryptInit(m_session, &pkcs, publicKey), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 200, nullptr, &length), CKR_OK);
    // PKCS#1 padding takes at least 11 bytes of a 128-byte block, which leaves 117 for data. Each
    // of the two blocks becomes 128 bytes, 256 together.
    EXPECT_EQ(length, 256u);
    // OnePart starts again over the encryption that the size query left active, which an
    // encryption may do. The padding is random, so the ciphertext cannot be compared with
    // OpenSSL's; only its length and the way back are checked.
    const Bytes ciphertext = OnePart(true, pkcs, publicKey, data);
    ASSERT_EQ(ciphertext.size(), 256u);
    EXPECT_EQ(OnePart(false, pkcs, privateKey, ciphertext), data);

    // OpenSSL's padded encryption decrypts to its message; a block that is no type-2 block is refused.
    Bytes fromOpenSsl(128);
    ASSERT_EQ(RSA_public_encrypt(36, data.data(), fromOpenSsl.data(), rsa.get(), RSA_PKCS1_PADDING), 128);
    EXPECT_EQ(OnePart(false, pkcs, privateKey, fromOpenSsl), Part(data, 0, 36));
    // The raw operation is OpenSSL's, block for block, and is its own way back.
    Bytes block = Pattern(128, 3);
    block[0] = 0x00; // below the modulus
    Bytes expected(128);
    ASSERT_EQ(RSA_public_encrypt(128, block.data(), expected.data(), rsa.get(), RSA_NO_PADDING), 128);
    EXPECT_EQ(OnePart(true, raw, publicKey, block), expected);
    EXPECT_EQ(OnePart(false, raw, privateKey, expected), block);
    ASSERT_EQ(_C_DecryptInit(m_session, &pkcs, privateKey), CKR_OK);
    Bytes out(128);
    length = 128;
    EXPECT_EQ(_C_Decrypt(m_session, expected.data(), 128, out.data(), &length), CKR_DATA_LEN_RANGE);
    // Nor is a block that is one in all but its leading byte.
    Bytes almost(128, 0x5A);
    almost[0] = 0x01;
    almost[1] = 0x02;
    almost[128 - 37] = 0x00;
    std::copy_n(data.begin(), 36, almost.end() - 36);
    Bytes almostEncrypted(128);
    ASSERT_EQ(RSA_public_encrypt(128, almost.data(), almostEncrypted.data(), rsa.get(), RSA_NO_PADDING), 128);
    length = 128;
    // No new start is needed: the decryption begun for the block before is still active, since
    // refused data does not end it.
    EXPECT_EQ(_C_Decrypt(m_session, almostEncrypted.data(), 128, out.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Session().m_opFlags, OP_DECRYPT);

    // Padding needs the whole message: parts with PKCS#1 are refused, both ways, and the operation stays.
    ASSERT_EQ(_C_EncryptInit(m_session, &pkcs, publicKey), CKR_OK);
    length = 256;
    Bytes part = Part(data, 0, 128);
    EXPECT_EQ(_C_EncryptUpdate(m_session, part.data(), 128, out.data(), &length), CKR_MECHANISM_INVALID);
    EXPECT_EQ(_C_EncryptFinal(m_session, out.data(), &length), CKR_MECHANISM_INVALID);
    // The same operation that refused the parts still takes a whole message: 36 bytes fit in one
    // block and give 128.
    length = 128;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 36, out.data(), &length), CKR_OK);
    EXPECT_EQ(OnePart(false, pkcs, privateKey, out), Part(data, 0, 36));
    ASSERT_EQ(_C_DecryptInit(m_session, &pkcs, privateKey), CKR_OK);
    Bytes recovered(128);
    length = 128;
    EXPECT_EQ(_C_DecryptUpdate(m_session, out.data(), 128, recovered.data(), &length), CKR_MECHANISM_INVALID);
}

TEST_F(SessionCipher, InitRefusesKeysOfTheWrongClassOrType) {
    uint32_t publicKey = 0, privateKey = 0;
    RsaPair(publicKey, privateKey);
    const uint32_t aes = SecretKey(CKK_AES, Pattern(16));
    const uint32_t des3 = SecretKey(CKK_DES3, Pattern(24));
    Bytes iv(16);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM desEcb{CKM_DES_ECB, nullptr, 0};
    CK_MECHANISM aesCbc{CKM_AES_CBC, iv.data(), 16};
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM lyingCbc{CKM_AES_CBC, nullptr, 16};
    // Each row has one thing wrong and otherwise fitting arguments, so the expected code can be
    // put down to that one cause.
    const struct {
        const char* what;
        bool encrypt;
        CK_MECHANISM* mechanism;
        uint32_t key;
        CK_RV expected;
    } cases[] = {
        {"decrypt with a public key", false, &pkcs, publicKey, CKR_KEY_TYPE_INCONSISTENT},
        {"encrypt with a private key", true, &pkcs, privateKey, CKR_KEY_TYPE_INCONSISTENT},
        {"DES with an AES key", true, &desEcb, aes, CKR_KEY_TYPE_INCONSISTENT},
        {"DES with a triple-DES key", false, &desEcb, des3, CKR_KEY_TYPE_INCONSISTENT},
        {"AES with an RSA key", true, &aesCbc, publicKey, CKR_KEY_TYPE_INCONSISTENT},
        {"RSA with an AES key", false, &pkcs, aes, CKR_KEY_TYPE_INCONSISTENT},
        {"a digest mechanism", true, &sha1, aes, CKR_MECHANISM_INVALID},
        {"no key", true, &aesCbc, 0x7FFF, CKR_OBJECT_HANDLE_INVALID},
        {"no mechanism", false, nullptr, aes, CKR_ARGUMENTS_BAD},
        {"a parameter length without a parameter", true, &lyingCbc, aes, CKR_ARGUMENTS_BAD},
        {"the same, decrypting", false, &lyingCbc, aes, CKR_ARGUMENTS_BAD},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ((test.encrypt ? _C_EncryptInit : _C_DecryptInit)(m_session, test.mechanism, test.key), test.expected);
        // A refused start must leave no operation behind. It would also spoil later rows, because
        // a decryption cannot start while another is active.
        EXPECT_EQ(Session().m_opFlags, 0u);
    }
    // A wrong IV length is the key's to refuse.
    CK_MECHANISM shortIv{CKM_AES_CBC, iv.data(), 8};
    // Only the refusal is checked, not its code, because the key decides which one it gives.
    EXPECT_NE(_C_EncryptInit(m_session, &shortIv, aes), CKR_OK);
    EXPECT_EQ(Session().m_opFlags, 0u);
}

TEST_F(SessionCipher, BadArgumentsAreRefusedBeforeAnythingIsRead) {
    const uint32_t aes = SecretKey(CKK_AES, Pattern(16));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    Bytes data = Pattern(16);
    Bytes out(16);
    CK_ULONG length = 16;
    ASSERT_EQ(_C_EncryptInit(m_session, &ecb, aes), CKR_OK);
    // From here one pointer at a time is missing. None of the refusals may end the encryption or
    // use up input, which the complete call after them confirms.
    EXPECT_EQ(_C_Encrypt(m_session, nullptr, 16, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_EncryptUpdate(m_session, nullptr, 16, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_EncryptFinal(m_session, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(_C_Encrypt(m_session, data.data(), 16, out.data(), &length), CKR_OK);
    ASSERT_EQ(_C_DecryptInit(m_session, &ecb, aes), CKR_OK);
    EXPECT_EQ(_C_Decrypt(m_session, nullptr, 16, out.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_DecryptUpdate(m_session, data.data(), 16, out.data(), nullptr), CKR_ARGUMENTS_BAD);
    // A null output alone would be a size query, but that too needs somewhere to put its answer,
    // so a missing length is refused.
    EXPECT_EQ(_C_DecryptFinal(m_session, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Session().m_opFlags, OP_DECRYPT);
    // The handle after the test's own belongs to no open session.
    EXPECT_EQ(_C_Decrypt(m_session + 1, data.data(), 16, out.data(), &length), CKR_SESSION_HANDLE_INVALID);

    // The one-part calls name the slot whose login counts: the decryption looks at it first, the encryption after
    // its operation.
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    // The lines below call the session's methods directly and not through the _C_ functions, so
    // the test holds the slot lock itself.
    const LockSlotHolder unlock(m_slot);
    const uint32_t noSlot = m_slot->GetSlotID() + 100;
    // Two things are wrong here, no active encryption and an unknown slot. The answer names the
    // missing operation, so the encryption checks that first.
    EXPECT_EQ(Session().Encrypt(noSlot, data.data(), 16, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(Session().Decrypt(noSlot, data.data(), 16, out.data(), &length), CKR_SLOT_ID_INVALID);
    // Ends the decryption, which has nothing pending. The last call then has neither an operation
    // nor a known slot and still answers with the slot, which shows that the decryption checks the
    // slot first.
    ASSERT_EQ(Session().DecryptFinal(out.data(), &length), CKR_OK);
    EXPECT_EQ(Session().Decrypt(noSlot, data.data(), 16, out.data(), &length), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionCipher, TheCipherThatStartsTakesOverTheOther) {
    const uint32_t aes = SecretKey(CKK_AES, Pattern(16));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    Bytes data = Pattern(16);
    Bytes out(16);
    CK_ULONG length = 16;

    ASSERT_EQ(_C_DecryptInit(m_session, &ecb, aes), CKR_OK);
    // A decryption does not replace a running decryption, whereas the encryption started next
    // does.
    EXPECT_EQ(_C_DecryptInit(m_session, &ecb, aes), CKR_OPERATION_ACTIVE);
    // An encryption starts at any time; the decryption whose key and mechanism it took is over.
    ASSERT_EQ(_C_EncryptInit(m_session, &ecb, aes), CKR_OK);
    EXPECT_EQ(Session().m_opFlags, OP_ENCRYPT);
    EXPECT_EQ(_C_Decrypt(m_session, data.data(), 16, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 16, out.data(), &length), CKR_OK);
    EXPECT_EQ(Session().m_opFlags, 0u);
    // The completed encryption left the session free, so a decryption can start again.
    EXPECT_EQ(_C_DecryptInit(m_session, &ecb, aes), CKR_OK);
}

TEST_F(SessionCipher, AKeyThatGoesEndsTheOperation) {
    const uint32_t aes = SecretKey(CKK_AES, Pattern(16));
    Bytes iv(16);
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), 16};
    Bytes data = Pattern(32);
    Bytes out(32);
    CK_ULONG length = 32;
    ASSERT_EQ(_C_EncryptInit(m_session, &cbc, aes), CKR_OK);
    // The first block goes through while the key exists, so the operation is well under way when
    // the key is destroyed.
    ASSERT_EQ(_C_EncryptUpdate(m_session, data.data(), 16, out.data(), &length), CKR_OK);
    {
        // The inner block limits the slot lock to the destruction; it is released before the
        // session is used again.
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        ASSERT_EQ(m_slot->DestroyObject(aes, &Session(), false), CKR_OK);
    }
    length = 32;
    // The first call after the destruction finds the key gone and ends the operation. The final
    // call behind it therefore finds no operation at all, which is a different error.
    EXPECT_EQ(_C_EncryptUpdate(m_session, data.data(), 16, out.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(_C_EncryptFinal(m_session, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(Session().m_opFlags, 0u);
}

TEST_F(SessionCipher, APrivateKeyNeedsTheUserLogin) {
    const uint32_t aes = SecretKey(CKK_AES, Pattern(16));
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    Bytes iv(16);
    CK_MECHANISM cbcPad{CKM_AES_CBC_PAD, iv.data(), 16};
    Bytes data = Pattern(16);
    Bytes out(16);
    CK_ULONG length = 16;
    // Beside a one-part encryption, an encryption and a decryption each hold a part back for their final calls.
    Bytes ciphertext = OnePart(true, cbcPad, aes, Part(data, 0, 5));
    ASSERT_EQ(ciphertext.size(), 16u);
    // A session holds one cipher operation at a time, so the three that must be active together
    // need three sessions. The key belongs to the first session, yet the other two can use it.
    uint32_t encrypting = 0, decrypting = 0;
    for (uint32_t* session : {&encrypting, &decrypting})
        ASSERT_EQ(m_env->m_sessionMgr.OpenSession(m_slot->GetSlotID(), CKF_SERIAL_SESSION, session), CKR_OK);
    ASSERT_EQ(_C_EncryptInit(encrypting, &cbcPad, aes), CKR_OK);
    ASSERT_EQ(_C_EncryptUpdate(encrypting, data.data(), 5, out.data(), &length), CKR_OK);
    // Five bytes are less than a block, so they wait for the final call.
    ASSERT_EQ(length, 0u);
    ASSERT_EQ(_C_DecryptInit(decrypting, &cbcPad, aes), CKR_OK);
    // The update before left length at zero, so the room has to be set again.
    length = 16;
    ASSERT_EQ(_C_DecryptUpdate(decrypting, ciphertext.data(), 16, out.data(), &length), CKR_OK);
    // The only block may hold the padding, so it is kept back. Both final calls now have output to
    // give, and a refusal below really withholds something.
    ASSERT_EQ(length, 0u);
    ASSERT_EQ(_C_EncryptInit(m_session, &ecb, aes), CKR_OK);
    {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        // Logging off drops the private objects; the session key stays with its session.
        m_slot->Logoff();
    }
    length = 16;
    EXPECT_EQ(_C_Encrypt(m_session, data.data(), 16, out.data(), &length), CKR_USER_NOT_LOGGED_IN);
    // Being logged off refuses the call but does not end the operation, unlike a destroyed key.
    // The same holds for the two final calls, whose sessions are checked at the end.
    EXPECT_EQ(Session().m_opFlags, OP_ENCRYPT);
    // The final calls would give the last block of what the key ciphers: they follow the same rule.
    EXPECT_EQ(_C_EncryptFinal(encrypting, out.data(), &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(_C_DecryptFinal(decrypting, out.data(), &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_env->m_sessionMgr.Find(encrypting)->m_opFlags, OP_ENCRYPT);
    EXPECT_EQ(m_env->m_sessionMgr.Find(decrypting)->m_opFlags, OP_DECRYPT);
}

} // namespace
} // namespace useal::test
