// The SM2 key exchange through the shipped DLL on two simulated tokens: both sides reach one session key, the key is
// the one that the standard's computation (here on OpenSSL's curve arithmetic and SM3) derives from the same keys
// and identities, and the card receives exactly the commands that the exchange needs.
#include "foundation/owned.h"
#include "foundation/trace_file.h"
#include "simulator/control/control.h"
#include "skf_fixture.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "support/shipped_dll.h"
#include "support/skf_enrolment.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <build_settings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

using OwnedBn = Owned<BIGNUM, BN_free>;
using OwnedPoint = Owned<EC_POINT, EC_POINT_free>;
using OwnedGroup = Owned<EC_GROUP, EC_GROUP_free>;
using OwnedBnCtx = Owned<BN_CTX, BN_CTX_free>;

// Bytes of one coordinate on the 256-bit curve. Public keys travel through these tests as x || y,
// 64 bytes without the 0x04 prefix.
constexpr size_t kCoordinate = 32;
constexpr char kContainer[] = "agreement";
// The default identity of the SM2 standards: 16 bytes.
const Bytes kInitiatorId = ToBytes(TextBytes("1234567812345678"));
// 21 bytes, a length other than the initiator's 16, so that a mix-up of the two identities also
// shows in the length bytes of the commands.
const Bytes kResponderId = ToBytes(TextBytes("responder@example.org"));
const Bytes kPlain = FromHex("00112233445566778899AABBCCDDEEFF");

// The SKF calls take their input as non-const BYTE*. The cast copies nothing: the bytes must
// outlive the call, and the callee must not write to them, since the constants above are const
// objects.
BYTE* In(const Bytes& data) {
    return const_cast<BYTE*>(data.data());
}

// ---- The standard's key exchange, computed on the host ----

Bytes Sm3(ByteView data) {
    Bytes digest(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr), 1);
    return digest;
}

// Pads with leading zeros to the full width. A coordinate that happens to start with a zero byte
// would otherwise come out shorter and shift everything that is hashed after it.
Bytes Fixed(const BIGNUM* number) {
    Bytes bytes(kCoordinate);
    EXPECT_EQ(BN_bn2binpad(number, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(kCoordinate));
    return bytes;
}

// The curve together with the scratch context that OpenSSL's arithmetic works in. The const
// methods still write to that context, so one Curve must not be used by two threads at once.
struct Curve {
    OwnedGroup group{EC_GROUP_new_by_curve_name(NID_sm2)};
    OwnedBnCtx context{BN_CTX_new()};

    OwnedPoint Point(ByteView xy) const {
        OwnedPoint point(EC_POINT_new(group.get()));
        // OpenSSL reads a point from its encoded form, where 0x04 marks an uncompressed x || y. It
        // refuses coordinates that do not satisfy the curve equation, which fails the test here.
        Bytes encoded = {0x04};
        encoded.insert(encoded.end(), xy.begin(), xy.end());
        EXPECT_EQ(EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), context.get()), 1);
        return point;
    }

    // The inverse of Point: affine x || y without the prefix. The point at infinity has no such
    // coordinates and fails the expectation.
    Bytes Xy(const EC_POINT& point) const {
        OwnedBn x(BN_new()), y(BN_new());
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), &point, x.get(), y.get(), context.get()), 1);
        Bytes xy = Fixed(x.get());
        Append(xy, Fixed(y.get()));
        return xy;
    }

    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
    Bytes Z(ByteView id, ByteView publicKey) const {
        OwnedBn p(BN_new()), a(BN_new()), b(BN_new());
        EXPECT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), context.get()), 1);
        // ENTL is the identity's length in bits, as two bytes with the high one first: the 16-byte
        // identity gives 128, so 00 80, and the 21-byte one gives 168, so 00 A8.
        const size_t bits = 8 * id.size();
        Bytes data = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
        Append(data, id);
        Append(data, Fixed(a.get()));
        Append(data, Fixed(b.get()));
        Append(data, Xy(*EC_GROUP_get0_generator(group.get())));
        Append(data, publicKey);
        return Sm3(data);
    }

    // x̄ = 2^w + (x AND (2^w - 1)), w = 127 for the 256-bit order.
    OwnedBn Reduced(ByteView point) const {
        // Reads the first 32 bytes of x || y, which are x, and ignores the rest. Masking keeps
        // bits 0 to 126 and setting bit 127 adds 2^127, so low bits worth 5 give 2^127 + 5.
        OwnedBn x(BN_bin2bn(point.data(), static_cast<int>(kCoordinate), nullptr));
        EXPECT_EQ(BN_mask_bits(x.get(), 127), 1);
        EXPECT_EQ(BN_set_bit(x.get(), 127), 1);
        return x;
    }
};

// One side's long-term and temporary pair, on the host.
struct HostParty {
    // The blobs below are built from these two pairs, and members are initialised in the order of
    // their declaration, so the pairs have to stay first.
    OpenSslSm2Key key = GenerateSm2Key();
    OpenSslSm2Key temporary = GenerateSm2Key();
    // Its public keys as the calls take them.
    ECCPUBLICKEYBLOB keyBlob = EccPublicBlob(key.publicKey);
    ECCPUBLICKEYBLOB temporaryBlob = EccPublicBlob(temporary.publicKey);
};

