// Encryption and decryption through the platform's CryptEncrypt and CryptDecrypt: session keys against the platform's
// software provider holding the same key value (or OpenSSL for the ciphers that only the token has), multi-part runs,
// the padding and the size rules, and the container's RSA and SM2 pairs against OpenSSL with their public numbers.
#include "cipher_support.h"
#include "csp_fixture.h"
#include "support/cipher_cases.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"

#include "csp/provider.h"
#include "foundation/cryptoki.h"

#include <algorithm>
#include <string>

namespace useal::test {
namespace {

// One cipher as both interfaces name it: the ALG_ID makes the key through CryptoAPI, and the key
// type finds its object through PKCS#11.
struct BlockKey {
    const char* what;
    ALG_ID algid;
    // The length as CryptoAPI counts it, without parity bits: 56 for the 8 bytes of a DES key, 168
    // for the 24 of 3DES.
    DWORD bits;
    CK_KEY_TYPE keyType;
    // In bytes; 1 stands for a stream cipher, for which SharedKeys sets neither IV nor mode.
    size_t block;
};

constexpr BlockKey kDes{"DES", CALG_DES, 56, CKK_DES, 8};
constexpr BlockKey kAes128{"AES-128", CALG_AES_128, 128, CKK_AES, 16};
constexpr BlockKey kRc4{"RC4", CALG_RC4, 128, CKK_RC4, 1};

// The ciphers that the software provider has too.
constexpr BlockKey kSharedCiphers[] = {
    kDes,
    {"3DES", CALG_3DES, 168, CKK_DES3, 8},
    kAes128,
    {"AES-192", CALG_AES_192, 192, CKK_AES, 16},
    {"AES-256", CALG_AES_256, 256, CKK_AES, 16},
    {"RC2", CALG_RC2, 128, CKK_RC2, 8},
};

struct Mode {
    const char* what;
    DWORD mode;
};
constexpr Mode kModes[] = {{"CBC", CRYPT_MODE_CBC}, {"ECB", CRYPT_MODE_ECB}};

Bytes Join(ByteView a, ByteView b) {
    Bytes joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// Adds to the container's provider a second provider to compare with and a PKCS#11 session to read
// key values. A test usually calls SharedKeys, encrypts the same data on both sides and compares
// the bytes.
class Ciphers : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before going on.
        if (HasFatalFailure())
            return;
        m_software = AesSoftwareProvider();
        m_objects = std::make_unique<TokenObjects>();
    }

    // A new session key of ours and its value, read back from the slot's new secret-key object.
    Bytes GenerateOurs(const BlockKey& cipher, HCRYPTKEY* key) {
        // The slot may already hold keys of this type, so the new one is found as the difference
        // between a search before and a search after the generation.
        const std::vector<CK_OBJECT_HANDLE> before = m_objects->Find(CKO_SECRET_KEY, cipher.keyType);
        // The upper 16 bits of the flags carry the key length in bits; the shift binds tighter
        // than the OR, so 128 adds 0x00800000.
        EXPECT_TRUE(CryptGenKey(m_provider, cipher.algid, CRYPT_EXPORTABLE | cipher.bits << 16, key))
            << std::hex << GetLastError();
        std::vector<CK_OBJECT_HANDLE> made = m_objects->Find(CKO_SECRET_KEY, cipher.keyType);
        std::erase_if(made, [&](CK_OBJECT_HANDLE handle) { return std::ranges::count(before, handle) != 0; });
        if (made.size() != 1) {
            ADD_FAILURE() << made.size() << " new secret keys";
            return {};
        }
        Bytes value = m_objects->Attribute(made.front(), CKA_VALUE);
        // DES and 3DES values include their parity bits, so 56 bits take 8 bytes and 168 take 24;
        // the others are bits / 8, such as 24 bytes for AES-192.
        EXPECT_EQ(value.size(), cipher.bits == 56 ? 8 : cipher.bits == 168 ? 24 : cipher.bits / 8);
        return value;
    }

