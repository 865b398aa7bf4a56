#include "card/key_host.h"
#include "foundation/owned.h"
#include "support/hex.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace useal::test {
namespace {

using Imports = UserCard;

Bytes Number(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    const Owned<BIGNUM, BN_free> owned(number);
    Bytes out(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    return out;
}

Bytes RightAligned(ByteView number, size_t size) {
    Bytes field(size - number.size(), 0);
    field.insert(field.end(), number.begin(), number.end());
    return field;
}

void PutLength(Bytes& out, size_t size) {
    if (size > 0xFF)
        out.insert(out.end(), {0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    else if (size > 0x7F)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(size)});
    else
        out.push_back(static_cast<uint8_t>(size));
}

void PutInteger(Bytes& out, ByteView value) {
    Bytes content(value.begin(), value.end());
    if (content.empty() || content[0] & 0x80)
        content.insert(content.begin(), 0);
    out.push_back(0x02);
    PutLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// The RSAPrivateKey as the provider sends it: its CRT values widened to half the modulus length M / 2, an element of
// that length written with the single length octet M / 2 (80 for a 2048-bit key, which DER would write 81 80), and
// the encoding padded to whole blocks with p bytes of the value p.
Bytes ProviderEncoding(const EVP_PKEY* key) {
    const Bytes n = Number(key, OSSL_PKEY_PARAM_RSA_N);
    const size_t half = n.size() / 2;
    Bytes fields{0x02, 0x01, 0x00};
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D})
        PutInteger(fields, Number(key, name));
    for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        const Bytes value = Number(key, name);
        if (value[0] & 0x80 && value.size() == half) {
            PutInteger(fields, value);
            continue;
        }
        fields.insert(fields.end(), {0x02, static_cast<uint8_t>(half)});
        const Bytes widened = RightAligned(value, half);
        fields.insert(fields.end(), widened.begin(), widened.end());
    }
    Bytes encoding{0x30};
    PutLength(encoding, fields.size());
    encoding.insert(encoding.end(), fields.begin(), fields.end());
    const size_t padding = 16 - encoding.size() % 16;
    encoding.insert(encoding.end(), padding, static_cast<uint8_t>(padding));
    return encoding;
}

// The RSAPRIVATEKEYBLOB of GM/T 0016 (1164 bytes, little-endian ULONGs, numbers right-aligned), zero-padded to whole
// blocks.
Bytes SkfBlob(const EVP_PKEY* key) {
    const Bytes n = Number(key, OSSL_PKEY_PARAM_RSA_N);
    const uint32_t bits = static_cast<uint32_t>(n.size() * 8);
    Bytes blob{0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), 0, 0};
    const std::pair<const char*, size_t> fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, 256},         {OSSL_PKEY_PARAM_RSA_E, 4},
        {OSSL_PKEY_PARAM_RSA_D, 256},         {OSSL_PKEY_PARAM_RSA_FACTOR1, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, 128},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, 128}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128},
    };
    for (const auto& [name, size] : fields) {
        const Bytes field = RightAligned(Number(key, name), size);
        blob.insert(blob.end(), field.begin(), field.end());
    }
    EXPECT_EQ(blob.size(), 1164u);
    blob.resize(1168);
    return blob;
}

struct RsaImport {
    unsigned bits;
    bool provider;      // the provider's encoding, else the SKF blob
    const char* cla;    // the session key's cipher: 00 SM1, 80 SSF33, C0 SMS4
    const char* cipher; // OpenSSL's name of the cipher that the card stands in with
};

class RsaImports : public Imports, public ::testing::WithParamInterface<RsaImport> {};