// The first 16 bytes of KDF(xU || yU || ZA || ZB), U = [t](P + [x̄]R) of the peer, t = d + x̄ r of this side.
Bytes HostAgreedKey(const HostParty& own, ByteView peerPublic, ByteView peerTemporary, ByteView zInitiator,
                    ByteView zResponder) {
    // Serves the host in either role: own and peer say whose keys go where, while the two Z values
    // are passed by role, the initiator's first. Swapping these gives a different key on the host
    // than on the card.
    const Curve curve;
    const BIGNUM* order = EC_GROUP_get0_order(curve.group.get());
    OwnedBn d(BN_bin2bn(own.key.privateKey.data(), static_cast<int>(own.key.privateKey.size()), nullptr));
    OwnedBn r(BN_bin2bn(own.temporary.privateKey.data(), static_cast<int>(own.temporary.privateKey.size()), nullptr));
    OwnedBn t(BN_new());
    // First x̄ r, from the x of this side's own temporary public key, then d is added; both steps
    // are modulo the order of the group, since t is a scalar for its points.
    EXPECT_EQ(BN_mod_mul(t.get(), curve.Reduced(own.temporary.publicKey).get(), r.get(), order, curve.context.get()),
              1);
    EXPECT_EQ(BN_mod_add(t.get(), t.get(), d.get(), order, curve.context.get()), 1);

    const OwnedPoint peerKey = curve.Point(peerPublic);
    const OwnedPoint peerTemporaryKey = curve.Point(peerTemporary);
    OwnedPoint u(EC_POINT_new(curve.group.get()));
    // The null argument leaves out the generator term, so this gives only [x̄]R with the peer's
    // temporary point. The next two steps add P and multiply the sum by t; adding P after the
    // multiplication would give another point.
    EXPECT_EQ(EC_POINT_mul(curve.group.get(), u.get(), nullptr, peerTemporaryKey.get(),
                           curve.Reduced(peerTemporary).get(), curve.context.get()),
              1);
    EXPECT_EQ(EC_POINT_add(curve.group.get(), u.get(), u.get(), peerKey.get(), curve.context.get()), 1);
    EXPECT_EQ(EC_POINT_mul(curve.group.get(), u.get(), nullptr, u.get(), t.get(), curve.context.get()), 1);

    Bytes material = curve.Xy(*u);
    Append(material, zInitiator);
    Append(material, zResponder);
    // The KDF hashes the material with a 32-bit big-endian counter that starts at 1. One SM3 block
    // has 32 bytes and the session key needs 16, so no second round follows.
    material.insert(material.end(), {0, 0, 0, 1});
    Bytes key = Sm3(material);
    key.resize(16);
    return key;
}

// Spares the tests a Curve of their own when all they need is the identity hash that HostAgreedKey
// takes.
Bytes Z(ByteView id, ByteView publicKey) {
    return Curve().Z(id, publicKey);
}

// ---- The two tokens ----

// A token with its PKI application open, the user logged in and a container with an SM2 signature pair.
struct Token {
    // Open fills these handles one after another. A null handle means that the step was not
    // reached, and TearDown then has nothing to close for it.
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
    ECCPUBLICKEYBLOB signatureKey{};
    // The position in m_tokens follows the order in which the module names the devices, which need
    // not be the simulator's order, so this number is looked up by serial number.
    unsigned index = 0; // the simulator's number for it
};

// The serial number sits in a fixed array that may be filled to its end without a terminator, so
// the length is bounded by the array's size.
std::string SerialOf(DEVHANDLE device) {
    DEVINFO info{};
    EXPECT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK);
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

// Writes each simulated token's serial number as uppercase hex and looks for the module's text at
// its start, so a device information that holds only the leading digits still matches.
unsigned SimulatorIndexOf(const std::string& serial) {
    const auto tokens = simulator::Tokens();
    for (unsigned i = 0; i < tokens.size(); ++i) {
        std::string hex;
        for (const uint8_t byte : tokens[i].serialNumber) {
            char pair[3] = {};
            std::snprintf(pair, sizeof pair, "%02X", byte);
            hex += pair;
        }
        if (hex.starts_with(serial))
            return i;
    }
    // The failure is recorded but the function still has to return a number; 0 only lets the
    // caller run on to report more.
    ADD_FAILURE() << "no simulated token has the serial number " << serial;
    return 0;
}

// The commands with that instruction that the token received.
std::vector<Bytes> CommandsWith(uint8_t instruction, unsigned token) {
    // Looks at the second byte, which is the instruction in a command header of class,
    // instruction, P1 and P2, and skips anything shorter than that header. The result covers what
    // was logged since the last ClearCommandLog and keeps the order of the log.
    std::vector<Bytes> commands;
    for (const simulator::Exchange& exchange : simulator::CommandLog(token))
        if (exchange.command.size() >= 4 && exchange.command[1] == instruction)
            commands.push_back(exchange.command);
    return commands;
}

// GENERATE KEY PAIR (which replaces the temporary pair of an agreement in progress), set identity and agreement.
bool ExchangeTouched(unsigned token) {
    // The refusal tests use this to show that a call was turned down before any of these commands
    // left the module. Other commands, such as selections, do not count.
    for (const uint8_t instruction : {uint8_t{0x46}, uint8_t{0xDA}, uint8_t{0xDE}})
        if (!CommandsWith(instruction, token).empty())
            return true;
    return false;
}