    // Our key and the software provider's of the same value, both with the IV and the mode.
    void SharedKeys(const BlockKey& cipher, DWORD mode, ByteView iv, Key& ours, Key& theirs) {
        // Our key has to come first, since its value is what the software provider imports.
        const Bytes value = GenerateOurs(cipher, ours.out());
        ImportPlainKey(m_software, cipher.algid, value, theirs.out());
        // RC2 has an effective key length apart from the length of its value. With two different
        // settings the same 16 bytes would encrypt differently, so theirs is set to the bits ours
        // was generated with.
        if (cipher.algid == CALG_RC2) {
            const DWORD bits = cipher.bits;
            EXPECT_TRUE(CryptSetKeyParam(theirs, KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE*>(&bits), 0));
        }
        // RC4 has no IV and no chaining, so for it the `iv` and `mode` arguments go unused.
        if (cipher.block > 1) {
            EXPECT_TRUE(SetIvAndMode(ours, iv, mode)) << std::hex << GetLastError();
            EXPECT_TRUE(SetIvAndMode(theirs, iv, mode)) << std::hex << GetLastError();
        }
    }

    Provider m_software;
    // Held by pointer because the session is opened in SetUp, after the base fixture is ready, and
    // TokenObjects cannot be copied.
    std::unique_ptr<TokenObjects> m_objects;
};

TEST_F(Ciphers, BlockCiphersAgreeWithTheSoftwareProviderInBothModes) {
    for (const BlockKey& cipher : kSharedCiphers)
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(cipher.what) + " " + mode.what);
            Key ours, theirs;
            // New keys for each mode, so no chain or held bytes carry over; the IV is one block
            // long.
            SharedKeys(cipher, mode.mode, Pattern(cipher.block, 7), ours, theirs);
            // No data, whole blocks (a full padding block) and a partial block.
            for (const size_t size : {size_t{0}, 2 * cipher.block, 37 + cipher.block}) {
                SCOPED_TRACE(size);
                const Bytes data = Pattern(size, 3);
                const std::optional<Bytes> ciphertext = Encrypt(ours, data);
                ASSERT_TRUE(ciphertext) << std::hex << GetLastError();
                // Padding always adds 1 byte to a full block. With DES, 0 bytes give 8, 16 give 24
                // and 45 give 48; with AES, 53 give 64.
                EXPECT_EQ(ciphertext->size(), (size / cipher.block + 1) * cipher.block);
                // If the software provider fails, the empty fallback makes this a mismatch, as our
                // ciphertext holds at least one block.
                EXPECT_EQ(ToHex(*ciphertext), ToHex(Encrypt(theirs, data).value_or(Bytes{})));
                EXPECT_EQ(Decrypt(ours, *ciphertext), data) << std::hex << GetLastError();
            }
        }
}

TEST_F(Ciphers, OnTokenCiphersAgreeWithOpenSsl) {
    // The software provider cannot check these two, so each carries the mechanisms under which
    // CipherCases lists its OpenSSL counterpart.
    constexpr struct {
        BlockKey key;
        CK_MECHANISM_TYPE cbc, ecb;
    } kTokenCiphers[] = {
        {{"SSF33", kCalgSsf33, 128, CKK_SSF33, 16}, CKM_SSF33_CBC_PAD, CKM_SSF33_ECB},
        {{"SCB2", kCalgScb2, 128, CKK_SCB2, 16}, CKM_SCB2_CBC_PAD, CKM_SCB2_ECB},
    };
    for (const auto& cipher : kTokenCiphers)
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(cipher.key.what) + " " + mode.what);
            const bool cbc = mode.mode == CRYPT_MODE_CBC;
            const auto evp = std::ranges::find(CipherCases(), cbc ? cipher.cbc : cipher.ecb, &CipherCase::mechanism);
            // Fatal, because `evp` is dereferenced below and a mechanism missing from the table
            // would leave it at the end.
            ASSERT_NE(evp, CipherCases().end());
            Key ours;
            const Bytes value = GenerateOurs(cipher.key, ours.out());
            const Bytes iv = Pattern(16, 9);
            ASSERT_TRUE(SetIvAndMode(ours, iv, mode.mode)) << std::hex << GetLastError();
            const Bytes data = Pattern(37, 4);
            const std::optional<Bytes> ciphertext = Encrypt(ours, data);
            ASSERT_TRUE(ciphertext) << std::hex << GetLastError();
            // OpenSSL gets the key value read from the slot. The IV goes along for CBC and is left
            // empty for ECB, which has no use for it.
            EXPECT_EQ(ToHex(*ciphertext),
                      ToHex(OpenSslCipher(evp->cipher(), value, cbc ? ByteView(iv) : ByteView(), data, true, true)));
            EXPECT_EQ(Decrypt(ours, *ciphertext), data) << std::hex << GetLastError();
        }
}