TEST_P(RsaImports, PairArrivesEncipheredUnderAnUnwrappedSessionKeyAndSigns) {
    const RsaImport& c = GetParam();
    GenerateRsa(host, 0x02, 1024);
    const Bytes sessionKey = Pattern(16, 5);
    EXPECT_EQ(host.Status(CommandWithLc(std::string(c.cla) + "D00222", RsaWrap(ReadRsaPublic(host, 0x02), sessionKey))),
              0x9000);

    const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{c.bits}));
    ASSERT_NE(key, nullptr);
    const Bytes plain = c.provider ? ProviderEncoding(key.get()) : SkfBlob(key.get());
    const Bytes response = host.Send(CommandWithLc("80D50322", HostEncrypt(c.cipher, sessionKey, plain)));
    ASSERT_EQ(StatusOf(response), 0x9000);
    const Bytes n = Number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    // The modulus, least significant byte first.
    EXPECT_EQ(Bytes(response.rbegin() + 2, response.rend()), n);

    const RsaPublic installed = ReadRsaPublic(host, 0x03);
    EXPECT_EQ(installed.modulus, n);
    Bytes block = Pattern(c.bits / 8, 9);
    block[0] = 0;
    EXPECT_EQ(RsaPublicRaw(installed, DataOf(RsaPrivate(host, 0x03, block))), block);
    // The session key served one import.
    EXPECT_EQ(StatusOf(host.Send(CommandWithLc("80D50422", HostEncrypt(c.cipher, sessionKey, plain)))), 0x6985);
}

INSTANTIATE_TEST_SUITE_P(BothForms, RsaImports,
                         ::testing::Values(RsaImport{1024, true, "80", "CAMELLIA-128-ECB"},
                                           RsaImport{2048, true, "80", "CAMELLIA-128-ECB"},
                                           RsaImport{1024, false, "00", "ARIA-128-ECB"},
                                           RsaImport{2048, false, "C0", "SM4-ECB"}));

TEST_F(Imports, RsaPairImportRefusesWhatIsNotOneKey) {
    GenerateRsa(host, 0x02, 1024);
    const Bytes sessionKey = Pattern(16, 5);
    const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    Bytes blob = SkfBlob(key.get());
    blob[1164 - 1] ^= 1; // the coefficient no longer belongs to the primes
    const Bytes before = card.SaveMemory();
    // No session key yet.
    EXPECT_EQ(host.Status(CommandWithLc("80D50322", HostEncrypt("SM4-ECB", sessionKey, blob))), 0x6985);
    // A wrapped key that is not 16 bytes, or not wrapped for this key.
    EXPECT_EQ(host.Status(CommandWithLc("C0D00222", RsaWrap(ReadRsaPublic(host, 0x02), Pattern(24)))), 0x6A80);
    EXPECT_EQ(host.Status(CommandWithLc("C0D00222", Pattern(128))), 0x6A80);
    EXPECT_EQ(host.Status(CommandWithLc("C0D00222", Pattern(64))), 0x6700);
    ASSERT_EQ(host.Status(CommandWithLc("C0D00222", RsaWrap(ReadRsaPublic(host, 0x02), sessionKey))), 0x9000);
    EXPECT_EQ(host.Status(CommandWithLc("80D50322", HostEncrypt("SM4-ECB", sessionKey, blob))), 0x6A80);
    EXPECT_EQ(host.Status(CommandWithLc("80D50322", Pattern(100))), 0x6700);
    EXPECT_EQ(host.Status(CommandWithLc("80D5032A", Pattern(1168))), 0x6A86);
    EXPECT_EQ(card.SaveMemory(), before);
}

// The private key of the GB/T 32918 examples.
const Bytes kD = FromHex("81EB26E941BB5AF16DF116495F90695272AE2CD63D6C4AE1678418BE48230029");

// How the 64 bytes of the enciphered private key come: its 32-byte ciphertext with zeros after it (the form of
// operating system 1.0) or before it, or the ciphertext of the 64-byte field of GM/T 0016, d right-aligned.
enum class Sm2Form { CiphertextFirst, CiphertextLast, WholeField };

class Sm2Imports : public Imports, public ::testing::WithParamInterface<Sm2Form> {};

