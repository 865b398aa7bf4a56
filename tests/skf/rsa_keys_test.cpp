// The RSA key pairs of a container through the shipped DLL, every result checked with OpenSSL: what the token signs
// verifies under the exported public key, what OpenSSL signs or enciphers the DLL verifies or deciphers, and an
// exchange pair that OpenSSL builds and envelopes arrives whole.
#include "skf_fixture.h"

#include "foundation/owned.h"
#include "support/hex.h"
#include "support/skf_enrolment.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

using OpenSslRsa = Owned<RSA, RSA_free>;
using Bignum = Owned<BIGNUM, BN_free>;

// These two are for the BOOL argument of SKF_ExportPublicKey only. The key spec of SKF_RSADecrypt
// runs the other way: there 1 names the exchange pair and other values the signature pair, so
// passing kSignatureKey (1) to Decrypt would pick the exchange pair.
constexpr ULONG kSignatureKey = TRUE;
constexpr ULONG kExchangeKey = FALSE;

// RSA_F4 is 65537, the exponent that the token's blobs show as 00010001. OpenSSL keeps its own
// copy of the exponent, so e can be freed on return while the key lives on.
OpenSslRsa NewKey(int bits) {
    OpenSslRsa key(RSA_new());
    const Bignum e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    EXPECT_EQ(RSA_generate_key_ex(key.get(), bits, e.get(), nullptr), 1);
    return key;
}

// OpenSSL's key of a blob that the DLL wrote: the last BitLen / 8 bytes of the modulus, the four exponent bytes.
OpenSslRsa KeyOf(const RSAPUBLICKEYBLOB& blob) {
    // BitLen counts bits, and the modulus sits at the right end of its 256-byte field. With 1024
    // bits size is 128 and reading starts at Modulus + 256 - 128, past the leading zeros.
    const int size = static_cast<int>(blob.BitLen / 8);
    OpenSslRsa key(RSA_new());
    // RSA_set0_key takes ownership of both BIGNUMs, so they are not freed here; freeing them as
    // well would release them twice. The private exponent is null, which leaves a key that can
    // verify and encipher but not sign or decipher.
    RSA_set0_key(key.get(), BN_bin2bn(blob.Modulus + sizeof blob.Modulus - size, size, nullptr),
                 BN_bin2bn(blob.PublicExponent, sizeof blob.PublicExponent, nullptr), nullptr);
    return key;
}

Bytes Modulus(const RSA& key) {
    Bytes modulus(RSA_size(&key));
    // The padded form always writes RSA_size bytes, so the result has the same width as ModulusOf
    // gives for a blob and the two can be compared directly.
    BN_bn2binpad(RSA_get0_n(&key), modulus.data(), static_cast<int>(modulus.size()));
    return modulus;
}

// The hex covers every byte of the structure, so an equal result also proves the algorithm, the
// bit length, the exponent and the unused leading bytes of the modulus, not just the key's value.
template <class Blob>
std::string HexOf(const Blob& blob) {
    return ToHex(ByteView(reinterpret_cast<const uint8_t*>(&blob), sizeof blob));
}

// Counts back from the end of the field: 1024 bits give the last 128 bytes, 2048 bits all 256.
// BitLen must not exceed 2048, or the start would lie before the array.
Bytes ModulusOf(const RSAPUBLICKEYBLOB& blob) {
    return Bytes(std::end(blob.Modulus) - blob.BitLen / 8, std::end(blob.Modulus));
}

// With the default padding the message may have at most RSA_size - 11 bytes, 117 for a 1024-bit
// key. With RSA_NO_PADDING it must fill the block exactly. The const_cast is there because
// RSA_public_encrypt takes a non-const key.
Bytes Encrypt(const RSA& key, ByteView message, int padding = RSA_PKCS1_PADDING) {
    Bytes out(RSA_size(&key));
    EXPECT_EQ(RSA_public_encrypt(static_cast<int>(message.size()), message.data(), out.data(), const_cast<RSA*>(&key),
                                 padding),
              RSA_size(&key));
    return out;
}

// What a caller signs: the DigestInfo of a SHA-256 digest.
struct Signed {
    Bytes digest;
    Bytes digestInfo;
};
// The digest is kept twice because the two sides need different forms: the token signs the
// DigestInfo it is handed, while OpenSSL takes the bare digest and builds the DigestInfo itself.
// The prefix has 19 bytes and the digest 32, so digestInfo is 51 bytes long and fits any key used
// here with room for padding.
Signed DigestInfoOf(const std::string& text) {
    Signed out{Bytes(SHA256_DIGEST_LENGTH), FromHex("3031300d060960864801650304020105000420")};
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.digest.data());
    out.digestInfo.insert(out.digestInfo.end(), out.digest.begin(), out.digest.end());
    return out;
}

// RSA_verify rebuilds the DigestInfo from the digest, so true means that the signature covers
// exactly what.digestInfo under the blob's key. The temporary key from KeyOf lives until the
// comparison with 1 is done.
bool OpenSslVerifies(const RSAPUBLICKEYBLOB& blob, const Signed& what, ByteView signature) {
    return RSA_verify(NID_sha256, what.digest.data(), static_cast<unsigned>(what.digest.size()), signature.data(),
                      static_cast<unsigned>(signature.size()), KeyOf(blob).get()) == 1;
}

