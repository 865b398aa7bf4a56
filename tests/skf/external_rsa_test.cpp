// RSA with the caller's keys, checked against OpenSSL: keys that OpenSSL makes go in as blobs written by the
// standard's layout here, and the keys that the DLL makes come out as blobs that OpenSSL must accept whole.
#include "skf_fixture.h"

#include "foundation/owned.h"
#include "support/hex.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>

namespace useal::test {
namespace {

using OpenSslRsa = Owned<RSA, RSA_free>;
using Bignum = Owned<BIGNUM, BN_free>;

OpenSslRsa NewKey(int bits, unsigned long exponent = 65537) {
    OpenSslRsa key(RSA_new());
    const Bignum e(BN_new());
    BN_set_word(e.get(), exponent);
    EXPECT_EQ(RSA_generate_key_ex(key.get(), bits, e.get(), nullptr), 1);
    return key;
}

// A number right-aligned in the last `window` bytes of its field.
template <size_t Extent>
void Put(const BIGNUM* number, BYTE (&field)[Extent], size_t window) {
    ASSERT_EQ(BN_bn2binpad(number, field + Extent - window, static_cast<int>(window)), static_cast<int>(window));
}

template <size_t Extent>
Bignum Take(const BYTE (&field)[Extent], size_t window) {
    return Bignum(BN_bin2bn(field + Extent - window, static_cast<int>(window), nullptr));
}

RSAPUBLICKEYBLOB PublicBlob(const RSA& key) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(RSA_bits(&key));
    Put(RSA_get0_n(&key), blob.Modulus, blob.BitLen / 8);
    Put(RSA_get0_e(&key), blob.PublicExponent, 4);
    return blob;
}

// Without the private exponent: the operation must make do with the CRT values.
RSAPRIVATEKEYBLOB PrivateBlob(const RSA& key) {
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(RSA_bits(&key));
    const size_t size = blob.BitLen / 8, half = size / 2;
    Put(RSA_get0_n(&key), blob.Modulus, size);
    Put(RSA_get0_e(&key), blob.PublicExponent, 4);
    Put(RSA_get0_p(&key), blob.Prime1, half);
    Put(RSA_get0_q(&key), blob.Prime2, half);
    Put(RSA_get0_dmp1(&key), blob.Prime1Exponent, half);
    Put(RSA_get0_dmq1(&key), blob.Prime2Exponent, half);
    Put(RSA_get0_iqmp(&key), blob.Coefficient, half);
    return blob;
}

// Every number of a blob that the DLL wrote, as OpenSSL's key.
OpenSslRsa KeyOf(const RSAPRIVATEKEYBLOB& blob) {
    const size_t size = blob.BitLen / 8, half = size / 2;
    OpenSslRsa key(RSA_new());
    RSA_set0_key(key.get(), Take(blob.Modulus, size).release(), Take(blob.PublicExponent, 4).release(),
                 Take(blob.PrivateExponent, size).release());
    RSA_set0_factors(key.get(), Take(blob.Prime1, half).release(), Take(blob.Prime2, half).release());
    RSA_set0_crt_params(key.get(), Take(blob.Prime1Exponent, half).release(), Take(blob.Prime2Exponent, half).release(),
                        Take(blob.Coefficient, half).release());
    return key;
}

Bytes OpenSslEncrypt(const RSA& key, ByteView message, int padding = RSA_PKCS1_PADDING) {
    Bytes out(RSA_size(&key));
    const int length = RSA_public_encrypt(static_cast<int>(message.size()), message.data(), out.data(),
                                          const_cast<RSA*>(&key), padding);
    EXPECT_EQ(length, RSA_size(&key));
    return out;
}

// The DLL's private operation; the output as long as the call reports.
ULONG DllDecrypt(RSAPRIVATEKEYBLOB& blob, Bytes input, Bytes& message) {
    message.assign(input.size(), 0xEE);
    ULONG length = static_cast<ULONG>(message.size());
    const ULONG result = Skf().SKF_ExtRSAPriKeyOperation(nullptr, &blob, input.data(), static_cast<ULONG>(input.size()),
                                                         message.data(), &length);
    message.resize(length);
    return result;
}

ULONG DllPublic(RSAPUBLICKEYBLOB& blob, Bytes input, Bytes& output) {
    output.assign(blob.BitLen / 8, 0xEE);
    ULONG length = static_cast<ULONG>(output.size());
    const ULONG result = Skf().SKF_ExtRSAPubKeyOperation(nullptr, &blob, input.data(), static_cast<ULONG>(input.size()),
                                                         output.data(), &length);
    output.resize(length);
    return result;
}

class ExternalRsaSizes : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Bits, ExternalRsaSizes, testing::Values(1024, 2048));