TEST_P(Sm2Imports, PairArrivesEncipheredUnderAnUnwrappedSessionKeyAndSigns) {
    const Bytes wrapKey = GenerateSm2(host, 0x01);
    const Bytes sessionKey = Pattern(16, 6);
    // X, Y, C2 and C3 of a 16-byte key: Lc 70.
    const Bytes wrapped = HostSm2Encrypt(wrapKey, sessionKey);
    ASSERT_EQ(wrapped.size(), 0x70u);
    ASSERT_EQ(host.Status(CommandWithLc("C0D00119", wrapped)), 0x9000);

    Bytes enciphered;
    switch (GetParam()) {
    case Sm2Form::CiphertextFirst:
        enciphered = HostEncrypt("SM4-ECB", sessionKey, kD);
        enciphered.resize(64);
        break;
    case Sm2Form::CiphertextLast:
        enciphered = Bytes(32, 0);
        for (const uint8_t b : HostEncrypt("SM4-ECB", sessionKey, kD))
            enciphered.push_back(b);
        break;
    case Sm2Form::WholeField: {
        Bytes field(32, 0);
        field.insert(field.end(), kD.begin(), kD.end());
        enciphered = HostEncrypt("SM4-ECB", sessionKey, field);
        break;
    }
    }
    const Bytes publicKey = Sm2PublicOf(kD);
    Bytes command = FromHex("00D4021A80");
    command.insert(command.end(), enciphered.begin(), enciphered.end());
    command.insert(command.end(), publicKey.begin(), publicKey.end());
    ASSERT_EQ(command.size(), 5u + 128u);
    ASSERT_EQ(host.Status(command), 0x9000);

    EXPECT_EQ(ReadSm2Public(host, 0x02), publicKey);
    const Bytes e = Pattern(32, 2);
    EXPECT_TRUE(VerifySm2(publicKey, e, DataOf(Sm2Sign(host, 0x02, e))));
    EXPECT_EQ(host.Status(command), 0x6985) << "the session key served one import";
}

INSTANTIATE_TEST_SUITE_P(EachForm, Sm2Imports,
                         ::testing::Values(Sm2Form::CiphertextFirst, Sm2Form::CiphertextLast, Sm2Form::WholeField));

TEST_F(Imports, Sm2PairImportRefusesAPublicKeyThatIsNotThePrivateKeys) {
    GenerateSm2(host, 0x01);
    const Bytes before = card.SaveMemory();
    EXPECT_EQ(ImportSm2(host, 0x01, 0x02, kD), 0x9000);
    EXPECT_EQ(ReadSm2Public(host, 0x02), Sm2PublicOf(kD));

    Bytes command = FromHex("00D4031A80");
    const Bytes sessionKey = Pattern(16, 3);
    ASSERT_EQ(host.Status(CommandWithLc("C0D00119", HostSm2Encrypt(ReadSm2Public(host, 0x01), sessionKey))), 0x9000);
    Bytes enciphered = HostEncrypt("SM4-ECB", sessionKey, kD);
    enciphered.resize(64);
    command.insert(command.end(), enciphered.begin(), enciphered.end());
    const Bytes other = Sm2PublicOf(Pattern(32, 4));
    command.insert(command.end(), other.begin(), other.end());
    const Bytes withFirstImport = card.SaveMemory();
    EXPECT_NE(withFirstImport, before);
    EXPECT_EQ(host.Status(command), 0x6A80);
    EXPECT_EQ(host.Status("80E6190300"), 0x6A88);
    EXPECT_EQ(card.SaveMemory(), withFirstImport);
    // Nor into the PIN-wrap key, nor with a wrong P2.
    command[2] = 0x1F;
    EXPECT_EQ(host.Status(command), 0x6985);
    command[2] = 0x03;
    command[3] = 0x19;
    EXPECT_EQ(host.Status(command), 0x6A86);
}

} // namespace
} // namespace useal::test