class RsaKeys : public ContainerTest {
protected:
    RSAPUBLICKEYBLOB Generate(ULONG bits = 1024) {
        RSAPUBLICKEYBLOB blob;
        // The fill makes a byte that the DLL leaves unwritten visible: the callers expect zeros in
        // front of a short modulus, and 0xEE would fail that check.
        std::memset(&blob, 0xEE, sizeof blob);
        EXPECT_EQ(Skf().SKF_GenRSAKeyPair(m_container, bits, &blob), SAR_OK);
        return blob;
    }

    // The blob is refilled on each call, so a result can't be left over from an earlier export
    // into the same variable. The length is checked on success only, as the tests rely on no
    // particular value after a refusal.
    ULONG Export(BOOL sign, RSAPUBLICKEYBLOB& blob) {
        std::memset(&blob, 0xEE, sizeof blob);
        ULONG length = sizeof blob;
        const ULONG result = Skf().SKF_ExportPublicKey(m_container, sign, reinterpret_cast<BYTE*>(&blob), &length);
        if (result == SAR_OK) {
            EXPECT_EQ(length, sizeof blob);
        }
        return result;
    }
    RSAPUBLICKEYBLOB Exported(BOOL sign) {
        RSAPUBLICKEYBLOB blob;
        EXPECT_EQ(Export(sign, blob), SAR_OK);
        return blob;
    }

    ULONG Sign(ByteView data, Bytes& signature) {
        // 256 bytes are room for the signature of a 2048-bit key, the largest generated here. The
        // vector is then cut to the reported length whatever the result, so its contents mean
        // something only after SAR_OK.
        signature.assign(256, 0xEE);
        ULONG length = static_cast<ULONG>(signature.size());
        // data() of an empty vector may be null, and a null data pointer is refused with
        // SAR_INVALIDPARAMERR. Pointing at a spare byte lets a test sign zero bytes and reach the
        // padding instead.
        BYTE none = 0;
        const ULONG result = Skf().SKF_RSASignData(m_container, data.empty() ? &none : const_cast<BYTE*>(data.data()),
                                                   static_cast<ULONG>(data.size()), signature.data(), &length);
        signature.resize(length);
        return result;
    }

    // keySpec 1 deciphers with the exchange pair, other values with the signature pair. The buffer
    // has room for a whole 2048-bit block, so the calls made through this helper are not refused
    // for lack of space, and message is plaintext only when the result is SAR_OK.
    ULONG Decrypt(ByteView in, BYTE keySpec, Bytes& message) {
        message.assign(256, 0xEE);
        ULONG length = static_cast<ULONG>(message.size());
        const ULONG result = Skf().SKF_RSADecrypt(m_container, const_cast<BYTE*>(in.data()),
                                                  static_cast<ULONG>(in.size()), message.data(), &length, keySpec);
        message.resize(length);
        return result;
    }

    ULONG Import(const RsaWrappedPair& envelope, ULONG algorithm = SGD_SMS4_ECB) {
        // The call takes non-const pointers, so it works on a copy and the caller's envelope stays
        // as it was built. An empty blob gets a pointer to a spare byte, which tests the length 0
        // and not a null pointer.
        RsaWrappedPair copy = envelope;
        BYTE none = 0;
        return Skf().SKF_ImportRSAKeyPair(m_container, algorithm, copy.wrappedKey.data(),
                                          static_cast<ULONG>(copy.wrappedKey.size()),
                                          copy.encryptedBlob.empty() ? &none : copy.encryptedBlob.data(),
                                          static_cast<ULONG>(copy.encryptedBlob.size()));
    }
};

TEST_F(RsaKeys, GeneratedPairSignsWhatOpenSslVerifiesUnderTheExportedKey) {
    for (const ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        // The second round generates into the container that already holds the 1024-bit pair, so
        // it also covers a replacement by a key of another length.
        const RSAPUBLICKEYBLOB generated = Generate(bits);
        EXPECT_EQ(generated.AlgID, SGD_RSA);
        EXPECT_EQ(generated.BitLen, bits);
        // For 1024 bits the first 256 - 128 = 128 bytes must be zero; for 2048 bits the range is
        // empty because the modulus fills the field.
        EXPECT_TRUE(IsAllZero(ByteView(generated.Modulus).first(256 - bits / 8)));
        EXPECT_EQ(ToHex(generated.PublicExponent), "00010001");
        const RSAPUBLICKEYBLOB exported = Exported(kSignatureKey);
        EXPECT_EQ(HexOf(exported), HexOf(generated));

        const Signed what = DigestInfoOf("a document");
        Bytes signature;
        ASSERT_EQ(Sign(what.digestInfo, signature), SAR_OK);
        EXPECT_EQ(signature.size(), bits / 8);
        EXPECT_TRUE(OpenSslVerifies(exported, what, signature));
    }
}