TEST_F(Ciphers, PartsCarryTheChainAcrossCalls) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Key ours, theirs;
        // With DES blocks of 8, the 40 bytes are whole blocks, so the complete ciphertext is 48
        // bytes with its padding block.
        SharedKeys(kDes, mode.mode, Pattern(8, 5), ours, theirs);
        const Bytes data = Pattern(40, 6);
        const std::optional<Bytes> whole = Encrypt(theirs, data);
        ASSERT_TRUE(whole);

        // 7 bytes wait for the next call; the final call pads what is left.
        Bytes parts;
        size_t at = 0;
        // Pairs of input and expected output: 7 bytes give nothing, 9 more complete 16, the next
        // 16 pass straight through, and the last 8 come out with a padding block as 16. That makes
        // 48 in all.
        for (const auto& [size, out] : {std::pair{7, 0}, {9, 16}, {16, 16}, {8, 16}}) {
            // True just for the last part, where 32 + 8 reaches 40; an earlier final call would
            // put padding in the middle of the stream.
            const bool final = at + size == data.size();
            const std::optional<Bytes> part = Encrypt(ours, ByteView(data).subspan(at, size), final);
            ASSERT_TRUE(part) << std::hex << GetLastError();
            EXPECT_EQ(part->size(), static_cast<size_t>(out));
            parts.insert(parts.end(), part->begin(), part->end());
            at += size;
        }
        EXPECT_EQ(ToHex(parts), ToHex(*whole));

        const std::optional<Bytes> head = Decrypt(ours, ByteView(*whole).first(16), false);
        const std::optional<Bytes> tail = Decrypt(ours, ByteView(*whole).subspan(16), true);
        ASSERT_TRUE(head && tail) << std::hex << GetLastError();
        // The joined plaintext is compared and not the two lengths, so a provider may hold a block
        // back in the first call until it knows whether padding follows.
        EXPECT_EQ(Join(*head, *tail), data);
    }
}

// A query with no buffer has to count the bytes already held in the key as well as the padding
// that the final call will add.
TEST_F(Ciphers, SizeQueriesCountOneBlockMore) {
    const struct {
        BlockKey cipher;
        // `held` bytes go in first through a call that is not final, then `size` is asked about.
        // For DES, 20 rounds up to 24, 16 needs a whole padding block and gives 24, and 7 + 9 is
        // again 16 and gives 24.
        DWORD held, size, answer;
    } kCases[] = {
        {kDes, 0, 20, 24}, {kDes, 0, 16, 24}, {kDes, 0, 0, 8}, {kAes128, 0, 16, 32}, {kDes, 7, 9, 24},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(std::to_string(test.held) + " + " + std::to_string(test.size));
        Key ours, theirs;
        SharedKeys(test.cipher, CRYPT_MODE_CBC, {}, ours, theirs);
        if (test.held != 0) {
            // These 7 bytes are less than a block, so they stay in the key and count in the query
            // below.
            ASSERT_TRUE(Encrypt(ours, Pattern(test.held), false));
        }
        DWORD length = test.size;
        ASSERT_TRUE(CryptEncrypt(ours, 0, TRUE, 0, nullptr, &length, 0)) << std::hex << GetLastError();
        EXPECT_EQ(length, test.answer);
    }
}