TEST_P(ExternalRsaSizes, GeneratedKeyIsWholeInItsBlobAndDecryptsWhatOpenSslEncrypts) {
    const ULONG bits = static_cast<ULONG>(GetParam());
    const size_t size = bits / 8, half = size / 2;
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(Skf().SKF_GenExtRSAKey(nullptr, bits, &blob), SAR_OK);

    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits);
    EXPECT_EQ(ToHex(blob.PublicExponent), "00010001");
    EXPECT_TRUE(IsAllZero(ByteView(blob.Modulus).first(256 - size)));
    EXPECT_TRUE(IsAllZero(ByteView(blob.PrivateExponent).first(256 - size)));
    for (const auto* field :
         {&blob.Prime1, &blob.Prime2, &blob.Prime1Exponent, &blob.Prime2Exponent, &blob.Coefficient})
        EXPECT_TRUE(IsAllZero(ByteView(*field).first(128 - half)));

    const OpenSslRsa key = KeyOf(blob);
    EXPECT_EQ(RSA_bits(key.get()), static_cast<int>(bits));
    EXPECT_EQ(RSA_check_key(key.get()), 1) << "the numbers do not form one key";

    const Bytes message = Pattern(16, bits);
    Bytes decrypted;
    ASSERT_EQ(DllDecrypt(blob, OpenSslEncrypt(*key, message), decrypted), SAR_OK);
    EXPECT_EQ(ToHex(decrypted), ToHex(message));
}

TEST_P(ExternalRsaSizes, PublicOperationIsRawForAWholeBlockAndPadsAShorterOne) {
    const OpenSslRsa key = NewKey(GetParam());
    RSAPUBLICKEYBLOB blob = PublicBlob(*key);
    const size_t size = blob.BitLen / 8;

    Bytes block = Pattern(size, 7);
    block[0] = 0x00; // below n
    Bytes output;
    ASSERT_EQ(DllPublic(blob, block, output), SAR_OK);
    EXPECT_EQ(ToHex(output), ToHex(OpenSslEncrypt(*key, block, RSA_NO_PADDING)));

    const Bytes message = Pattern(16, 9);
    ASSERT_EQ(DllPublic(blob, message, output), SAR_OK);
    ASSERT_EQ(output.size(), size);
    Bytes recovered(size);
    const int length =
        RSA_private_decrypt(static_cast<int>(size), output.data(), recovered.data(), key.get(), RSA_PKCS1_PADDING);
    ASSERT_EQ(length, 16) << "not a type-2 block of the message";
    recovered.resize(length);
    EXPECT_EQ(ToHex(recovered), ToHex(message));
}

TEST_P(ExternalRsaSizes, PrivateOperationRunsOnTheCrtValuesAlone) {
    const OpenSslRsa key = NewKey(GetParam());
    RSAPRIVATEKEYBLOB blob = PrivateBlob(*key);
    const Bytes message = Pattern(blob.BitLen / 8 - 11, 3); // the longest message a block holds
    Bytes decrypted;
    ASSERT_EQ(DllDecrypt(blob, OpenSslEncrypt(*key, message), decrypted), SAR_OK);
    EXPECT_EQ(ToHex(decrypted), ToHex(message));
}

TEST(ExternalRsa, ExponentIsReadAsItsFourBigEndianBytes) {
    const OpenSslRsa key = NewKey(1024, 3);
    RSAPUBLICKEYBLOB blob = PublicBlob(*key);
    ASSERT_EQ(ToHex(blob.PublicExponent), "00000003");
    Bytes block = Pattern(128, 5);
    block[0] = 0x00;
    Bytes output;
    ASSERT_EQ(DllPublic(blob, block, output), SAR_OK);
    EXPECT_EQ(ToHex(output), ToHex(OpenSslEncrypt(*key, block, RSA_NO_PADDING)));
}