TEST_F(RsaKeys, SignedDataIsPaddedUnlessItFillsTheBlock) {
    const RSAPUBLICKEYBLOB key = Generate();
    const OpenSslRsa openSsl = KeyOf(key);
    // A whole block goes as it is; anything up to k - 11 bytes gets block type 1 with at least eight bytes of FF.
    for (const size_t size : {size_t{128}, size_t{117}, size_t{0}}) {
        SCOPED_TRACE(size);
        Bytes data(size, 0x5A);
        if (size == 128)
            data[0] = 0x00; // below the modulus
        Bytes signature;
        ASSERT_EQ(Sign(data, signature), SAR_OK);
        Bytes recovered(128);
        // The raw block comes back as all 128 bytes. For the other sizes OpenSSL strips the type-1
        // padding and returns the length of the message, so the length check below expects 117 and
        // 0, and an empty message is a success and not an error.
        const int padding = size == 128 ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
        const int length = RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(), recovered.data(),
                                              openSsl.get(), padding);
        ASSERT_EQ(length, static_cast<int>(size));
        recovered.resize(length);
        EXPECT_EQ(recovered, data);
    }
    // 117 is the most that padding leaves room for in 128 bytes. 118 neither fits with padding nor
    // fills the block, and 129 is more than the block.
    Bytes signature;
    EXPECT_EQ(Sign(Bytes(118, 0x5A), signature), SAR_INDATALENERR);
    EXPECT_EQ(Sign(Bytes(129, 0x5A), signature), SAR_INDATALENERR);

    // The length is told for no buffer and for a short one.
    BYTE data[20] = {1};
    // A null buffer needs no room offered: length goes in as 0 and comes back as 128. A buffer one
    // byte short gives SAR_UNKNOWNERR, not the SAR_BUFFER_TOO_SMALL of export and decryption, yet
    // the needed length is still reported and the buffer keeps its bytes.
    ULONG length = 0;
    EXPECT_EQ(Skf().SKF_RSASignData(m_container, data, sizeof data, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    Bytes shortBuffer(127, 0xEE);
    length = static_cast<ULONG>(shortBuffer.size());
    EXPECT_EQ(Skf().SKF_RSASignData(m_container, data, sizeof data, shortBuffer.data(), &length), SAR_UNKNOWNERR);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(shortBuffer, Bytes(127, 0xEE));
}

TEST_F(RsaKeys, RefusedGenerationKeepsThePairAndAReplacementKeepsTheHandle) {
    const RSAPUBLICKEYBLOB first = Generate();
    const Signed what = DigestInfoOf("still signs");
    Bytes signature;
    // Lengths outside the token's range, and one inside it that only the card refuses.
    for (const ULONG bits : {1000u, 4096u, 1536u}) {
        SCOPED_TRACE(bits);
        RSAPUBLICKEYBLOB untouched;
        std::memset(&untouched, 0xEE, sizeof untouched);
        EXPECT_EQ(Skf().SKF_GenRSAKeyPair(m_container, bits, &untouched), SAR_FAIL);
        EXPECT_TRUE(std::ranges::all_of(ByteView(reinterpret_cast<const uint8_t*>(&untouched), sizeof untouched),
                                        [](uint8_t byte) { return byte == 0xEE; }));
        // Both halves are checked after each refusal: the export shows that the public key is the
        // first one, and a fresh signature shows that its private key still works.
        EXPECT_EQ(ModulusOf(Exported(kSignatureKey)), ModulusOf(first));
        ASSERT_EQ(Sign(what.digestInfo, signature), SAR_OK);
        EXPECT_TRUE(OpenSslVerifies(first, what, signature));
    }

    // A new pair, made without a blob, takes the old one's place in the same container handle.
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, nullptr), SAR_OK);
    const RSAPUBLICKEYBLOB second = Exported(kSignatureKey);
    EXPECT_NE(ModulusOf(second), ModulusOf(first));
    ASSERT_EQ(Sign(what.digestInfo, signature), SAR_OK);
    EXPECT_TRUE(OpenSslVerifies(second, what, signature));
    // The old public key must fail as well, which shows that the private key changed and not only
    // the exported public one.
    EXPECT_FALSE(OpenSslVerifies(first, what, signature));
}

TEST_F(RsaKeys, PublicKeyExportNeedsNoLoginAndAnswersForMissingKeys) {
    // The container exists but holds no pair yet, and the answer is still SAR_INVALIDHANDLEERR.
    // The same code comes back below for a null length pointer and a null container, so a caller
    // can't tell these cases apart by the result.
    RSAPUBLICKEYBLOB blob;
    EXPECT_EQ(Export(kSignatureKey, blob), SAR_INVALIDHANDLEERR);
    const RSAPUBLICKEYBLOB generated = Generate();
    EXPECT_EQ(Export(kExchangeKey, blob), SAR_INVALIDHANDLEERR);

    // Logging out separates the two kinds of access: the export below still succeeds, while
    // signing is refused with SAR_USER_NOT_LOGGED_IN.
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    ASSERT_EQ(Export(kSignatureKey, blob), SAR_OK);
    EXPECT_EQ(ModulusOf(blob), ModulusOf(generated));
    Bytes signature;
    EXPECT_EQ(Sign(Bytes(20, 1), signature), SAR_USER_NOT_LOGGED_IN);

    // Size query, a short buffer, and the arguments that name nothing.
    ULONG length = 0;
    EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, sizeof(RSAPUBLICKEYBLOB));
    // One byte too few is enough for a refusal. The length is then corrected to the full size and
    // no part of the blob is written, so a caller can allocate and ask again.
    Bytes shortBuffer(sizeof(RSAPUBLICKEYBLOB) - 1, 0xEE);
    length = static_cast<ULONG>(shortBuffer.size());
    EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, shortBuffer.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof(RSAPUBLICKEYBLOB));
    EXPECT_EQ(shortBuffer, Bytes(shortBuffer.size(), 0xEE));
    EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, shortBuffer.data(), nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_ExportPublicKey(nullptr, kSignatureKey, shortBuffer.data(), &length), SAR_INVALIDHANDLEERR);
}