// A caller that gets ERROR_MORE_DATA repeats the call with more room, so the refused call must
// change neither the held bytes nor the chain.
TEST_F(Ciphers, AShortBufferInTheMiddleOfAStreamConsumesNothing) {
    Key ours, theirs;
    SharedKeys(kDes, CRYPT_MODE_CBC, Pattern(8, 2), ours, theirs);
    const Bytes data = Pattern(32, 8);
    const std::optional<Bytes> whole = Encrypt(theirs, data);
    ASSERT_TRUE(whole);

    ASSERT_TRUE(Encrypt(ours, ByteView(data).first(7), false));
    // 7 held bytes and 9 new ones give a block of 16 that does not fit in 9.
    SetLastError(0);
    EXPECT_FALSE(EncryptPart(ours, ByteView(data).subspan(7, 9), false, 9));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // The same 9 bytes again, now with room for 16. Had the refused call taken them in, the
    // comparison at the end would fail.
    std::optional<Bytes> first = EncryptPart(ours, ByteView(data).subspan(7, 9), false, 16);
    ASSERT_TRUE(first) << std::hex << GetLastError();

    // The final part needs its padding block too.
    Bytes buffer(24);
    std::copy_n(data.begin() + 16, 16, buffer.begin());
    DWORD length = 16;
    SetLastError(0);
    // The buffer has 24 bytes but the call is told 16, so the refusal rests on the size passed in.
    // The length then reports 16 bytes of data plus 8 of padding.
    EXPECT_FALSE(CryptEncrypt(ours, 0, TRUE, 0, buffer.data(), &length, 16));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 24u);
    // Taken from `data` and not from the buffer of the refused call, so this does not depend on
    // what that call left there.
    const std::optional<Bytes> last = EncryptPart(ours, ByteView(data).subspan(16), true, 24);
    ASSERT_TRUE(last) << std::hex << GetLastError();
    EXPECT_EQ(ToHex(Join(*first, *last)), ToHex(*whole));
}

TEST_F(Ciphers, AnEmptyFinalPartWritesThePaddingBlock) {
    Key ours, theirs;
    SharedKeys(kAes128, CRYPT_MODE_CBC, Pattern(16, 1), ours, theirs);
    const Bytes data = Pattern(32, 2);
    const std::optional<Bytes> whole = Encrypt(theirs, data);
    ASSERT_TRUE(whole);
    // Two whole AES blocks come out at once, and nothing is held for the final call.
    const std::optional<Bytes> blocks = Encrypt(ours, data, false);
    ASSERT_TRUE(blocks) << std::hex << GetLastError();
    EXPECT_EQ(blocks->size(), 32u);
    // There is no input, yet the call needs 16 bytes of room: the padding block completes the 48
    // bytes of the whole ciphertext.
    const std::optional<Bytes> padding = EncryptPart(ours, {}, true, 16);
    ASSERT_TRUE(padding) << std::hex << GetLastError();
    EXPECT_EQ(ToHex(Join(*blocks, *padding)), ToHex(*whole));
}

TEST_F(Ciphers, DecryptionRefusesWhatIsNoPaddedCiphertext) {
    Key ours, theirs;
    // In ECB a block does not depend on those before it, so a single block made below can be
    // decrypted on its own.
    SharedKeys(kDes, CRYPT_MODE_ECB, {}, ours, theirs);
    // Not final, a part must be whole blocks; the refused call leaves the next one to start.
    Bytes twelve = Pattern(12);
    DWORD length = 12;
    // 12 bytes are one DES block and a half, and this call is not final.
    EXPECT_CSP_ERROR(CryptDecrypt(ours, 0, FALSE, 0, twelve.data(), &length), NTE_BAD_DATA);
    const Bytes data = Pattern(20, 3);
    const std::optional<Bytes> ciphertext = Encrypt(theirs, data);
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(Decrypt(ours, *ciphertext), data) << std::hex << GetLastError();

    // A last block whose last byte is no pad length of 1 to 8.
    for (const uint8_t last : {uint8_t{0}, uint8_t{9}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(last));
        Bytes block = Pattern(8, 4);
        block.back() = last;
        // Not final, so the software provider adds no padding and the chosen last byte is what our
        // side finds as the pad length.
        const std::optional<Bytes> raw = Encrypt(theirs, block, false);
        ASSERT_TRUE(raw && raw->size() == 8);
        Bytes buffer = *raw;
        length = 8;
        // A pad length of 1 is valid and leaves 8 - 1 = 7 bytes. As the last value tried, it also
        // shows that the key still works after the two refusals.
        if (last == 1) {
            EXPECT_TRUE(CryptDecrypt(ours, 0, TRUE, 0, buffer.data(), &length)) << std::hex << GetLastError();
            EXPECT_EQ(length, 7u);
        } else {
            EXPECT_CSP_ERROR(CryptDecrypt(ours, 0, TRUE, 0, buffer.data(), &length), NTE_BAD_DATA);
        }
    }
}

