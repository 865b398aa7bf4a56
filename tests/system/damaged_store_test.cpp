// The token's store files spoilt on the card: garbage written with raw commands into the token information, the
// directories and the object files, and the token then opened by a fresh process, which finds only what the card
// holds. That process ends normally, every call with a code; and once the card's bytes are put back, the token's key
// is there and signs, since nothing was written over the damage.
#include "borders_support.h"
#include "support/hex.h"
#include "support/peer.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>

namespace useal::test {
namespace {

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// The library, the token's slot and a session with the user logged in. Null when any step fails.
CK_SESSION_HANDLE LoggedInSession(CK_SLOT_ID& slot) {
    const CK_FUNCTION_LIST& p11 = P11List();
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (p11.C_Initialize(nullptr) != CKR_OK || p11.C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return CK_INVALID_HANDLE;
    const CK_RV login = p11.C_Login(session, CKU_USER, Utf8(settings::kDefaultUserPin),
                                    static_cast<CK_ULONG>(std::strlen(settings::kDefaultUserPin)));
    return login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN ? session : CK_INVALID_HANDLE;
}

PEER_ROLE(MakesAKeyPair) {
    CK_SLOT_ID slot = 0;
    const CK_SESSION_HANDLE session = LoggedInSession(slot);
    ASSERT_NE(session, CK_INVALID_HANDLE);
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    ASSERT_EQ(GenerateSigningPair(P11List(), session, &privateKey), CKR_OK);
    P11List().C_Finalize(nullptr);
    parent.Send("made");
}

// One raw command to the card inside the caller's transaction: the answer's data, or nothing when the card refused.
std::optional<Bytes> Transmit(CK_SLOT_ID slot, const Bytes& command) {
    uint8_t answer[300];
    uint32_t length = sizeof answer;
    const CK_RV rv = AuxList().E_TransmitAPDU(slot, command.data(), static_cast<uint32_t>(command.size()), answer,
                                              &length, AUX_SM_PLAIN, nullptr, 0);
    if (rv != CKR_OK)
        return std::nullopt;
    return Bytes(answer, answer + std::min<size_t>(length, sizeof answer));
}

// Given "FID OFFSET BYTES" in hexadecimal, writes the bytes there in the PKI application's file and answers the
// bytes that were there, or "refused".
PEER_ROLE(OverwritesAStoreFile) {
    std::istringstream request(parent.Receive());
    std::string fid, offset, bytes;
    request >> fid >> offset >> bytes;
    const Bytes file = FromHex(fid), at = FromHex(offset), data = FromHex(bytes);
    // The login opens the private file; a token whose damage makes it refuse the login keeps the other two open.
    CK_SLOT_ID slot = 0;
    LoggedInSession(slot);
    ASSERT_EQ(AuxList().E_BeginTransaction(slot), CKR_OK);
    std::optional<Bytes> original;
    if (Transmit(slot, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x15}) &&
        Transmit(slot, {0x00, 0xA4, 0x00, 0x00, 0x02, file[0], file[1]})) {
        // The module's form of a command that only expects an answer: an empty data field, then Le.
        original = Transmit(slot, {0x00, 0xB0, at[0], at[1], 0x00, static_cast<uint8_t>(data.size())});
        Bytes update = {0x00, 0xD6, at[0], at[1], static_cast<uint8_t>(data.size())};
        update.insert(update.end(), data.begin(), data.end());
        if (original && original->size() == data.size() && !Transmit(slot, update))
            original.reset();
    }
    AuxList().E_EndTransaction(slot);
    P11List().C_Finalize(nullptr);
    parent.Send(original && original->size() == data.size() ? ToHex(*original) : "refused");
}

// Opens the token as it is on the card, logs in, lists every object and signs with every signing key; answers
// "objects N signed M". The codes are the module's business here: only the process's normal end is asked for.
PEER_ROLE(OpensTheTokenAndSigns) {
    CK_SLOT_ID slot = 0;
    const CK_SESSION_HANDLE session = LoggedInSession(slot);
    const CK_FUNCTION_LIST& p11 = P11List();
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG found = 0;
    unsigned signed_ = 0;
    if (session != CK_INVALID_HANDLE && p11.C_FindObjectsInit(session, nullptr, 0) == CKR_OK) {
        p11.C_FindObjects(session, objects, std::size(objects), &found);
        p11.C_FindObjectsFinal(session);
        for (CK_ULONG i = 0; i < found; ++i) {
            CK_BBOOL signs = CK_FALSE;
            CK_ATTRIBUTE sign{CKA_SIGN, &signs, sizeof signs};
            CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
            CK_BYTE data[] = "signed from the card's store", signature[512];
            CK_ULONG length = sizeof signature;
            if (p11.C_GetAttributeValue(session, objects[i], &sign, 1) == CKR_OK && signs &&
                p11.C_SignInit(session, &mechanism, objects[i]) == CKR_OK &&
                p11.C_Sign(session, data, sizeof data, signature, &length) == CKR_OK)
                ++signed_;
        }
    }
    CK_TOKEN_INFO info{};
    p11.C_GetTokenInfo(slot, &info);
    p11.C_Finalize(nullptr);
    parent.Send("objects " + std::to_string(found) + " signed " + std::to_string(signed_));
}

std::string OpenInAFreshProcess() {
    Peer opener("OpensTheTokenAndSigns");
    const std::string answer = opener.Receive();
    EXPECT_EQ(opener.Wait(), 0u) << "the process that opened the token did not end normally";
    return answer;
}

std::string Overwrite(const char* fid, uint16_t offset, const Bytes& bytes) {
    Peer writer("OverwritesAStoreFile");
    const uint8_t at[] = {static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
    writer.Send(std::string(fid) + " " + ToHex(at) + " " + ToHex(bytes));
    const std::string answer = writer.Receive();
    EXPECT_EQ(writer.Wait(), 0u);
    return answer;
}

TEST(DamagedStore, ASpoiltStoreFileIsReadWithoutHarmAndLosesNothing) {
    StartReadyToken();
    {
        Peer maker("MakesAKeyPair");
        ASSERT_EQ(maker.Receive(), "made");
        ASSERT_EQ(maker.Wait(), 0u);
    }
    const std::string whole = OpenInAFreshProcess();
    ASSERT_NE(whole.find(" signed 1"), std::string::npos) << whole;

    // The token information (its record at 0, the public directory at 114, the private one at 354) and the front of
    // both object files, where the key pair's records are; then places that the seed chooses.
    struct Place {
        const char* fid;
        uint16_t offset;
        uint8_t size;
    };
    std::vector<Place> places = {{"A001", 0, 32},   {"A001", 80, 24}, {"A001", 114, 40},
                                 {"A001", 354, 40}, {"A002", 0, 64},  {"A003", 0, 64}};
    std::mt19937 random = SeededRandom();
    const char* const files[] = {"A001", "A002", "A003"};
    for (unsigned extra = BorderRounds(0); extra > 0; --extra) {
        const unsigned file = random() % 3;
        places.push_back({files[file], static_cast<uint16_t>(random() % (file == 0 ? 460 : 1000)),
                          static_cast<uint8_t>(8 + random() % 17)});
    }
    for (const Place& place : places) {
        SCOPED_TRACE(std::string(place.fid) + " at " + std::to_string(place.offset));
        const Bytes garbage = RandomBytes(random, place.size);
        const std::string original = Overwrite(place.fid, place.offset, garbage);
        ASSERT_NE(original, "refused");
        const std::string spoilt = OpenInAFreshProcess();
        std::printf("%s at %u, %u bytes: %s\n", place.fid, place.offset, place.size, spoilt.c_str());
        // The card's bytes go back the way the garbage came; what is there then is the garbage, unless something wrote
        // over the damage.
        const std::string there = Overwrite(place.fid, place.offset, FromHex(original));
        ASSERT_NE(there, "refused") << "the damage left no way to put the card's bytes back";
        // The token flags (bytes 74 to 77 of the token information) are the store's to keep: a login writes them.
        Bytes found = FromHex(there), written = garbage;
        if (std::string_view(place.fid) == "A001")
            for (size_t i = 0; i < found.size() && i < written.size(); ++i)
                if (place.offset + i >= 74 && place.offset + i < 78)
                    found[i] = written[i] = 0;
        EXPECT_EQ(ToHex(found), ToHex(written)) << "something wrote over the damage";
        EXPECT_EQ(OpenInAFreshProcess(), whole) << "the store changed under the damage";
    }
}

} // namespace
} // namespace useal::test
