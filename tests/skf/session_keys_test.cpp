// Session keys, their ciphers and the MAC through the shipped DLL: the card's SMS4 against OpenSSL's SM4, the MAC
// against the last block of OpenSSL's SM4 CBC, and which key a call may run under.
#include "foundation/trace_file.h"
#include "skf_fixture.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace useal::test {
namespace {

const Bytes kKey = FromHex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = FromHex("000102030405060708090A0B0C0D0E0F");

// OpenSSL's SM4, with or without the padding whose bytes equal its length.
Bytes OpenSslSm4(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView data, bool pad) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 16);
    int length = 0;
    int last = 0;
    // Padding is set after the init and before any data, and the final call writes behind what the
    // update wrote. One failing step gives an empty result, which then fails the comparison with
    // the token's output.
    if (EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), pad ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + length, &last) != 1)
        return {};
    out.resize(static_cast<size_t>(length + last));
    return out;
}

// The IV goes in even for ECB, where the tests expect the result that OpenSSL gives without one.
// The copy has no bounds check, so iv must fit the structure's IV array.
BLOCKCIPHERPARAM Parameter(ULONG padding, ByteView iv = kIv) {
    BLOCKCIPHERPARAM parameter{};
    std::ranges::copy(iv, parameter.IV);
    parameter.IVLen = static_cast<ULONG>(iv.size());
    parameter.PaddingType = padding;
    return parameter;
}

BYTE* In(const Bytes& data) {
    return const_cast<BYTE*>(data.data());
}

class SessionKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The service has to run before the first use of Skf(), which ConnectFirstDevice makes.
        StartReadyToken();
        m_device = ConnectFirstDevice();
        ASSERT_NE(m_device, nullptr);
    }

    // EXPECT is used since ASSERT needs a function that returns void; after a failure the caller
    // gets whatever handle the call left, null if it wrote none.
    HANDLE SetKey(ULONG algId, const Bytes& value = kKey) {
        HANDLE key = nullptr;
        EXPECT_EQ(Skf().SKF_SetSymmKey(m_device, const_cast<BYTE*>(value.data()), algId, &key), SAR_OK);
        return key;
    }

    // Runs a whole MAC in one call, from its own MacInit. The MAC's handle must equal the key's,
    // which is why other tests can pass null for that output and go on with the key handle. The
    // result has 16 bytes whatever length the call reports.
    Bytes Mac(HANDLE key, const Bytes& data) {
        BLOCKCIPHERPARAM parameter = Parameter(0);
        HANDLE mac = nullptr;
        EXPECT_EQ(Skf().SKF_MacInit(key, &parameter, &mac), SAR_OK);
        EXPECT_EQ(mac, key);
        Bytes out(16);
        ULONG length = 16;
        EXPECT_EQ(Skf().SKF_Mac(mac, In(data), static_cast<ULONG>(data.size()), out.data(), &length), SAR_OK);
        return out;
    }

    DEVHANDLE m_device = nullptr;
};