TEST_F(RsaKeys, VerifyAcceptsWhatOpenSslSignsAndRefusesAnythingChanged) {
    const OpenSslRsa key = NewKey(1024);
    RSAPUBLICKEYBLOB blob = RsaPublicBlobOf(*key);
    const Signed what = DigestInfoOf("signed by OpenSSL");
    Bytes signature(RSA_size(key.get()));
    unsigned length = 0;
    ASSERT_EQ(RSA_sign(NID_sha256, what.digest.data(), static_cast<unsigned>(what.digest.size()), signature.data(),
                       &length, key.get()),
              1);
    // The arguments are taken by value because the call wants non-const pointers and the table
    // below is const. The signature length is passed apart from the vector so that a case can
    // state another one.
    const auto verify = [&](RSAPUBLICKEYBLOB usedBlob, Bytes data, Bytes usedSignature, ULONG signatureLength) {
        return Skf().SKF_RSAVerify(m_device, &usedBlob, data.data(), static_cast<ULONG>(data.size()),
                                   usedSignature.data(), signatureLength);
    };
    EXPECT_EQ(verify(blob, what.digestInfo, signature, 128), SAR_OK);

    Bytes changedSignature = signature;
    changedSignature[60] ^= 0x01;
    // The changed byte is the last one of the digest, so the DigestInfo keeps its 51 bytes and its
    // header, and the answer is SAR_INDATAERR. Dropping that byte instead leaves 50, a length that
    // doesn't match the signed data, and gives SAR_INDATALENERR.
    Bytes changedData = what.digestInfo;
    changedData.back() ^= 0x01;
    Bytes shorterData(what.digestInfo.begin(), what.digestInfo.end() - 1);
    // The length passed with each of the two bad bit counts agrees with the blob, 0 / 8 = 0 and
    // 4096 / 8 = 512, so the bit count itself is what is wrong.
    RSAPUBLICKEYBLOB noBits = blob, tooManyBits = blob, otherKey = RsaPublicBlobOf(*NewKey(1024));
    noBits.BitLen = 0;
    tooManyBits.BitLen = 4096;
    // An RSA modulus is a product of odd primes, so neither zero nor an even number can be one.
    // Both are answered like a signature that doesn't match, not like a bad argument.
    RSAPUBLICKEYBLOB zeroModulus = blob, evenModulus = blob;
    std::memset(zeroModulus.Modulus, 0, sizeof zeroModulus.Modulus);
    evenModulus.Modulus[sizeof evenModulus.Modulus - 1] &= 0xFE;
    Bytes wide = signature;
    wide.resize(256);
    struct Case {
        const char* what;
        ULONG result;
        RSAPUBLICKEYBLOB blob;
        Bytes data;
        Bytes signature;
        ULONG signatureLength;
    };
    // The 118 bytes exceed the 117 that a padded block can hold. Verification answers
    // SAR_INVALIDPARAMERR for them, whereas signing answers SAR_INDATALENERR for the same length.
    const Case cases[] = {
        {"a changed signature", SAR_INDATAERR, blob, what.digestInfo, changedSignature, 128},
        {"changed data", SAR_INDATAERR, blob, changedData, signature, 128},
        {"another key", SAR_INDATAERR, otherKey, what.digestInfo, signature, 128},
        {"a modulus of zeros", SAR_INDATAERR, zeroModulus, what.digestInfo, signature, 128},
        {"an even modulus", SAR_INDATAERR, evenModulus, what.digestInfo, signature, 128},
        {"data shorter than what was signed", SAR_INDATALENERR, blob, shorterData, signature, 128},
        {"more data than a block holds", SAR_INVALIDPARAMERR, blob, Bytes(118, 1), signature, 128},
        {"a signature longer than the key", SAR_INVALIDPARAMERR, blob, what.digestInfo, wide, 256},
        {"a key without bits", SAR_INVALIDPARAMERR, noBits, what.digestInfo, signature, 0},
        {"a key longer than a blob holds", SAR_INVALIDPARAMERR, tooManyBits, what.digestInfo, wide, 512},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify(c.blob, c.data, c.signature, c.signatureLength), c.result) << c.what;
    EXPECT_EQ(Skf().SKF_RSAVerify(m_device, nullptr, changedData.data(), 20, signature.data(), 128),
              SAR_INVALIDPARAMERR);
}