// Gives each test two enrolled tokens with a logged-in user and a fresh signature pair: the first
// acts as the initiator, the second as the responder. Tests in which the host takes one side use
// just one of them for the exchange.
class Agreement : public ::testing::Test {
protected:
    void SetUp() override {
        // The ready-token program makes the one token that it finds ready: each in its turn, the other pulled.
        simulator::StartCardService({.tokens = 2});
        for (unsigned token = 0; token < 2; ++token) {
            simulator::Pull(1 - token);
            ASSERT_NO_FATAL_FAILURE(RunReadyTokenProgram());
            simulator::Plug(1 - token);
        }
        // Both tokens must be plugged in again by now, or the module would not name two devices.
        const std::vector<std::string> names = DeviceNames();
        ASSERT_EQ(names.size(), 2u);
        for (size_t i = 0; i < names.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(Open(names[i], m_tokens[i]));
    }

    // Closes from the inside out: container, application, device. It also runs when SetUp stopped
    // at a failed assertion, which is why each handle is tested first. The results are not
    // checked, because some tests have deleted a container or pulled a token by then.
    void TearDown() override {
        for (Token& token : m_tokens) {
            if (token.container)
                Skf().SKF_CloseContainer(token.container);
            if (token.application)
                Skf().SKF_CloseApplication(token.application);
            if (token.device)
                Skf().SKF_DisConnectDev(token.device);
        }
    }

    // Returns nothing because the ASSERT macros need a void function. The handles are written
    // straight into the token, so a failure half way leaves those already opened for TearDown to
    // close.
    static void Open(const std::string& name, Token& token) {
        ASSERT_EQ(Skf().SKF_ConnectDev(Text(name), &token.device), SAR_OK);
        token.index = SimulatorIndexOf(SerialOf(token.device));
        ASSERT_EQ(Skf().SKF_OpenApplication(token.device, Text(kPkiApplication), &token.application), SAR_OK);
        ULONG tries = 0;
        // The login comes before the container and its key pair, which are made in the user's
        // name.
        ASSERT_EQ(Skf().SKF_VerifyPIN(token.application, USER_TYPE, Text(settings::kDefaultUserPin), &tries), SAR_OK);
        ASSERT_EQ(Skf().SKF_CreateContainer(token.application, Text(kContainer), &token.container), SAR_OK);
        ASSERT_EQ(Skf().SKF_GenECCKeyPair(token.container, SGD_SM2_1, &token.signatureKey), SAR_OK);
    }

    // What a known key makes of the block on the token: the agreed key must encipher it the same way.
    static Bytes EncryptWithKnownKey(DEVHANDLE device, const Bytes& key, const Bytes& data) {
        HANDLE handle = nullptr;
        // SM1 here whatever algorithm the agreement was asked for. Setting the key replaces the
        // agreed one on that token, so a test has to use the agreed key before it calls this.
        EXPECT_EQ(Skf().SKF_SetSymmKey(device, In(key), SGD_SM1_ECB, &handle), SAR_OK);
        return EncryptOnToken(handle, data);
    }

    Token& initiator() { return m_tokens[0]; }
    Token& responder() { return m_tokens[1]; }

    // The initiator's agreement data under the default identity, where the refusals start from.
    void StartAgreement(ECCPUBLICKEYBLOB& temporary, HANDLE& agreement) {
        // A failed ASSERT leaves only this helper, not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &temporary,
                                                         In(kInitiatorId), static_cast<ULONG>(kInitiatorId.size()),
                                                         &agreement),
                  SAR_OK);
    }

    // The initiator's key of the agreement, with the host as the responder under its identity.
    static ULONG KeyWithHost(HANDLE agreement, HostParty& host, HANDLE& key) {
        // Hands back the result code unchecked, since most callers expect a particular refusal.
        // Each HostParty has new random pairs, so the key differs from test to test.
        return Skf().SKF_GenerateKeyWithECC(agreement, &host.keyBlob, &host.temporaryBlob, In(kResponderId),
                                            static_cast<ULONG>(kResponderId.size()), &key);
    }

    std::array<Token, 2> m_tokens;
};