TEST(ExternalRsa, SizeQueriesAndShortBuffers) {
    const OpenSslRsa key = NewKey(1024);
    RSAPUBLICKEYBLOB publicBlob = PublicBlob(*key);
    RSAPRIVATEKEYBLOB privateBlob = PrivateBlob(*key);
    Bytes input = OpenSslEncrypt(*key, Pattern(16));
    Bytes output(127);

    ULONG length = 5;
    EXPECT_EQ(Skf().SKF_ExtRSAPubKeyOperation(nullptr, &publicBlob, input.data(), 16, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    length = 127;
    EXPECT_EQ(Skf().SKF_ExtRSAPubKeyOperation(nullptr, &publicBlob, input.data(), 16, output.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 127u) << "the public operation leaves a short length as it was";

    length = 5;
    EXPECT_EQ(Skf().SKF_ExtRSAPriKeyOperation(nullptr, &privateBlob, input.data(), 128, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 128u);
    length = 127;
    EXPECT_EQ(Skf().SKF_ExtRSAPriKeyOperation(nullptr, &privateBlob, input.data(), 128, output.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
}

TEST(ExternalRsa, RefusesWhatItCannotUse) {
    const OpenSslRsa key = NewKey(1024);
    RSAPUBLICKEYBLOB publicBlob = PublicBlob(*key);
    RSAPRIVATEKEYBLOB privateBlob = PrivateBlob(*key);
    Bytes output(256), block(128, 0xFF);
    ULONG length = 256;
    const auto pub = [&](RSAPUBLICKEYBLOB* blob, BYTE* input, ULONG size, ULONG* outLength) {
        return Skf().SKF_ExtRSAPubKeyOperation(nullptr, blob, input, size, output.data(), outLength);
    };
    const auto pri = [&](RSAPRIVATEKEYBLOB* blob, BYTE* input, ULONG size, ULONG* outLength) {
        return Skf().SKF_ExtRSAPriKeyOperation(nullptr, blob, input, size, output.data(), outLength);
    };

    EXPECT_EQ(pub(nullptr, block.data(), 16, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pub(&publicBlob, nullptr, 16, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pub(&publicBlob, block.data(), 16, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pub(&publicBlob, block.data(), 118, &length), SAR_INDATAERR) << "more than 128 - 11 bytes to pad";
    EXPECT_EQ(pub(&publicBlob, block.data(), 128, &length), SAR_INDATAERR) << "a block not below n";
    RSAPUBLICKEYBLOB odd = publicBlob;
    odd.BitLen = 1536;
    EXPECT_EQ(pub(&odd, block.data(), 16, &length), SAR_INDATAERR);

    EXPECT_EQ(pri(nullptr, block.data(), 128, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pri(&privateBlob, nullptr, 128, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pri(&privateBlob, block.data(), 128, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(pri(&privateBlob, block.data(), 100, &length), SAR_INVALIDPARAMERR) << "not the modulus length";
    RSAPRIVATEKEYBLOB large = privateBlob;
    large.BitLen = 4096;
    EXPECT_EQ(pri(&large, block.data(), 512, &length), SAR_INVALIDPARAMERR);
    // A block that OpenSSL's own private operation yields unpadded is no type-2 block.
    Bytes raw = Pattern(128, 4);
    raw[0] = 0x00;
    Bytes unpadded = OpenSslEncrypt(*key, raw, RSA_NO_PADDING);
    length = 256;
    EXPECT_EQ(pri(&privateBlob, unpadded.data(), 128, &length), SAR_INDATAERR);
}

// The CRT result of a damaged value fails OpenSSL's check, and OpenSSL then takes the private exponent, which the
// blob's readers do not read: the module derives one, so the host neither crashes nor gets a wrong message.
TEST(ExternalRsa, DamagedCrtValueNeitherCrashesNorGivesAWrongMessage) {
    const OpenSslRsa key = NewKey(1024);
    RSAPRIVATEKEYBLOB blob = PrivateBlob(*key);
    blob.Prime1Exponent[127] ^= 0x01;
    const Bytes message = Pattern(20, 8);
    Bytes decrypted;
    ASSERT_EQ(DllDecrypt(blob, OpenSslEncrypt(*key, message), decrypted), SAR_OK);
    EXPECT_EQ(ToHex(decrypted), ToHex(message));
}

TEST(ExternalRsa, GenerationRefusesLengthsTheBlobCannotHoldAndReportsFailure) {
    struct Case {
        ULONG bits;
        ULONG result;
    };
    constexpr Case kCases[] = {
        {4096, SAR_INVALIDPARAMERR}, // beyond the 256-byte modulus field
        {2064, SAR_INVALIDPARAMERR},
        {1000, SAR_INVALIDPARAMERR}, // primes of 500 bits, but the readers take 62 bytes of each
        {0, SAR_INVALIDPARAMERR},
        {256, SAR_FAIL}, // fits, but too short for OpenSSL to make
    };
    for (const Case& c : kCases) {
        RSAPRIVATEKEYBLOB blob;
        std::memset(&blob, 0xEE, sizeof blob);
        EXPECT_EQ(Skf().SKF_GenExtRSAKey(nullptr, c.bits, &blob), c.result) << c.bits;
        EXPECT_EQ(blob.BitLen, 0xEEEEEEEEu) << c.bits << ": the blob was written";
    }
    EXPECT_EQ(Skf().SKF_GenExtRSAKey(nullptr, 1024, nullptr), SAR_INVALIDPARAMERR);
}

} // namespace
} // namespace useal::test