TEST_F(RsaKeys, DecryptsWhatOpenSslEnciphersUnderTheExportedKey) {
    const RSAPUBLICKEYBLOB signatureKey = Generate();
    const OpenSslRsa openSsl = KeyOf(signatureKey);
    const Bytes secret = FromHex("00112233445566778899aabbccddeeff");
    const Bytes cipher = Encrypt(*openSsl, secret);

    // Every key spec but 1 names the signature pair; this container has no exchange pair.
    for (const BYTE keySpec : {2, 0, 7}) {
        Bytes message;
        ASSERT_EQ(Decrypt(cipher, keySpec, message), SAR_OK) << int(keySpec);
        EXPECT_EQ(message, secret);
    }
    Bytes message;
    // 1 asks for the exchange pair, and the call doesn't fall back on the signature pair that the
    // cipher was made for.
    EXPECT_EQ(Decrypt(cipher, 1, message), SAR_KEYNOTFOUNTERR);
    Bytes copy = cipher;
    ULONG length = 64;
    Bytes out(64);
    // The extension reads its key spec whole: 0x101 is no 1.
    ASSERT_EQ(Skf().SKFEX_RSADecrypt(m_container, copy.data(), 128, out.data(), &length, 0x101), SAR_OK);
    // Cut down to a byte, 0x101 would be 1 and the call would have failed with SAR_KEYNOTFOUNTERR,
    // as there is no exchange pair. The success shows that the upper bits count.
    out.resize(length);
    EXPECT_EQ(out, secret);

    // A size query must offer room too; a short buffer is told the length and keeps its bytes.
    length = 0;
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, copy.data(), 128, nullptr, &length, 2), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, secret.size());
    // This is the same call as the one before, but length now holds the 16 that the refused query
    // wrote back. That offers enough room, so the query succeeds; the two calls depend on this
    // order.
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, copy.data(), 128, nullptr, &length, 2), SAR_OK);
    Bytes shortBuffer(15, 0xEE);
    length = 15;
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, copy.data(), 128, shortBuffer.data(), &length, 2),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, secret.size());
    EXPECT_EQ(shortBuffer, Bytes(15, 0xEE));

    // A block that holds no type-2 message, and lengths that no key has.
    EXPECT_EQ(Decrypt(Encrypt(*openSsl, Bytes(128, 0x00), RSA_NO_PADDING), 2, message), SAR_DECRYPTPADERR);
    // 4096 bytes and 0 bytes are refused for their length with SAR_INDATALENERR, while a null
    // input or a null length pointer is a bad parameter. The vector really has the 4096 bytes that
    // the call is told of.
    Bytes huge(4096, 0x11);
    length = 64;
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, huge.data(), static_cast<ULONG>(huge.size()), out.data(), &length, 2),
              SAR_INDATALENERR);
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, huge.data(), 0, out.data(), &length, 2), SAR_INDATALENERR);
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, nullptr, 128, out.data(), &length, 2), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_RSADecrypt(m_container, copy.data(), 128, out.data(), nullptr, 2), SAR_INVALIDPARAMERR);
}

// The exchange pair of an import as the PKCS#11 interface of the same DLL sees it.
class ImportedKeys : public RsaKeys {
protected:
    // The token objects of the class whose CKA_MODULUS is the modulus.
    CK_ULONG CountWithModulus(CK_OBJECT_CLASS objectClass, Bytes modulus) {
        const CK_FUNCTION_LIST& p11 = *Skf().p11;
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(p11.C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        // modulus is a by-value parameter because CK_ATTRIBUTE holds non-const pointers. Both
        // entries must match, so a key of the other class or of another pair is not counted.
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())}};
        // Room for four handles caps the count at 4. The tests expect 0 or 1, so a duplicate still
        // shows up as 2.
        CK_OBJECT_HANDLE found[4] = {};
        CK_ULONG count = 0;
        EXPECT_EQ(p11.C_FindObjectsInit(session, search, 2), CKR_OK);
        EXPECT_EQ(p11.C_FindObjects(session, found, 4, &count), CKR_OK);
        EXPECT_EQ(p11.C_FindObjectsFinal(session), CKR_OK);
        EXPECT_EQ(p11.C_CloseSession(session), CKR_OK);
        return count;
    }
};

TEST_F(ImportedKeys, ImportedPairDeciphersWhatOpenSslEnciphersAndExportsAsImported) {
    // The signature pair has to exist first: its public key wraps the envelope's symmetric key,
    // and the token needs the matching private key to open it.
    const RSAPUBLICKEYBLOB signatureKey = Generate();
    const OpenSslRsa pair = NewKey(1024);
    ASSERT_EQ(Import(EnvelopeRsaKey(*pair, signatureKey)), SAR_OK);

    const RSAPUBLICKEYBLOB exchange = Exported(kExchangeKey);
    // The whole blob is compared with one built from OpenSSL's key, so the exponent, the bit
    // length and the leading zeros have to agree too.
    EXPECT_EQ(HexOf(exchange), HexOf(RsaPublicBlobOf(*pair)));
    const Bytes secret = FromHex("0156d6dfddd44cb66065d89a7e246919");
    Bytes message;
    ASSERT_EQ(Decrypt(Encrypt(*pair, secret), 1, message), SAR_OK);
    EXPECT_EQ(message, secret);
    // The signature pair is untouched.
    EXPECT_EQ(ModulusOf(Exported(kSignatureKey)), ModulusOf(signatureKey));

    // Both key objects carry the imported modulus.
    EXPECT_EQ(CountWithModulus(CKO_PUBLIC_KEY, Modulus(*pair)), 1u);
    EXPECT_EQ(CountWithModulus(CKO_PRIVATE_KEY, Modulus(*pair)), 1u);

    // A second import replaces the first pair in the same container.
    const OpenSslRsa next = NewKey(1024);
    ASSERT_EQ(Import(EnvelopeRsaKey(*next, signatureKey), SGD_SMS4_ECB), SAR_OK);
    EXPECT_EQ(ModulusOf(Exported(kExchangeKey)), Modulus(*next));
    // The first pair's private key must be gone from the token, not merely hidden behind the new
    // one in the container.
    EXPECT_EQ(CountWithModulus(CKO_PRIVATE_KEY, Modulus(*pair)), 0u);
    ASSERT_EQ(Decrypt(Encrypt(*next, secret), 1, message), SAR_OK);
    EXPECT_EQ(message, secret);
}