TEST_F(Agreement, InitiatorAndResponderReachOneKeyWithTheCommandsOfTheExchange) {
    // SetUp has already generated a key pair on each token, and the counts below must cover the
    // exchange alone.
    for (const Token& token : m_tokens)
        simulator::ClearCommandLog(token.index);
    ECCPUBLICKEYBLOB initiatorTemporary{};
    HANDLE agreement = nullptr;
    ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &initiatorTemporary,
                                                     In(kInitiatorId), static_cast<ULONG>(kInitiatorId.size()),
                                                     &agreement),
              SAR_OK);
    ASSERT_NE(agreement, nullptr);

    ECCPUBLICKEYBLOB responderTemporary{};
    HANDLE responderKey = nullptr;
    // The responder has both of the initiator's public keys from the start, so one call gives it
    // its temporary key and the session key. The initiator needs two calls, because it has to wait
    // for the responder's temporary key. The two sides also name different algorithms, SM1 and
    // SMS4, and still have to understand each other.
    ASSERT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(
                  responder().container, SGD_SMS4_ECB, &initiator().signatureKey, &initiatorTemporary,
                  &responderTemporary, In(kResponderId), static_cast<ULONG>(kResponderId.size()), In(kInitiatorId),
                  static_cast<ULONG>(kInitiatorId.size()), &responderKey),
              SAR_OK);
    HANDLE initiatorKey = nullptr;
    ASSERT_EQ(Skf().SKF_GenerateKeyWithECC(agreement, &responder().signatureKey, &responderTemporary, In(kResponderId),
                                           static_cast<ULONG>(kResponderId.size()), &initiatorKey),
              SAR_OK);
    // Two equal temporary keys would mean that one side had merely handed back the other's.
    EXPECT_NE(PointOf(initiatorTemporary), PointOf(responderTemporary));

    // The session keys stay behind handles, so they are compared by use: one token enciphers and
    // the other deciphers. The check against the plain text rules out a pair of handles that
    // change nothing.
    const Bytes cipher = EncryptOnToken(initiatorKey, kPlain);
    EXPECT_NE(cipher, kPlain);
    EXPECT_EQ(DecryptOnToken(responderKey, cipher), kPlain);
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);

    // Each side told its own card its own identity, then sent it the peer's keys and identity, its role in the class
    // byte. P1, the long-term pair, shows in the key that came out of it.
    const auto setIdentity = [](const Bytes& id) {
        // Header 80 DA 00 00, then the length byte, then the identity: the initiator's 16 bytes
        // make a command of 21 bytes that starts 80 DA 00 00 10.
        Bytes command = FromHex("80DA0000");
        command.push_back(static_cast<uint8_t>(id.size()));
        Append(command, id);
        return command;
    };
    const auto agree = [](uint8_t role, const ECCPUBLICKEYBLOB& key, const ECCPUBLICKEYBLOB& temporary,
                          const Bytes& id) {
        Bytes data = PointOf(key);
        Append(data, PointOf(temporary));
        Append(data, id);
        // Class, instruction, P2 and Lc; P1 is left out on purpose and the comparison below skips
        // it too. With the responder's 21-byte identity Lc is 64 + 64 + 21 = 149, or 0x95.
        Bytes head = {role, 0xDE, 0x10, static_cast<uint8_t>(data.size())};
        return std::pair{head, data};
    };
    // Own identity, but the peer's keys and the peer's identity, so the two rows mirror each
    // other. The table copies the temporary keys, so it can only be built after both sides have
    // filled them in.
    const struct {
        const Token& token;
        Bytes identity;
        std::pair<Bytes, Bytes> agreement;
    } sides[] = {
        {initiator(), setIdentity(kInitiatorId),
         agree(0x1E, responder().signatureKey, responderTemporary, kResponderId)},
        {responder(), setIdentity(kResponderId),
         agree(0x9E, initiator().signatureKey, initiatorTemporary, kInitiatorId)},
    };
    for (const auto& side : sides) {
        // Comparing with a list of one also proves that the identity was set exactly once on each
        // card.
        EXPECT_EQ(CommandsWith(0xDA, side.token.index), std::vector<Bytes>{side.identity});
        const std::vector<Bytes> agreements = CommandsWith(0xDE, side.token.index);
        ASSERT_EQ(agreements.size(), 1u);
        const Bytes& command = agreements.front();
        const auto& [head, data] = side.agreement;
        ASSERT_GE(command.size(), 5u);
        // Index 2, P1, is missing here to match the four bytes of the expected head; the data
        // after the five-byte header is compared in full.
        EXPECT_EQ(ToHex(Bytes{command[0], command[1], command[3], command[4]}), ToHex(head));
        EXPECT_EQ(ToHex(ByteView(command).subspan(5)), ToHex(data));
    }
    // The initiator's 16-byte identity: Lc 0x90 and a command of 149 bytes.
    const std::vector<Bytes> responding = CommandsWith(0xDE, responder().index);
    // The loop above has made sure that there is exactly one such command. Two points of 64 bytes
    // and 16 bytes of identity are 144, which is 0x90, and the five header bytes bring the command
    // to 149.
    EXPECT_EQ(responding.front()[4], 0x90);
    EXPECT_EQ(responding.front().size(), 149u);
}