TEST_F(Ciphers, Rc4RunsAsOneStreamAcrossCalls) {
    Key ours, theirs;
    // No mode and no IV: RC4 state is just the position in the keystream.
    SharedKeys(kRc4, 0, {}, ours, theirs);
    const Bytes abc = FromHex("616263");
    const std::optional<Bytes> whole = Encrypt(theirs, abc);
    ASSERT_TRUE(whole);
    // Split after one byte, so the second call has to go on at the second keystream byte. Nothing
    // is held back or added in a stream cipher.
    const std::optional<Bytes> a = Encrypt(ours, ByteView(abc).first(1), false);
    const std::optional<Bytes> bc = Encrypt(ours, ByteView(abc).subspan(1), true);
    ASSERT_TRUE(a && bc) << std::hex << GetLastError();
    EXPECT_EQ(ToHex(Join(*a, *bc)), ToHex(*whole));

    // Decryption has to begin at the first keystream byte although the key has just encrypted
    // three, and it is split at another place than the encryption was.
    const std::optional<Bytes> ab = Decrypt(ours, ByteView(*whole).first(2), false);
    const std::optional<Bytes> c = Decrypt(ours, ByteView(*whole).subspan(2), true);
    ASSERT_TRUE(ab && c) << std::hex << GetLastError();
    EXPECT_EQ(Join(*ab, *c), abc);
}

TEST_F(Ciphers, DataLongerThanItsBufferIsRefused) {
    Key ours, theirs;
    SharedKeys(kDes, CRYPT_MODE_CBC, {}, ours, theirs);
    Bytes buffer(16);
    DWORD length = 40;
    // Called directly because EncryptPart would enlarge the buffer to fit the data. Here the input
    // itself, 40 bytes, exceeds the 16 given, which is a wrong length and not a matter of
    // ERROR_MORE_DATA.
    EXPECT_CSP_ERROR(CryptEncrypt(ours, 0, TRUE, 0, buffer.data(), &length, 16), NTE_BAD_LEN);
}

// The same fixture under a second suite name, for tests that also generate an RSA or SM2 pair.
class PairCiphers : public Ciphers {};

// Encrypting and decrypting with the same pair would pass even with the bytes in the wrong order,
// so a ciphertext made by OpenSSL settles the byte order.
TEST_F(PairCiphers, RsaExchangePairEncryptsOneBlockInBlobOrder) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(pair, 0, TRUE, 0, nullptr, &length, 0)) << std::hex << GetLastError();
    // An RSA ciphertext is as long as the modulus whatever the data: 1024 / 8 = 128 bytes for
    // these 16.
    EXPECT_EQ(length, 128u);

    const Bytes data = Pattern(16, 11);
    const std::optional<Bytes> ciphertext = Encrypt(pair, data);
    ASSERT_TRUE(ciphertext) << std::hex << GetLastError();
    EXPECT_EQ(ciphertext->size(), 128u);
    EXPECT_EQ(Decrypt(pair, *ciphertext), data) << std::hex << GetLastError();

    // OpenSSL with the public numbers of the token's key: its big-endian ciphertext, reversed.
    const Bytes modulus = m_objects->OnlyAttribute(CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS);
    const Bytes exponent = m_objects->OnlyAttribute(CKO_PUBLIC_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT);
    const Bytes theirs = Reversed(OpenSslRsaEncrypt(modulus, exponent, data));
    EXPECT_EQ(Decrypt(pair, theirs), data) << std::hex << GetLastError();

    Bytes damaged = theirs;
    // One flipped bit changes the whole decrypted number, so the PKCS#1 padding no longer fits.
    damaged[5] ^= 0x40;
    length = static_cast<DWORD>(damaged.size());
    EXPECT_CSP_ERROR(CryptDecrypt(pair, 0, TRUE, 0, damaged.data(), &length), NTE_BAD_KEY);
    // A short buffer is told the ciphertext's length.
    Bytes buffer = data;
    // Has to be set again, since the variable held the size of the damaged ciphertext for the call
    // before.
    length = 16;
    EXPECT_CSP_ERROR(CryptEncrypt(pair, 0, TRUE, 0, buffer.data(), &length, 16), ERROR_MORE_DATA);
    EXPECT_EQ(length, 128u);
}