TEST_F(ImportedKeys, RefusedImportKeepsTheEarlierExchangePair) {
    const RSAPUBLICKEYBLOB signatureKey = Generate();
    const OpenSslRsa pair = NewKey(1024);
    ASSERT_EQ(Import(EnvelopeRsaKey(*pair, signatureKey)), SAR_OK);

    const OpenSslRsa other = NewKey(1024);
    // Each variant spoils one part of a well-formed envelope for the same pair: the enciphered
    // blob, the length of the wrapped key, the key it is wrapped under, or the presence of the
    // blob. The refusal can then be put down to that part.
    RsaWrappedPair garbled = EnvelopeRsaKey(*other, signatureKey);
    garbled.encryptedBlob[2] ^= 0xFF; // the first block, which names the blob and its length
    RsaWrappedPair shortWrap = EnvelopeRsaKey(*other, signatureKey);
    shortWrap.wrappedKey.resize(64);
    RsaWrappedPair otherWrap = EnvelopeRsaKey(*other, RsaPublicBlobOf(*NewKey(1024)));
    RsaWrappedPair empty = EnvelopeRsaKey(*other, signatureKey);
    empty.encryptedBlob.resize(0);
    struct Case {
        const char* what;
        ULONG result;
        // Two cases below bind this reference to a temporary envelope. Brace initialisation of an
        // aggregate extends the temporary's life to that of the array; with a constructor added to
        // Case, the reference would dangle by the time the loop runs.
        const RsaWrappedPair& envelope;
        ULONG algorithm;
    };
    const Case cases[] = {
        {"a garbled key pair", SAR_UNKNOWNERR, garbled, SGD_SMS4_ECB},
        {"a 64-byte wrapped key", SAR_UNKNOWNERR, shortWrap, SGD_SMS4_ECB},
        {"a key wrapped for another token", SAR_UNKNOWNERR, otherWrap, SGD_SMS4_ECB},
        {"no key pair", SAR_UNKNOWNERR, empty, SGD_SMS4_ECB},
        {"the wrong cipher", SAR_UNKNOWNERR, EnvelopeRsaKey(*other, signatureKey), SGD_SSF33_ECB},
        {"no cipher of the table", SAR_INVALIDPARAMERR, EnvelopeRsaKey(*other, signatureKey), SGD_SMS4_ECB + 1},
    };
    // The secret has only 4 bytes, so decryption must also return the right length. Running the
    // check after each case ties a lost pair to the import that caused it.
    const Bytes secret = FromHex("a0a1a2a3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Import(c.envelope, c.algorithm), c.result);
        EXPECT_EQ(ModulusOf(Exported(kExchangeKey)), Modulus(*pair));
        Bytes message;
        ASSERT_EQ(Decrypt(Encrypt(*pair, secret), 1, message), SAR_OK);
        EXPECT_EQ(message, secret);
    }
    // Nothing of the refused imports stays behind: the pair's private key and the signature key are all there is.
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11.C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass}};
    // Eight handles leave room above the expected two, so keys left behind by the refused imports
    // would raise the count.
    CK_OBJECT_HANDLE found[8] = {};
    CK_ULONG count = 0;
    ASSERT_EQ(p11.C_FindObjectsInit(session, search, 1), CKR_OK);
    ASSERT_EQ(p11.C_FindObjects(session, found, 8, &count), CKR_OK);
    p11.C_FindObjectsFinal(session);
    p11.C_CloseSession(session);
    EXPECT_EQ(count, 2u);
}

TEST_F(ImportedKeys, ImportNeedsTheSignaturePair) {
    const OpenSslRsa pair = NewKey(1024);
    // The envelope is well-formed, but no pair was generated in this container, so the import
    // stops at the missing signature pair and not at an unwrapping failure.
    EXPECT_EQ(Import(EnvelopeRsaKey(*pair, RsaPublicBlobOf(*NewKey(1024)))), SAR_KEYNOTFOUNTERR);
    // The container still has no pair here, yet a null wrapped key gives SAR_INVALIDPARAMERR: the
    // arguments are checked before the signature pair is looked up.
    RsaWrappedPair envelope = EnvelopeRsaKey(*pair, RsaPublicBlobOf(*NewKey(1024)));
    EXPECT_EQ(Skf().SKF_ImportRSAKeyPair(m_container, SGD_SMS4_ECB, nullptr, 128, envelope.encryptedBlob.data(),
                                         static_cast<ULONG>(envelope.encryptedBlob.size())),
              SAR_INVALIDPARAMERR);
}