TEST_F(Agreement, AgreedKeysAreTheStandardsKeyAndAlwaysSm1AndStayOutOfTheTrace) {
    // Set up before the first agreement, so that the checks at the end cover the calls of both
    // exchanges.
    const TraceTail trace;
    // Holds the keys as the host computed them; the ciphers below show that they are the tokens'
    // keys, so searching the trace for them is searching for the real ones.
    std::vector<Bytes> agreedKeys;
    // The token initiates, the host responds.
    {
        ECCPUBLICKEYBLOB tokenTemporary{};
        HANDLE agreement = nullptr;
        ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SMS4_ECB, &tokenTemporary,
                                                         In(kInitiatorId), static_cast<ULONG>(kInitiatorId.size()),
                                                         &agreement),
                  SAR_OK);
        HostParty host;
        HANDLE key = nullptr;
        ASSERT_EQ(KeyWithHost(agreement, host, key), SAR_OK);
        // The host plays its own side here, with the token's public keys as the peer's. The token
        // is the initiator, so its Z goes first although it is the peer in this computation.
        const Bytes expected =
            HostAgreedKey(host, PointOf(initiator().signatureKey), PointOf(tokenTemporary),
                          Z(kInitiatorId, PointOf(initiator().signatureKey)), Z(kResponderId, host.key.publicKey));
        // The known key, an SM1 key too, replaces the agreed one: the agreed key enciphers first.
        const Bytes agreed = EncryptOnToken(key, kPlain);
        // One equal block under the host's key proves two things at once: the token derived the
        // standard's key, and it uses it with SM1 although the call asked for SMS4.
        EXPECT_EQ(agreed, EncryptWithKnownKey(initiator().device, expected, kPlain));
        agreedKeys.push_back(expected);
        EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
    }
    // The host initiates, the token responds.
    {
        HostParty host;
        ECCPUBLICKEYBLOB tokenTemporary{};
        HANDLE key = nullptr;
        ASSERT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(
                      responder().container, SGD_SMS4_ECB, &host.keyBlob, &host.temporaryBlob, &tokenTemporary,
                      In(kResponderId), static_cast<ULONG>(kResponderId.size()), In(kInitiatorId),
                      static_cast<ULONG>(kInitiatorId.size()), &key),
                  SAR_OK);
        // Now the host is the initiator, so its own Z comes first; the keys are still passed as
        // own and peer.
        const Bytes expected =
            HostAgreedKey(host, PointOf(responder().signatureKey), PointOf(tokenTemporary),
                          Z(kInitiatorId, host.key.publicKey), Z(kResponderId, PointOf(responder().signatureKey)));
        // As above, this has to come before the known key is set on the same token.
        const Bytes agreed = EncryptOnToken(key, kPlain);
        EXPECT_EQ(agreed, EncryptWithKnownKey(responder().device, expected, kPlain));
        agreedKeys.push_back(expected);
    }

    // Without this, an empty trace would pass the search for the keys below.
    EXPECT_TRUE(trace.Contains("SKF_GenerateAgreementDataAndKeyWithECC")) << "the trace shows the calls";
    for (const Bytes& key : agreedKeys)
        ExpectKeyNotTraced(trace, key);
}

// ---- Refusals ----

struct IdentityCase {
    // Names the row in the output when one of its checks fails. The two lengths below count bytes
    // of a shared buffer that is longer than any of them.
    const char* what;
    ULONG ownLength;  // the initiator's first call and the responder: its own identity
    ULONG peerLength; // the initiator's second call and the responder: the peer's identity
    ULONG expected;
};

TEST_F(Agreement, IdentitiesMustFitTheirCommands) {
    HostParty host;
    // The longest length passed below is 252, so every row stays inside these 256 bytes even where
    // the call is expected to refuse it.
    const Bytes id(256, 'i');
    ECCPUBLICKEYBLOB temporary{};
    HANDLE key = nullptr;

    // The initiator: its own identity in an 80-byte command, the responder's in a 180-byte one.
    for (const IdentityCase& row :
         {IdentityCase{"empty", 0, 0, SAR_INDATALENERR}, IdentityCase{"one too long", 76, 48, SAR_INDATALENERR},
          IdentityCase{"the longest", 75, 47, SAR_OK}}) {
        // The five header bytes leave 80 - 5 = 75 for the own identity. The agreement command also
        // carries two points of 64 bytes, which leaves 180 - 5 - 128 = 47 for the peer's. The rows
        // stand on and just past these limits.
        SCOPED_TRACE(row.what);
        simulator::ClearCommandLog(initiator().index);
        HANDLE agreement = nullptr;
        // In the row that succeeds, this agreement goes on to the second call; in the others the
        // replacement made below does, so that the second call is judged by the peer's identity
        // alone.
        EXPECT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &temporary, In(id),
                                                         row.ownLength, &agreement),
                  row.expected);
        if (row.expected != SAR_OK) {
            EXPECT_FALSE(ExchangeTouched(initiator().index));
            // A good agreement refuses the peer's identity that does not fit.
            ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &temporary, In(id), 16,
                                                             &agreement),
                      SAR_OK);
        }
        // Drops what the first call or its replacement sent, so that the count below belongs to
        // the second call.
        simulator::ClearCommandLog(initiator().index);
        EXPECT_EQ(
            Skf().SKF_GenerateKeyWithECC(agreement, &host.keyBlob, &host.temporaryBlob, In(id), row.peerLength, &key),
            row.expected);
        // A fitting identity costs exactly one agreement command; one that does not fit must be
        // refused before the card hears of it.
        EXPECT_EQ(CommandsWith(0xDE, initiator().index).size(), row.expected == SAR_OK ? 1u : 0u);
        EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
    }

    // The responder builds both commands in 256 bytes.
    for (const IdentityCase& row :
         {IdentityCase{"own empty", 0, 16, SAR_INDATALENERR}, IdentityCase{"peer's empty", 16, 0, SAR_INDATALENERR},
          IdentityCase{"own one too long", 252, 16, SAR_INDATALENERR},
          IdentityCase{"peer's one too long", 16, 124, SAR_INDATALENERR},
          IdentityCase{"the longest", 251, 123, SAR_OK}}) {
        // The same sums with 256 bytes: 256 - 5 = 251 for the own identity and 256 - 5 - 128 = 123
        // for the peer's. Each refused row breaks one limit and keeps the other identity at 16
        // bytes.
        SCOPED_TRACE(row.what);
        simulator::ClearCommandLog(responder().index);
        EXPECT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(responder().container, SGD_SM1_ECB, &host.keyBlob,
                                                               &host.temporaryBlob, &temporary, In(id), row.ownLength,
                                                               In(id), row.peerLength, &key),
                  row.expected);
        if (row.expected != SAR_OK) {
            // Even when only the peer's identity is wrong, the call must stop before it generates
            // a pair or sets the own identity. Lengths checked one command at a time would fail
            // here.
            EXPECT_FALSE(ExchangeTouched(responder().index));
        }
    }
}