// The RSA calls are final in themselves but belong to another key, so they must not end the DES
// stream or lose its chain.
TEST_F(PairCiphers, AOneBlockCallLeavesAStreamRunning) {
    Key pair, ours, theirs;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    SharedKeys(kDes, CRYPT_MODE_CBC, Pattern(8, 3), ours, theirs);
    const Bytes data = Pattern(32, 16);
    const std::optional<Bytes> whole = Encrypt(theirs, data);
    ASSERT_TRUE(whole);

    const std::optional<Bytes> head = Encrypt(ours, ByteView(data).first(16), false);
    ASSERT_TRUE(head) << std::hex << GetLastError();
    // A wrapped key unwrapped with the pair, in the middle of the stream.
    const std::optional<Bytes> wrapped = EncryptPart(pair, Pattern(16, 17), true, 128);
    // The 128 bytes of room are exactly one ciphertext of the 1024-bit pair.
    ASSERT_TRUE(wrapped) << std::hex << GetLastError();
    EXPECT_EQ(Decrypt(pair, *wrapped), Pattern(16, 17)) << std::hex << GetLastError();
    const std::optional<Bytes> tail = Encrypt(ours, ByteView(data).subspan(16), true);
    ASSERT_TRUE(tail) << std::hex << GetLastError();
    // The head is 16 bytes and the tail 24 with its padding, together the 40 of the whole. A chain
    // restarted from the IV would change the tail.
    EXPECT_EQ(ToHex(Join(*head, *tail)), ToHex(*whole));
}

// Signing, verifying and wrapping a key are calls complete in themselves: a session key's stream goes on after them,
// whether an RC4 stream (which runs on after its final call) or a block stream in the middle of its data.
TEST_F(PairCiphers, SignaturesLeaveAStreamRunning) {
    // The software provider's RC4 key produces the ciphertext to decrypt and, later, the one to
    // compare with.
    Key pair, rc4, rc4Theirs;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    SharedKeys(kRc4, 0, {}, rc4, rc4Theirs);
    const Bytes data = Pattern(32, 21);
    Hash hash;
    ASSERT_TRUE(CryptCreateHash(m_provider, CALG_SHA1, 0, 0, hash.out()));
    ASSERT_TRUE(CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0));

    // A decryption stream stays open: the signature comes all the same, and the stream goes on.
    const std::optional<Bytes> stream = Encrypt(rc4Theirs, data);
    ASSERT_TRUE(stream);
    // `final` keeps its default of true here, and the next decryption must still go on at byte 10.
    EXPECT_EQ(Decrypt(rc4, ByteView(*stream).first(10)), Bytes(data.begin(), data.begin() + 10))
        << std::hex << GetLastError();
    Bytes signature(128);
    DWORD length = static_cast<DWORD>(signature.size());
    // Not fatal, so the second half of the stream is checked even when signing fails.
    EXPECT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length))
        << std::hex << GetLastError();
    EXPECT_EQ(Decrypt(rc4, ByteView(*stream).subspan(10)), Bytes(data.begin() + 10, data.end()))
        << std::hex << GetLastError();

    // An encryption stream stays open: a good signature verifies, and the stream goes on.
    const std::optional<Bytes> head = Encrypt(rc4, ByteView(data).first(5));
    ASSERT_TRUE(head) << std::hex << GetLastError();
    // Takes the length that CryptSignHashW wrote and the same hash object, to which no data has
    // been added since.
    EXPECT_TRUE(CryptVerifySignatureW(hash, signature.data(), length, pair, nullptr, 0)) << std::hex << GetLastError();
    const std::optional<Bytes> tail = Encrypt(rc4, ByteView(data).subspan(5));
    ASSERT_TRUE(tail) << std::hex << GetLastError();
    const std::optional<Bytes> whole = Encrypt(rc4Theirs, data);
    ASSERT_TRUE(whole);
    // The head has 5 bytes and the tail 27; they match the whole just when the verification left
    // the keystream position alone.
    EXPECT_EQ(ToHex(Join(*head, *tail)), ToHex(*whole));
}