TEST_F(SessionKeys, Sms4MatchesOpenSslSm4AndDecryptsBackAndTheKeyStaysOutOfTheTrace) {
    const TraceTail trace;
    struct Row {
        ULONG algId;
        ULONG padding;
        size_t size;
    };
    // 48 bytes are three whole blocks and stay 48; 37 bytes take 11 bytes of padding to 48; 32
    // bytes are whole already and still gain a full block, again 48.
    const Row rows[] = {{SGD_SMS4_ECB, 0, 48},
                        {SGD_SMS4_ECB, 1, 37},
                        {SGD_SMS4_CBC, 0, 48},
                        {SGD_SMS4_CBC, 1, 37},
                        {SGD_SMS4_CBC, 1, 32}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.algId << " padding " << row.padding << " " << row.size);
        const bool cbc = row.algId == SGD_SMS4_CBC;
        const Bytes data = Pattern(row.size, static_cast<uint32_t>(row.size));
        const Bytes expected =
            OpenSslSm4(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), kKey, cbc ? kIv : Bytes{}, data, row.padding == 1);
        const HANDLE key = SetKey(row.algId);
        const BLOCKCIPHERPARAM parameter = Parameter(row.padding);
        EXPECT_EQ(ToHex(EncryptOnToken(key, data, parameter)), ToHex(expected));

        // In parts of 5 bytes and the rest, then the final block.
        ASSERT_EQ(Skf().SKF_EncryptInit(key, parameter), SAR_OK);
        Bytes parts(expected.size() + 32);
        ULONG first = static_cast<ULONG>(parts.size());
        // Five bytes fill no block, so nothing is written yet and the second call may start at the
        // front of the buffer.
        ASSERT_EQ(Skf().SKF_EncryptUpdate(key, In(data), 5, parts.data(), &first), SAR_OK);
        EXPECT_EQ(first, 0u);
        ULONG second = static_cast<ULONG>(parts.size());
        ASSERT_EQ(Skf().SKF_EncryptUpdate(key, In(data) + 5, static_cast<ULONG>(row.size - 5), parts.data(), &second),
                  SAR_OK);
        // How the output divides between the second update and the final call is left open; only
        // the joined result counts. The length goes in as the room left behind the second part and
        // comes back as the bytes written.
        ULONG last = static_cast<ULONG>(parts.size() - second);
        ASSERT_EQ(Skf().SKF_EncryptFinal(key, parts.data() + second, &last), SAR_OK);
        parts.resize(second + last);
        EXPECT_EQ(ToHex(parts), ToHex(expected));

        ASSERT_EQ(Skf().SKF_DecryptInit(key, parameter), SAR_OK);
        Bytes plain(expected.size());
        ULONG length = static_cast<ULONG>(plain.size());
        ASSERT_EQ(Skf().SKF_Decrypt(key, In(expected), static_cast<ULONG>(expected.size()), plain.data(), &length),
                  SAR_OK);
        plain.resize(length);
        EXPECT_EQ(ToHex(plain), ToHex(data));
    }

    // These two checks prove that the trace covers the key's setting and making. Without them the
    // search for the key would also pass on an empty trace.
    EXPECT_TRUE(trace.Contains("Lock the slot!")) << "the trace shows the key's setting";
    EXPECT_TRUE(trace.Contains("Create Key!")) << "the trace shows the key's making";
    ExpectKeyNotTraced(trace, kKey);
}