TEST_F(Agreement, OnlyHandlesThatTheModuleGaveOutAreAgreements) {
    HostParty host;
    ECCPUBLICKEYBLOB temporary{};
    HANDLE agreement = nullptr;
    // A live agreement exists while the strangers are tried, so they are refused for what they are
    // and not because the module holds none.
    ASSERT_NO_FATAL_FAILURE(StartAgreement(temporary, agreement));
    int local = 0;
    HANDLE key = nullptr;
    // Two live handles of other kinds, an address that the module never gave out, and 1, which is
    // no readable address at all. A module that read through the handle to find out its kind could
    // crash on the last one.
    for (HANDLE stranger : {static_cast<HANDLE>(initiator().container), static_cast<HANDLE>(initiator().device),
                            static_cast<HANDLE>(&local), reinterpret_cast<HANDLE>(uintptr_t{1})})
        EXPECT_EQ(Skf().SKF_GenerateKeyWithECC(stranger, &host.keyBlob, &host.temporaryBlob, In(kResponderId),
                                               static_cast<ULONG>(kResponderId.size()), &key),
                  SAR_INVALIDHANDLEERR);

    // Closing the agreement frees it: the handle names nothing after.
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
    EXPECT_EQ(KeyWithHost(agreement, host, key), SAR_INVALIDHANDLEERR);
}

TEST_F(Agreement, AgreementOfADeletedContainerIsRefused) {
    HostParty host;
    ECCPUBLICKEYBLOB temporary{};
    HANDLE agreement = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartAgreement(temporary, agreement));
    // The agreement outlives its container here: only the container is deleted, and the agreement
    // handle stays open for the call below.
    ASSERT_EQ(Skf().SKF_DeleteContainer(initiator().application, Text(kContainer)), SAR_OK);
    // A new container of the same name, with a new pair, is not the one that made the agreement data.
    HCONTAINER again = nullptr;
    ASSERT_EQ(Skf().SKF_CreateContainer(initiator().application, Text(kContainer), &again), SAR_OK);
    ECCPUBLICKEYBLOB newKey{};
    // A container without a pair answers SAR_OBJERR as well, as a later test shows. With this new
    // pair in place, the refusal can only come from the container being another one.
    ASSERT_EQ(Skf().SKF_GenECCKeyPair(again, SGD_SM2_1, &newKey), SAR_OK);
    simulator::ClearCommandLog(initiator().index);
    HANDLE key = nullptr;
    EXPECT_EQ(KeyWithHost(agreement, host, key), SAR_OBJERR);
    // The log was cleared after the new pair was made, so an empty result shows that the old
    // agreement was not carried out with the new key.
    EXPECT_TRUE(CommandsWith(0xDE, initiator().index).empty());
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
    // TearDown knows only the handles in m_tokens, so this one is closed here.
    Skf().SKF_CloseContainer(again);
}

TEST_F(Agreement, AgreementOfATokenThatLeftGoesToNoOtherToken) {
    HostParty host;
    ECCPUBLICKEYBLOB temporary{};
    HANDLE agreement = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartAgreement(temporary, agreement));
    // Leaves the responder's token as the only one plugged in, and so as the only card that the
    // agreement could wrongly reach.
    simulator::Pull(initiator().index);
    simulator::ClearCommandLog(responder().index);
    HANDLE key = nullptr;
    // What the failure is called is the application selection's (it names every failure alike); the point is that
    // the agreement goes to no card.
    EXPECT_NE(KeyWithHost(agreement, host, key), SAR_OK);
    EXPECT_TRUE(CommandsWith(0xDE, responder().index).empty());
    // An agreement can be closed even though its token is gone.
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
}