// An SM2 pair that the PKCS#11 interface makes in the container: its public key leaves in the ECC blob, and the
// container takes no RSA pair.
TEST_F(RsaKeys, AnSm2ContainerExportsItsPointAndTakesNoRsaPair) {
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11.C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // This has to name the fixture's container, since the export through m_container below must
    // find the pair. sizeof counts the terminator too, so the attribute is 9 bytes long for 8
    // characters.
    char name[] = "key-test";
    BYTE curve[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_ENCRYPT, &no, 1}, {CKA_VERIFY, &yes, 1}, {CKA_CONTAINER_NAME, name, sizeof name}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                      {CKA_DECRYPT, &no, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_CONTAINER_NAME, name, sizeof name},
                                      {CKA_EC_PARAMS, curve, sizeof curve}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(p11.C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                                    std::size(privateTemplate), &publicKey, &privateKey),
              CKR_OK);
    // This token gives the point as 64 plain bytes, X in the first 32 and Y in the last 32, with
    // nothing in front. The comparison with the blob further down relies on that layout.
    BYTE point[64] = {};
    CK_ATTRIBUTE read{CKA_EC_POINT, point, sizeof point};
    ASSERT_EQ(p11.C_GetAttributeValue(session, publicKey, &read, 1), CKR_OK);
    ASSERT_EQ(read.ulValueLen, 64u);
    p11.C_CloseSession(session);

    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    // The size query answers with the size of the ECC blob here and with that of the RSA blob for
    // an RSA pair, so the length tells a caller which structure to expect. The value it leaves is
    // then the room offered to the second call.
    ULONG length = 0;
    ASSERT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, nullptr, &length), SAR_OK);
    ASSERT_EQ(length, sizeof blob);
    ASSERT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
    EXPECT_EQ(length, sizeof blob);
    EXPECT_EQ(blob.BitLen, 256u);
    // A 256-bit coordinate takes 32 bytes and sits at the right end of its 64-byte field, like the
    // modulus in the RSA blob, so the first half must be zero.
    EXPECT_TRUE(IsAllZero(ByteView(blob.XCoordinate).first(32)));
    EXPECT_TRUE(IsAllZero(ByteView(blob.YCoordinate).first(32)));
    EXPECT_EQ(ToHex(ByteView(blob.XCoordinate).last(32)), ToHex(ByteView(point).first(32)));
    EXPECT_EQ(ToHex(ByteView(blob.YCoordinate).last(32)), ToHex(ByteView(point).last(32)));

    EXPECT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, nullptr), SAR_OBJERR);
    // The export still succeeds after the refused generation, so the SM2 pair was not removed to
    // make way for an RSA one.
    EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, kSignatureKey, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
    // Its private key is no RSA key: the raw RSA operation is not run with its key index, and it has no modulus to
    // pad a block to.
    Bytes message, signature;
    EXPECT_EQ(Decrypt(Bytes(128, 0x11), 2, message), SAR_OBJERR);
    EXPECT_EQ(Sign(Bytes(20, 0x11), signature), SAR_UNKNOWNERR);
}

// The token has six RSA key slots: with four more containers' pairs beside this one's two, none is free.
TEST_F(ImportedKeys, WithNoRoomForASecondPairTheEarlierPairMakesRoom) {
    const RSAPUBLICKEYBLOB signatureKey = Generate();
    const OpenSslRsa pair = NewKey(1024);
    ASSERT_EQ(Import(EnvelopeRsaKey(*pair, signatureKey)), SAR_OK);
    for (const char* name : {"full-1", "full-2", "full-3", "full-4"}) {
        HCONTAINER other = nullptr;
        ASSERT_EQ(Skf().SKF_CreateContainer(m_application, Text(name), &other), SAR_OK);
        ASSERT_EQ(Skf().SKF_GenRSAKeyPair(other, 1024, nullptr), SAR_OK) << name;
        // Closing only gives up the handle. The pair stays on the token and keeps its slot, which
        // is why the generation for full-5 fails below.
        Skf().SKF_CloseContainer(other);
    }
    // Creating the container succeeds on the full token, as a container without a pair takes no
    // RSA slot. Only the generation in it needs a seventh one.
    HCONTAINER seventh = nullptr;
    ASSERT_EQ(Skf().SKF_CreateContainer(m_application, Text("full-5"), &seventh), SAR_OK);
    EXPECT_EQ(Skf().SKF_GenRSAKeyPair(seventh, 1024, nullptr), SAR_FAIL);
    Skf().SKF_CloseContainer(seventh);

    // The import goes into the earlier exchange pair's slot, which the card changes only when it takes the key.
    const OpenSslRsa other = NewKey(1024);
    RsaWrappedPair garbled = EnvelopeRsaKey(*other, signatureKey);
    garbled.encryptedBlob[2] ^= 0xFF;
    EXPECT_EQ(Import(garbled), SAR_UNKNOWNERR);
    EXPECT_EQ(ModulusOf(Exported(kExchangeKey)), Modulus(*pair));
    ASSERT_EQ(Import(EnvelopeRsaKey(*other, signatureKey)), SAR_OK);
    EXPECT_EQ(ModulusOf(Exported(kExchangeKey)), Modulus(*other));
    const Bytes secret = FromHex("5152535455");
    Bytes message;
    ASSERT_EQ(Decrypt(Encrypt(*other, secret), 1, message), SAR_OK);
    EXPECT_EQ(message, secret);

    // A new signature pair replaces the old one, which has to go first.
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, nullptr), SAR_OK);
    const RSAPUBLICKEYBLOB replaced = Exported(kSignatureKey);
    EXPECT_NE(ModulusOf(replaced), ModulusOf(signatureKey));
    // The new pair is proved by a signature as well as by its export, because on a full token the
    // old key is removed before the new one is made.
    const Signed what = DigestInfoOf("with a full token");
    Bytes signature;
    ASSERT_EQ(Sign(what.digestInfo, signature), SAR_OK);
    EXPECT_TRUE(OpenSslVerifies(replaced, what, signature));
    // A length outside the token's range is refused before the old pair makes room, so the pair stays.
    for (const ULONG bits : {0u, 1000u, 4096u, 0xFFFFFFFFu}) {
        // None of these lengths may cost the container its pair, so each round exports the key and
        // signs with it again, even after 0 and the largest 32-bit value.
        SCOPED_TRACE(bits);
        EXPECT_EQ(Skf().SKF_GenRSAKeyPair(m_container, bits, nullptr), SAR_FAIL);
        EXPECT_EQ(ModulusOf(Exported(kSignatureKey)), ModulusOf(replaced));
        ASSERT_EQ(Sign(what.digestInfo, signature), SAR_OK);
        EXPECT_TRUE(OpenSslVerifies(replaced, what, signature));
    }
    // One that only the card refuses comes after the old pair went: the container is left without a signature pair,
    // and says so.
    EXPECT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1536, nullptr), SAR_FAIL);
    // The same refused 1536 bits leave the old pair in place when the token has free slots. Here
    // the old pair had to give up its slot before the card was asked, so both calls find nothing:
    // the export answers SAR_INVALIDHANDLEERR and signing SAR_OBJERR.
    RSAPUBLICKEYBLOB none;
    EXPECT_EQ(Export(kSignatureKey, none), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Sign(what.digestInfo, signature), SAR_OBJERR);
    // The container handle is still good and the freed slot is available, so a caller recovers
    // from the loss by generating again.
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 1024, nullptr), SAR_OK);
}