TEST_F(SessionKeys, EncryptionAnswersSizesAndRefusesWhatTheModeCannotTake) {
    const HANDLE cbc = SetKey(SGD_SMS4_CBC);
    const Bytes twenty = Pattern(20);
    ASSERT_EQ(Skf().SKF_EncryptInit(cbc, Parameter(1)), SAR_OK);
    ULONG length = 0;
    // With no output buffer the call only answers the size, 20 bytes plus 12 of padding. The
    // encryption below starts a new operation and checks that real output has that size.
    EXPECT_EQ(Skf().SKF_Encrypt(cbc, In(twenty), 20, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(EncryptOnToken(cbc, twenty, Parameter(1)).size(), 32u);

    ASSERT_EQ(Skf().SKF_EncryptInit(cbc, Parameter(0)), SAR_OK);
    Bytes out(32);
    length = 32;
    // Without padding, 20 bytes leave 4 over a block. The init cannot know the data's length, so
    // the refusal comes here.
    EXPECT_EQ(Skf().SKF_Encrypt(cbc, In(twenty), 20, out.data(), &length), SAR_FAIL);

    EXPECT_EQ(Skf().SKF_EncryptInit(cbc, Parameter(2)), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_EncryptInit(nullptr, Parameter(0)), SAR_INVALIDPARAMERR);
    BLOCKCIPHERPARAM lying = Parameter(0);
    // Only the length is changed in a parameter that the same key accepts above, so IVLen alone
    // can cause the refusal.
    lying.IVLen = 1000;
    EXPECT_EQ(Skf().SKF_EncryptInit(cbc, lying), SAR_INVALIDPARAMERR);
}

TEST_F(SessionKeys, IdentifiersChooseTheKeyAndItsMode) {
    HANDLE key = nullptr;
    EXPECT_EQ(Skf().SKF_SetSymmKey(m_device, In(kKey), 0x301, &key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_SetSymmKey(m_device, nullptr, SGD_SMS4_ECB, &key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_SetSymmKey(m_device, In(kKey), SGD_SMS4_ECB, nullptr), SAR_INVALIDPARAMERR);
    // A CFB key can be set; the refusal comes when a cipher or MAC is to start under it.
    const HANDLE cfb = SetKey(SGD_SM1_CFB);
    EXPECT_EQ(Skf().SKF_EncryptInit(cfb, Parameter(0)), SAR_NOTSUPPORTYETERR);
    BLOCKCIPHERPARAM parameter = Parameter(0);
    EXPECT_EQ(Skf().SKF_MacInit(cfb, &parameter, nullptr), SAR_NOTSUPPORTYETERR);

    // A second key of one identifier replaces the first, whose handle goes with it; other identifiers keep theirs.
    const HANDLE ecb = SetKey(SGD_SMS4_ECB);
    const HANDLE first = SetKey(SGD_SMS4_CBC);
    const HANDLE second = SetKey(SGD_SMS4_CBC, FromHex("00112233445566778899AABBCCDDEEFF"));
    EXPECT_NE(first, second);
    EXPECT_EQ(Skf().SKF_EncryptInit(first, Parameter(0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_EncryptInit(ecb, Parameter(0)), SAR_OK);
    EXPECT_EQ(Skf().SKF_EncryptInit(second, Parameter(0)), SAR_OK);
}

TEST_F(SessionKeys, CallsRunOnlyUnderTheKeyThatStartedTheOperation) {
    const HANDLE ecb = SetKey(SGD_SMS4_ECB);
    // Different identifiers let both keys live side by side, and different values let the cipher
    // text show which one was used.
    const HANDLE cbc = SetKey(SGD_SMS4_CBC, FromHex("00112233445566778899AABBCCDDEEFF"));
    const Bytes block = Pattern(16);
    Bytes out(32);
    ULONG length = 32;

    ASSERT_EQ(Skf().SKF_EncryptInit(cbc, Parameter(0)), SAR_OK);
    EXPECT_EQ(Skf().SKF_Encrypt(ecb, In(block), 16, out.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_EncryptUpdate(ecb, In(block), 16, out.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_EncryptFinal(ecb, out.data(), &length), SAR_INVALIDHANDLEERR);
    // The right key still finds its encryption untouched.
    length = 32;
    ASSERT_EQ(Skf().SKF_Encrypt(cbc, In(block), 16, out.data(), &length), SAR_OK);
    out.resize(length);
    // Had the refused update fed its block, CBC would have chained this one to that block's cipher
    // text instead of the IV, and the bytes would differ.
    EXPECT_EQ(ToHex(out),
              ToHex(OpenSslSm4(EVP_sm4_cbc(), FromHex("00112233445566778899AABBCCDDEEFF"), kIv, block, false)));

    ASSERT_EQ(Skf().SKF_DecryptInit(ecb, Parameter(0)), SAR_OK);
    length = 32;
    out.resize(32);
    EXPECT_EQ(Skf().SKF_Decrypt(cbc, In(block), 16, out.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_DecryptFinal(cbc, out.data(), &length), SAR_INVALIDHANDLEERR);

    BLOCKCIPHERPARAM parameter = Parameter(0);
    // Starting a MAC succeeds although the decryption above was not finished, and the encryption
    // below likewise starts over an open MAC.
    ASSERT_EQ(Skf().SKF_MacInit(cbc, &parameter, nullptr), SAR_OK);
    EXPECT_EQ(Skf().SKF_MacUpdate(ecb, In(block), 16), SAR_INVALIDHANDLEERR);
    // An encryption call does not continue a MAC, nor a MAC call an encryption.
    length = 32;
    // The key is the right one here, so the error is SAR_FAIL for the wrong kind of operation, not
    // SAR_INVALIDHANDLEERR.
    EXPECT_EQ(Skf().SKF_EncryptUpdate(cbc, In(block), 16, out.data(), &length), SAR_FAIL);
    ASSERT_EQ(Skf().SKF_EncryptInit(cbc, Parameter(0)), SAR_OK);
    EXPECT_EQ(Skf().SKF_MacUpdate(cbc, In(block), 16), SAR_FAIL);

    // A handle of the key's slot whose object part names nothing, and one of a slot that does not exist.
    const auto slotBits = reinterpret_cast<uintptr_t>(ecb) & 0x00FF0000;
    const auto nothing = reinterpret_cast<HANDLE>(slotBits | 0x7777);
    EXPECT_EQ(Skf().SKF_EncryptInit(nothing, Parameter(0)), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_Encrypt(nothing, In(block), 16, out.data(), &length), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_MacInit(nothing, &parameter, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_Encrypt(reinterpret_cast<HANDLE>(0x00FF0001), In(block), 16, out.data(), &length),
              SAR_DEVICE_REMOVED);
}

TEST_F(SessionKeys, MacIsTheLastBlockOfSm4Cbc) {
    const HANDLE key = SetKey(SGD_SMS4_MAC);
    const Bytes data = Pattern(48, 3);
    // No padding here: it would add a block to the 48 bytes, and the last 16 bytes would then be
    // that block's.
    const Bytes cbc = OpenSslSm4(EVP_sm4_cbc(), kKey, kIv, data, false);
    const std::string expected = ToHex(ByteView(cbc).last(16));
    EXPECT_EQ(ToHex(Mac(key, data)), expected);

    // In parts that are not whole blocks, after a size query and a short buffer at the end.
    BLOCKCIPHERPARAM parameter = Parameter(0);
    ASSERT_EQ(Skf().SKF_MacInit(key, &parameter, nullptr), SAR_OK);
    // 7, 30 and 11 bytes make 48. After the second part 37 bytes are in, two blocks and 5 bytes,
    // so a remainder has to be carried over twice.
    ASSERT_EQ(Skf().SKF_MacUpdate(key, In(data), 7), SAR_OK);
    ASSERT_EQ(Skf().SKF_MacUpdate(key, In(data) + 7, 30), SAR_OK);
    ASSERT_EQ(Skf().SKF_MacUpdate(key, In(data) + 37, 11), SAR_OK);
    Bytes out(16);
    ULONG length = 0;
    // Neither the size query nor the short buffer ends the MAC. The short buffer also sets length
    // to 16, which the last call uses as it stands.
    EXPECT_EQ(Skf().SKF_MacFinal(key, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    length = 8;
    EXPECT_EQ(Skf().SKF_MacFinal(key, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(Skf().SKF_MacFinal(key, out.data(), &length), SAR_OK);
    EXPECT_EQ(ToHex(out), expected);

    // A short buffer for the one-call MAC takes no data, so the second call's MAC is over the data once.
    ASSERT_EQ(Skf().SKF_MacInit(key, &parameter, nullptr), SAR_OK);
    length = 8;
    EXPECT_EQ(Skf().SKF_Mac(key, In(data), 48, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    length = 16;
    ASSERT_EQ(Skf().SKF_Mac(key, In(data), 48, out.data(), &length), SAR_OK);
    EXPECT_EQ(ToHex(out), expected);
}

TEST_F(SessionKeys, MacRefusesDataThatIsNoWholeBlockAndNeverAnswersAnEarlierMac) {
    const HANDLE key = SetKey(SGD_SMS4_MAC);
    const Bytes data = Pattern(32, 5);
    // A finished MAC comes first, so that there is an earlier result which the failing calls below
    // could wrongly hand out.
    ASSERT_EQ(Mac(key, data).size(), 16u);

    BLOCKCIPHERPARAM parameter = Parameter(0);
    ASSERT_EQ(Skf().SKF_MacInit(key, &parameter, nullptr), SAR_OK);
    Bytes out(16);
    ULONG length = 16;
    // The one-call form refuses 15 bytes and keeps none of them, yet the MAC stays open. Had they
    // been kept, 15 + 15 + 1 = 31 bytes would be no whole block and the last MacFinal would fail.
    EXPECT_EQ(Skf().SKF_Mac(key, In(data), 15, out.data(), &length), SAR_INDATALENERR);
    EXPECT_EQ(Skf().SKF_MacFinal(key, out.data(), &length), SAR_FAIL);
    ASSERT_EQ(Skf().SKF_MacUpdate(key, In(data), 15), SAR_OK);
    EXPECT_EQ(Skf().SKF_MacFinal(key, out.data(), &length), SAR_FAIL);
    // The MAC still runs: one more byte makes the block whole.
    ASSERT_EQ(Skf().SKF_MacUpdate(key, In(data) + 15, 1), SAR_OK);
    ASSERT_EQ(Skf().SKF_MacFinal(key, out.data(), &length), SAR_OK);
    EXPECT_EQ(ToHex(out), ToHex(OpenSslSm4(EVP_sm4_cbc(), kKey, kIv, ByteView(data).first(16), false)));
}

} // namespace
} // namespace useal::test