TEST_F(Agreement, MissingArgumentsAndKeysAndPeerPointsOffTheCurveAreRefused) {
    HostParty host;
    ECCPUBLICKEYBLOB temporary{};
    HANDLE key = nullptr;
    HANDLE agreement = nullptr;
    // The rows about the key need a real agreement, or they would be refused for their handle
    // instead of for the missing argument.
    ASSERT_NO_FATAL_FAILURE(StartAgreement(temporary, agreement));
    const HCONTAINER own = initiator().container, peer = responder().container;
    BYTE* const id = In(kInitiatorId);
    const auto idLength = static_cast<ULONG>(kInitiatorId.size());
    // Each row passes null for exactly one pointer. The lambdas hold references to the locals
    // above, so they must run within this test, and each call is made only when its row is
    // reached.
    const struct {
        const char* what;
        std::function<ULONG()> call;
    } nulls[] = {
        {"initiator: container",
         [&] { return Skf().SKF_GenerateAgreementDataWithECC(nullptr, 0, &temporary, id, idLength, &agreement); }},
        {"initiator: temporary key",
         [&] { return Skf().SKF_GenerateAgreementDataWithECC(own, 0, nullptr, id, idLength, &agreement); }},
        {"initiator: identity",
         [&] { return Skf().SKF_GenerateAgreementDataWithECC(own, 0, &temporary, nullptr, idLength, &agreement); }},
        {"initiator: agreement handle",
         [&] { return Skf().SKF_GenerateAgreementDataWithECC(own, 0, &temporary, id, idLength, nullptr); }},
        {"key: agreement handle",
         [&] { return Skf().SKF_GenerateKeyWithECC(nullptr, &host.keyBlob, &host.temporaryBlob, id, idLength, &key); }},
        {"key: peer key",
         [&] { return Skf().SKF_GenerateKeyWithECC(agreement, nullptr, &host.temporaryBlob, id, idLength, &key); }},
        {"key: peer temporary key",
         [&] { return Skf().SKF_GenerateKeyWithECC(agreement, &host.keyBlob, nullptr, id, idLength, &key); }},
        {"key: peer identity",
         [&] {
             return Skf().SKF_GenerateKeyWithECC(agreement, &host.keyBlob, &host.temporaryBlob, nullptr, idLength,
                                                 &key);
         }},
        {"key: key handle",
         [&] {
             return Skf().SKF_GenerateKeyWithECC(agreement, &host.keyBlob, &host.temporaryBlob, id, idLength, nullptr);
         }},
        {"responder: container",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(nullptr, 0, &host.keyBlob, &host.temporaryBlob,
                                                                 &temporary, id, idLength, id, idLength, &key);
         }},
        {"responder: sponsor key",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, nullptr, &host.temporaryBlob, &temporary, id,
                                                                 idLength, id, idLength, &key);
         }},
        {"responder: sponsor temporary key",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, &host.keyBlob, nullptr, &temporary, id,
                                                                 idLength, id, idLength, &key);
         }},
        {"responder: temporary key",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, &host.keyBlob, &host.temporaryBlob, nullptr,
                                                                 id, idLength, id, idLength, &key);
         }},
        {"responder: identity",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, &host.keyBlob, &host.temporaryBlob,
                                                                 &temporary, nullptr, idLength, id, idLength, &key);
         }},
        {"responder: sponsor identity",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, &host.keyBlob, &host.temporaryBlob,
                                                                 &temporary, id, idLength, nullptr, idLength, &key);
         }},
        {"responder: key handle",
         [&] {
             return Skf().SKF_GenerateAgreementDataAndKeyWithECC(peer, 0, &host.keyBlob, &host.temporaryBlob,
                                                                 &temporary, id, idLength, id, idLength, nullptr);
         }},
    };
    for (const auto& row : nulls) {
        SCOPED_TRACE(row.what);
        // Both logs are cleared for every row, because a call refused for its arguments must not
        // send a command of the exchange to either card.
        for (const Token& token : m_tokens)
            simulator::ClearCommandLog(token.index);
        EXPECT_EQ(row.call(), SAR_INVALIDPARAMERR);
        for (const Token& token : m_tokens)
            EXPECT_FALSE(ExchangeTouched(token.index));
    }
    // Some rows passed the address of this handle to a call that was refused. Closing it shows
    // that none of them overwrote it or used up the agreement.
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);

    // A peer key that is no point of the curve is the card's to refuse.
    ECCPUBLICKEYBLOB noPoint = EccPublicBlob(Bytes(64, 0x01));
    EXPECT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(responder().container, SGD_SM1_ECB, &noPoint,
                                                           &host.temporaryBlob, &temporary, In(kResponderId),
                                                           static_cast<ULONG>(kResponderId.size()), In(kInitiatorId),
                                                           static_cast<ULONG>(kInitiatorId.size()), &key),
              SAR_FAIL);

    // A container without an SM2 signature pair has no key for the exchange.
    HCONTAINER empty = nullptr;
    // Created like the fixture's container but never given a key pair; the login is still in
    // place, so the missing pair is all that is wrong.
    ASSERT_EQ(Skf().SKF_CreateContainer(initiator().application, Text("no-keys"), &empty), SAR_OK);
    EXPECT_EQ(Skf().SKF_GenerateAgreementDataWithECC(empty, SGD_SM1_ECB, &temporary, In(kInitiatorId),
                                                     static_cast<ULONG>(kInitiatorId.size()), &agreement),
              SAR_OBJERR);
    // The same container in the responder's role. The role comes from the call and not from the
    // token, so the initiator's token serves for both.
    EXPECT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(empty, SGD_SM1_ECB, &host.keyBlob, &host.temporaryBlob,
                                                           &temporary, In(kResponderId),
                                                           static_cast<ULONG>(kResponderId.size()), In(kInitiatorId),
                                                           static_cast<ULONG>(kInitiatorId.size()), &key),
              SAR_OBJERR);
    Skf().SKF_CloseContainer(empty);
}