// What every call answers for arguments that name nothing, in the order of its tests.
TEST_F(RsaKeys, CallsRefuseMissingArgumentsAndHandlesThatNameNothing) {
    // With a pair in the container, the refusals below come from the arguments and not from a
    // missing key.
    Generate();
    const auto handle = [&](uint32_t value) { return reinterpret_cast<HCONTAINER>(static_cast<uintptr_t>(value)); };
    // The handle is a number and not an address: bits 16 to 23 carry the slot id and the low 16
    // bits the object id. If it were 0x00010003, otherSlot would be 0x00050003 and noObject
    // 0x00017FFF.
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_container));
    // Another slot id, and an object id of this slot that no container has.
    const HCONTAINER otherSlot = handle((bits & 0xFF00FFFF) | 0x00050000);
    const HCONTAINER noObject = handle((bits & 0x00FF0000) | 0x7FFF);
    BYTE buffer[512] = {};
    // The calls below share buffer and length as input and output. That works because each of them
    // is meant to be refused; a call that succeeded would change what the later ones are given.
    ULONG length = sizeof buffer;
    RSAPUBLICKEYBLOB blob{};
    struct Case {
        const char* what;
        ULONG result;
        ULONG answer;
    };
    // The calls run while the array is being built, from top to bottom, as a braced list is
    // evaluated in order. The loop afterwards only compares the stored answers, so one wrong
    // answer doesn't keep the rest from being reported.
    const Case cases[] = {
        {"generate, no container", SAR_INVALIDPARAMERR, Skf().SKF_GenRSAKeyPair(nullptr, 1024, &blob)},
        {"generate, another slot", SAR_DEVICE_REMOVED, Skf().SKF_GenRSAKeyPair(otherSlot, 1024, &blob)},
        {"generate, no object", SAR_OBJERR, Skf().SKF_GenRSAKeyPair(noObject, 1024, &blob)},
        {"sign, no container", SAR_INVALIDPARAMERR, Skf().SKF_RSASignData(nullptr, buffer, 20, buffer, &length)},
        {"sign, no data", SAR_INVALIDPARAMERR, Skf().SKF_RSASignData(m_container, nullptr, 20, buffer, &length)},
        {"sign, no length", SAR_INVALIDPARAMERR, Skf().SKF_RSASignData(m_container, buffer, 20, buffer, nullptr)},
        {"sign, no object", SAR_OBJERR, Skf().SKF_RSASignData(noObject, buffer, 20, buffer, &length)},
        {"decrypt, no container", SAR_INVALIDPARAMERR, Skf().SKF_RSADecrypt(nullptr, buffer, 128, buffer, &length, 2)},
        {"decrypt, another slot", SAR_DEVICE_REMOVED, Skf().SKF_RSADecrypt(otherSlot, buffer, 128, buffer, &length, 2)},
        {"import, no container", SAR_INVALIDPARAMERR,
         Skf().SKF_ImportRSAKeyPair(nullptr, SGD_SMS4_ECB, buffer, 128, buffer, 128)},
        {"import, no data", SAR_INVALIDPARAMERR,
         Skf().SKF_ImportRSAKeyPair(m_container, SGD_SMS4_ECB, buffer, 128, nullptr, 128)},
        {"import, no object", SAR_OBJERR, Skf().SKF_ImportRSAKeyPair(noObject, SGD_SMS4_ECB, buffer, 128, buffer, 128)},
        {"export, no object", SAR_OBJERR, Skf().SKF_ExportPublicKey(noObject, TRUE, buffer, &length)},
        {"export, another slot", SAR_DEVICE_REMOVED, Skf().SKF_ExportPublicKey(otherSlot, TRUE, buffer, &length)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, c.result) << c.what;
}

} // namespace
} // namespace useal::test