// Exporting the AES key encrypts it with the RSA pair, and that happens between two parts of a DES
// stream.
TEST_F(PairCiphers, AKeyWrappedInTheMiddleOfAStreamLeavesItRunning) {
    Key pair, des, desTheirs, wrapped;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    const Bytes data = Pattern(32, 21);
    SharedKeys(kDes, CRYPT_MODE_CBC, Pattern(8, 22), des, desTheirs);
    // Without CRYPT_EXPORTABLE the provider would have to refuse the export below.
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, CRYPT_EXPORTABLE, wrapped.out()));
    const std::optional<Bytes> desWhole = Encrypt(desTheirs, data);
    ASSERT_TRUE(desWhole);
    const std::optional<Bytes> desHead = Encrypt(des, ByteView(data).first(16), false);
    ASSERT_TRUE(desHead) << std::hex << GetLastError();
    // A SIMPLEBLOB for a 1024-bit key takes exactly this: 8 bytes of BLOBHEADER, 4 for the ALG_ID
    // and 128 of RSA ciphertext.
    BYTE blob[140] = {};
    DWORD blobLength = sizeof blob;
    EXPECT_TRUE(CryptExportKey(wrapped, pair, SIMPLEBLOB, 0, blob, &blobLength)) << std::hex << GetLastError();
    const std::optional<Bytes> desTail = Encrypt(des, ByteView(data).subspan(16), true);
    ASSERT_TRUE(desTail) << std::hex << GetLastError();
    EXPECT_EQ(ToHex(Join(*desHead, *desTail)), ToHex(*desWhole));
}

// OnlyAttribute fails unless the slot has exactly one RSA public key, so this test makes the
// signature pair and no exchange pair beside it.
TEST_F(PairCiphers, TheSignaturePairDecryptsWhatItsPublicKeyEncrypted) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    const Bytes data = Pattern(20, 12);
    const Bytes modulus = m_objects->OnlyAttribute(CKO_PUBLIC_KEY, CKK_RSA, CKA_MODULUS);
    const Bytes exponent = m_objects->OnlyAttribute(CKO_PUBLIC_KEY, CKK_RSA, CKA_PUBLIC_EXPONENT);
    // OpenSSL takes the numbers as PKCS#11 gives them, big-endian; its result is reversed into the
    // order that CryptDecrypt expects.
    EXPECT_EQ(Decrypt(pair, Reversed(OpenSslRsaEncrypt(modulus, exponent, data))), data) << std::hex << GetLastError();
}