TEST_F(Agreement, ALoggedOutUserAgreesOnNothingAndABadContainerAnswersAsOneWhateverTheLogin) {
    HostParty host;
    ECCPUBLICKEYBLOB temporary{};
    HANDLE agreement = nullptr;
    // Started while the user is still logged in, so that the later refusal of its second step can
    // only be due to the logout.
    ASSERT_NO_FATAL_FAILURE(StartAgreement(temporary, agreement));
    // A container that is gone: its handle names no object.
    HCONTAINER gone = nullptr;
    // Created and deleted before the logout for the same reason: both steps belong to a logged-in
    // user.
    ASSERT_EQ(Skf().SKF_CreateContainer(responder().application, Text("gone"), &gone), SAR_OK);
    ASSERT_EQ(Skf().SKF_DeleteContainer(responder().application, Text("gone")), SAR_OK);
    for (const Token& token : m_tokens) {
        // Drops the login but leaves the handles open, so the calls below still name real
        // containers and fail only for want of the PIN.
        ASSERT_EQ(Skf().SKF_ClearSecureState(token.application), SAR_OK);
        simulator::ClearCommandLog(token.index);
    }

    HANDLE key = nullptr;
    // Takes the output of the start lambda, so that even a call that wrongly succeeded could not
    // overwrite the first agreement's handle.
    HANDLE other = nullptr;
    const auto start = [&](HCONTAINER container) {
        return Skf().SKF_GenerateAgreementDataWithECC(container, SGD_SM1_ECB, &temporary, In(kInitiatorId),
                                                      static_cast<ULONG>(kInitiatorId.size()), &other);
    };
    const auto respond = [&](HCONTAINER container) {
        return Skf().SKF_GenerateAgreementDataAndKeyWithECC(
            container, SGD_SM1_ECB, &host.keyBlob, &host.temporaryBlob, &temporary, In(kResponderId),
            static_cast<ULONG>(kResponderId.size()), In(kInitiatorId), static_cast<ULONG>(kInitiatorId.size()), &key);
    };
    EXPECT_EQ(start(initiator().container), SAR_USER_NOT_LOGGED_IN);
    // A login at the time of the first step is not enough: the second step asks for it again.
    EXPECT_EQ(KeyWithHost(agreement, host, key), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(respond(responder().container), SAR_USER_NOT_LOGGED_IN);
    // The two calls that start an exchange look at the container before the login.
    EXPECT_EQ(start(gone), SAR_OBJERR);
    // SAR_OBJERR instead of SAR_USER_NOT_LOGGED_IN gives away the order of the checks, because
    // both conditions hold at this point.
    EXPECT_EQ(respond(gone), SAR_OBJERR);
    for (const Token& token : m_tokens)
        EXPECT_FALSE(ExchangeTouched(token.index));
    // Closing needs no login, so a logged-out program can still release its agreement.
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
}

TEST_F(Agreement, AnotherAgreementInBetweenLeavesTheFirstWithAnotherKey) {
    // The token keeps one temporary pair: agreement data made after the first replaces the first's pair, and the
    // card then derives the first agreement's key from the new pair, so that the two sides no longer agree.
    ECCPUBLICKEYBLOB first{};
    HANDLE agreement = nullptr;
    ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &first, In(kInitiatorId),
                                                     static_cast<ULONG>(kInitiatorId.size()), &agreement),
              SAR_OK);
    ECCPUBLICKEYBLOB second{};
    HANDLE other = nullptr;
    // Same container and same identity as the first call, so the temporary pair is the only thing
    // that changes between the two.
    ASSERT_EQ(Skf().SKF_GenerateAgreementDataWithECC(initiator().container, SGD_SM1_ECB, &second, In(kInitiatorId),
                                                     static_cast<ULONG>(kInitiatorId.size()), &other),
              SAR_OK);
    ECCPUBLICKEYBLOB responderTemporary{};
    HANDLE responderKey = nullptr;
    // The responder works with the first temporary key, as it would if that had been sent to it
    // before the second call was made.
    ASSERT_EQ(Skf().SKF_GenerateAgreementDataAndKeyWithECC(
                  responder().container, SGD_SM1_ECB, &initiator().signatureKey, &first, &responderTemporary,
                  In(kResponderId), static_cast<ULONG>(kResponderId.size()), In(kInitiatorId),
                  static_cast<ULONG>(kInitiatorId.size()), &responderKey),
              SAR_OK);
    HANDLE initiatorKey = nullptr;
    // The call still reports success, since neither the module nor the card notices the replaced
    // pair. A caller learns of it only when the two keys turn out to differ.
    ASSERT_EQ(Skf().SKF_GenerateKeyWithECC(agreement, &responder().signatureKey, &responderTemporary, In(kResponderId),
                                           static_cast<ULONG>(kResponderId.size()), &initiatorKey),
              SAR_OK);
    // Both keys are used in the same mode on the same block, so different ciphers mean different
    // keys.
    EXPECT_NE(EncryptOnToken(initiatorKey, kPlain), EncryptOnToken(responderKey, kPlain));
    EXPECT_EQ(Skf().SKF_CloseHandle(agreement), SAR_OK);
    // The second agreement has a handle of its own, and each of the two has to be closed.
    EXPECT_EQ(Skf().SKF_CloseHandle(other), SAR_OK);
}

} // namespace
} // namespace useal::test