TEST_F(PairCiphers, Sm2ExchangePairEncryptsAndDecrypts) {
    Key pair;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, pair.out())) << std::hex << GetLastError();
    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(pair, 0, TRUE, 0, nullptr, &length, 0)) << std::hex << GetLastError();
    // 32 bytes each for x1, y1 and the hash C3, then C2 as long as the data: 96 + 16 = 112.
    EXPECT_EQ(length, 112u);
    const Bytes data = Pattern(16, 13);
    const std::optional<Bytes> ciphertext = Encrypt(pair, data);
    ASSERT_TRUE(ciphertext) << std::hex << GetLastError();
    EXPECT_EQ(ciphertext->size(), 112u);
    EXPECT_EQ(Decrypt(pair, *ciphertext), data) << std::hex << GetLastError();

    // OpenSSL's C1 || C2 || C3 for the token's public key, laid out as x1, y1, C3, C2.
    const Bytes point = m_objects->OnlyAttribute(CKO_PUBLIC_KEY, CKK_EC, CKA_EC_POINT);
    // The bare x and y of 32 bytes each, with no format byte in front.
    ASSERT_EQ(point.size(), 64u);
    const Bytes theirs = OpenSslSm2Encrypt(Sm2PublicKeyOf(point), data);
    // The 97 bytes beyond the data are the format byte of the point, its 64 bytes of coordinates
    // and the 32 of C3.
    ASSERT_EQ(theirs.size(), 16u + 97);
    // Starts at 1 to drop the format byte, so bytes 1 to 64 give x1 and y1.
    Bytes laidOut(theirs.begin() + 1, theirs.begin() + 65);
    // C3 is the last 32 bytes of OpenSSL's output and moves ahead of C2, which is then what lies
    // between byte 65 and C3.
    laidOut.insert(laidOut.end(), theirs.end() - 32, theirs.end());
    laidOut.insert(laidOut.end(), theirs.begin() + 65, theirs.end() - 32);
    EXPECT_EQ(Decrypt(pair, laidOut), data) << std::hex << GetLastError();

    // Ciphertexts too short to hold x1, y1, C3 and any C2.
    // Ciphertexts whose C2 is empty, or longer than the token's decipherment takes.
    for (const DWORD size : {DWORD{95}, DWORD{96}, DWORD{96 + 218}}) {
        // 95 is one byte short of the fixed part, 96 leaves nothing for C2, and 314 leaves 218
        // bytes for it.
        Bytes refused = Pattern(size, 14);
        length = size;
        EXPECT_CSP_ERROR(CryptDecrypt(pair, 0, TRUE, 0, refused.data(), &length), NTE_BAD_DATA);
    }
}

// Imports just the public half, so what our side encrypts can be decrypted by the software
// provider's pair alone.
TEST_F(PairCiphers, AnImportedPublicKeyEncryptsForItsOwner) {
    // Our exchange pair is shorter than the imported key: the size query answers for the key asked about.
    Key pair, theirs, imported;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_KEYEXCHANGE, 1024 << 16, pair.out())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(m_software, AT_KEYEXCHANGE, 2048 << 16, theirs.out())) << std::hex << GetLastError();
    DWORD size = 0;
    // Without a buffer the export reports the size of the blob, which then sets the room for the
    // real call.
    ASSERT_TRUE(CryptExportKey(theirs, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    ASSERT_TRUE(CryptExportKey(theirs, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    ASSERT_TRUE(CryptImportKey(m_provider, blob.data(), size, 0, 0, imported.out())) << std::hex << GetLastError();

    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(imported, 0, TRUE, 0, nullptr, &length, 0)) << std::hex << GetLastError();
    // 2048 / 8 = 256; an answer taken from our own 1024-bit pair would be 128.
    EXPECT_EQ(length, 256u);
    const Bytes data = Pattern(16, 15);
    // Uses the queried length as the room. Encrypt would offer 16 + 128 = 144 bytes, too few for
    // this key.
    const std::optional<Bytes> ciphertext = EncryptPart(imported, data, true, length);
    ASSERT_TRUE(ciphertext) << std::hex << GetLastError();
    EXPECT_EQ(ciphertext->size(), 256u);
    EXPECT_EQ(Decrypt(theirs, *ciphertext), data) << std::hex << GetLastError();

    // One block in the middle of a session key's stream, which goes on after it.
    Key des, desTheirs;
    SharedKeys(kDes, CRYPT_MODE_CBC, Pattern(8, 23), des, desTheirs);
    const Bytes stream = Pattern(32, 24);
    const std::optional<Bytes> whole = Encrypt(desTheirs, stream);
    ASSERT_TRUE(whole);
    const std::optional<Bytes> head = Encrypt(des, ByteView(stream).first(16), false);
    ASSERT_TRUE(head) << std::hex << GetLastError();
    // A public-key operation with the imported key falls between the two DES parts, and its output
    // is not needed.
    EXPECT_TRUE(EncryptPart(imported, data, true, 256)) << std::hex << GetLastError();
    const std::optional<Bytes> tail = Encrypt(des, ByteView(stream).subspan(16), true);
    ASSERT_TRUE(tail) << std::hex << GetLastError();
    // Again 16 bytes and 24 against the whole 40, which match if the DES chain went on from the
    // block before the RSA call.
    EXPECT_EQ(ToHex(Join(*head, *tail)), ToHex(*whole));
}

} // namespace
} // namespace useal::test
