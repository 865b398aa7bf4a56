// How stored records become the slot's objects: what another process changed arrives at the next refresh, objects
// that stay keep their identity, every kind of stored key loads, and damaged or unknown records harm nothing else.
#include "store_on_card.h"

#include "objects/container.h"
#include "objects/obj_secret_key.h"
#include "objects/obj_token_secret_key.h"
#include "objects/storage_objects.h"
#include "simulator/control/control.h"
#include "support/hex.h"
#include "support/peer.h"

#include <build_settings.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

class StoreLoad : public StoreOnCard {
protected:
    // Writes a record by hand into the public file and the card.
    void StoreByHand(const Bytes& record) {
        uint32_t offset = 0;
        ASSERT_EQ(Store().WriteObjBlock(kStoreFilePublic, record.data(), static_cast<uint32_t>(record.size()), &offset),
                  CKR_OK);
        ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    }

    // Logs the user in and stores a private data object; its handle.
    uint32_t LogInAndStoreSecret() {
        const auto* pin = reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin);
        EXPECT_EQ(Slot().LoginToToken(CKU_USER, pin, static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin))),
                  CKR_OK);
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        return Create({{CKA_CLASS, &objectClass, sizeof(objectClass)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}});
    }

    uint32_t CreateSecretKey(CK_KEY_TYPE type, const Bytes& value) {
        CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        Bytes copy = value;
        return Create({{CKA_CLASS, &objectClass, sizeof(objectClass)},
                       {CKA_KEY_TYPE, &type, sizeof(type)},
                       {CKA_TOKEN, &yes, 1},
                       {CKA_PRIVATE, &no, 1},
                       {CKA_VALUE, copy.data(), static_cast<CK_ULONG>(copy.size())}});
    }
};

// A second process of the session on the same token: it creates a certificate and destroys the data object that
// the parent names, while the parent waits outside the slot lock.
PEER_ROLE(ChangesTheStore) {
    TestObjectSlots objects;
    const std::wstring reader = simulator::ReaderName(0);
    CSlot slot(1, reader, false);
    objects.Add(1, slot);
    EXPECT_EQ(slot.Initialize(reader, kTokenReaderType), CKR_OK);
    const uint32_t doomed = static_cast<uint32_t>(std::stoul(parent.Receive()));
    ASSERT_EQ(slot.Lock(), CKR_OK);
    const LockSlotHolder unlock(&slot);
    ASSERT_EQ(slot.GetStore()->CheckUpdate(), CKR_OK);

    uint32_t certificate = 0;
    EXPECT_EQ(CreateCertificate(slot, "from the peer", &certificate), CKR_OK);
    EXPECT_EQ(slot.DestroyObject(doomed, nullptr, false), CKR_OK);
    parent.Send(std::to_string(certificate));
}

TEST_F(StoreLoad, AnotherProcessesChangesArriveAndKeptObjectsStayTheSame) {
    const uint32_t kept = CreateData("kept");
    const uint32_t doomed = CreateData("doomed");
    CP11ObjBase* const keptObject = Slot().GetObject(kept);

    Unlock();
    Peer peer("ChangesTheStore");
    peer.Send(std::to_string(doomed));
    const uint32_t certificate = static_cast<uint32_t>(std::stoul(peer.Receive()));
    ASSERT_EQ(peer.Wait(), 0u);
    ASSERT_TRUE(Relock());

    EXPECT_EQ(Slot().GetObject(kept), keptObject);
    EXPECT_EQ(LabelOf(kept), "kept");
    EXPECT_EQ(Slot().GetObject(doomed), nullptr);
    EXPECT_NE(dynamic_cast<CP11Obj_Cert*>(Slot().GetObject(certificate)), nullptr);
    CP11Obj_Container* container = Slot().GetContainer_strName(L"from the peer");
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->GetHandle(RSA_EXCHANGE_CERT_INDEX), certificate);

    // Nothing changed since: the next refresh takes nothing in and replaces nothing.
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    EXPECT_EQ(Slot().GetContainer_strName(L"from the peer"), container);
    EXPECT_EQ(Slot().GetObject(kept), keptObject);
}

TEST_F(StoreLoad, AContainerGoesWithItsLastMemberAndWithItsName) {
    uint32_t alone = 0, member = 0;
    ASSERT_EQ(CreateCertificate(Slot(), "alone", &alone), CKR_OK);
    ASSERT_EQ(CreateCertificate(Slot(), "named", &member), CKR_OK);
    const uint32_t aloneContainer = Slot().GetContainer_ulObjID(alone)->GetObjID();
    const uint32_t namedContainer = Slot().GetContainer_ulObjID(member)->GetObjID();
    Environment().Take();

    ASSERT_EQ(Slot().DestroyObject(alone, nullptr, true), CKR_OK);
    EXPECT_EQ(Slot().GetObject(aloneContainer), nullptr);
    EXPECT_EQ(Store().DestroyContainer(L"no such container"), CKR_OK);
    // Names are looked up without regard to case.
    ASSERT_EQ(Slot().DestroyContainer(L"NAMED"), CKR_OK);
    EXPECT_EQ(Slot().GetObject(member), nullptr);
    EXPECT_EQ(Slot().GetObject(namedContainer), nullptr);
    std::vector<uint32_t> destroyed;
    for (const Announcement& announcement : Environment().Take()) {
        if (announcement.event == KS_EVENT_OBJECT_DESTROYED)
            destroyed.push_back(announcement.param);
    }
    EXPECT_EQ(destroyed, (std::vector<uint32_t>{alone, member, namedContainer}));

    const uint32_t kept = CreateData("kept");
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Labels(), (std::map<uint32_t, std::string>{{kept, "kept"}}));
}

TEST_F(StoreLoad, StoredSms4AndGenericSecretKeysLoad) {
    const Bytes sms4Value(16, 0x11), genericValue(20, 0x22);
    const uint32_t sms4 = CreateSecretKey(CKK_SMS4, sms4Value);
    const uint32_t generic = CreateSecretKey(CKK_GENERIC_SECRET, genericValue);
    ASSERT_TRUE(sms4 && generic);

    ASSERT_TRUE(Reopen());
    const auto* sms4Key = dynamic_cast<CSMS4KeyObj*>(Slot().GetObject(sms4));
    const auto* genericKey = dynamic_cast<CGenericSKObj*>(Slot().GetObject(generic));
    ASSERT_NE(sms4Key, nullptr);
    ASSERT_NE(genericKey, nullptr);
    EXPECT_TRUE(SameBytes(sms4Key->GetAttr(CKA_VALUE)->Bytes(), sms4Value));
    EXPECT_TRUE(SameBytes(genericKey->GetAttr(CKA_VALUE)->Bytes(), genericValue));
    const uint32_t next = CreateData("after the keys");
    EXPECT_GT(next, std::max(sms4, generic));
}

TEST_F(StoreLoad, PrivateObjectsLoadOnlyWhileTheUserIsLoggedIn) {
    const auto logIn = [this] {
        const auto* pin = reinterpret_cast<const uint8_t*>(settings::kDefaultUserPin);
        return Slot().LoginToToken(CKU_USER, pin, static_cast<uint32_t>(std::strlen(settings::kDefaultUserPin)));
    };
    ASSERT_EQ(logIn(), CKR_OK);
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "secret notes";
    const uint32_t secret = Create({{CKA_CLASS, &objectClass, sizeof(objectClass)},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_LABEL, label, sizeof(label) - 1}});
    EXPECT_GT(secret, 0x8000u);
    const uint32_t open = CreateData("open notes");

    ASSERT_TRUE(Reopen());
    EXPECT_EQ(LabelOf(open), "open notes");
    EXPECT_EQ(Slot().GetObject(secret), nullptr);
    ASSERT_EQ(logIn(), CKR_OK);
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    ASSERT_NE(Slot().GetObject(secret), nullptr);
    EXPECT_TRUE(Slot().GetObject(secret)->IsPrivate());
    EXPECT_EQ(LabelOf(secret), "secret notes");
}

// C_InitToken empties both directories. A store that initialises the token without having opened the private image
// (nobody logged in through it) still makes every store that holds private objects let them go.
TEST_F(StoreLoad, TokenInitialisationRemovesThePrivateObjectsOfEveryStore) {
    const uint32_t secret = LogInAndStoreSecret();
    ASSERT_NE(secret, 0u);
    const uint32_t open = CreateData("open notes");
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    ASSERT_NE(Slot().GetObject(secret), nullptr);

    CBuddyStore other(&Slot(), false);
    ASSERT_EQ(other.Initialize(false), CKR_OK);
    const std::string so = settings::kDefaultSoPin;
    std::string label = "fresh";
    label.resize(32, ' ');
    ASSERT_EQ(other.PKIInitToken(reinterpret_cast<const uint8_t*>(so.data()), static_cast<uint32_t>(so.size()),
                                 reinterpret_cast<const uint8_t*>(label.data())),
              CKR_OK);

    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    EXPECT_EQ(Slot().GetObject(open), nullptr);
    EXPECT_EQ(Slot().GetObject(secret), nullptr);
}

// A private image that cannot be filled at this load (the card does not answer its read) leaves the private
// objects as they were and keeps nothing else from loading: another store's new public object arrives.
TEST_F(StoreLoad, APrivateImageThatCannotBeFilledLeavesTheRestOfTheLoad) {
    const uint32_t secret = LogInAndStoreSecret();
    ASSERT_NE(secret, 0u);
    CBuddyStore other(&Slot(), false);
    ASSERT_EQ(other.Initialize(false), CKR_OK);
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);

    // The private image holds nothing of the card any more, and another store stores a public object.
    const std::string serial = ToHex(simulator::SerialNumber(0));
    CShareMemory reset;
    ASSERT_EQ(reset.Open(Store().BlockName(kStoreFilePrivate, std::wstring(serial.begin(), serial.end())), true),
              kIpcOk);
    constexpr uint16_t kNewId = 0x7000;
    const Bytes record = StoredRecordOf(kNewId, {UlongEntry(CKA_CLASS, CKO_DATA)});
    uint32_t offset = 0;
    ASSERT_EQ(other.WriteObjBlock(kStoreFilePublic, record.data(), static_cast<uint32_t>(record.size()), &offset),
              CKR_OK);
    ASSERT_EQ(other.FlushDirtyMemToToken(), CKR_OK);

    // The token leaves before the private image is read: its serial number and the file's selection go through.
    simulator::PullAfter(0, 3);
    EXPECT_EQ(Store().CheckUpdate(), CKR_OK);
    ASSERT_NE(simulator::Tokens().at(0).presence, simulator::Presence::Present);
    EXPECT_NE(Slot().GetObject(kNewId), nullptr);
    EXPECT_NE(Slot().GetObject(secret), nullptr) << "kept until its file can be read";
    simulator::Plug(0);
}

TEST_F(StoreLoad, RecordsOfUnknownKindsMakeNoObjectAndKeepTheirIds) {
    ASSERT_NE(CreateData("known"), 0u);
    struct Case {
        const char* what;
        Bytes record;
    };
    const Case cases[] = {
        {"DES2 key", StoredRecordOf(2, {UlongEntry(CKA_CLASS, CKO_SECRET_KEY),
                                        UlongEntry(CKA_KEY_TYPE, CKK_DES2),
                                        {CKA_VALUE, Bytes(16, 0x33)}})},
        {"attribute certificate", StoredRecordOf(3, {UlongEntry(CKA_CLASS, CKO_CERTIFICATE),
                                                     UlongEntry(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT),
                                                     {CKA_VALUE, Bytes(40, 0x30)}})},
        {"hardware feature", StoredRecordOf(4, {UlongEntry(CKA_CLASS, CKO_HW_FEATURE)})},
    };
    for (const Case& test : cases)
        StoreByHand(test.record);

    ASSERT_TRUE(Reopen());
    for (const Case& test : cases)
        EXPECT_EQ(Slot().GetObject(static_cast<uint32_t>(test.record[0])), nullptr) << test.what;
    EXPECT_EQ(Labels().size(), 1u);
    // Their records still hold their ids: a new object does not take one of them.
    EXPECT_EQ(CreateData("new"), 5u);
}

TEST_F(StoreLoad, ARecordWithoutAClassFailsTheLoad) {
    ASSERT_NE(CreateData("first"), 0u);
    StoreByHand(StoredRecordOf(9, {{CKA_LABEL, Bytes{'x'}}}));
    ASSERT_TRUE(!Reopen());
    EXPECT_EQ(Store().CheckUpdate(), CKR_OK) << "a file that did not change is not taken in again";
}

TEST_F(StoreLoad, ADirectoryEntryOutsideTheFileIsNotFollowed) {
    const uint32_t kept = CreateData("kept");
    const uint32_t freeBefore = Store().FreeBytes(kStoreFilePublic);
    // Two entries of the public directory on the card point past the end of its file, and past the record's size.
    CTokenBase* token = Slot().GetToken();
    const uint16_t infoFile = token->GetStoreFileId(kStoreFileInfo);
    const StoreDirEntry damaged[] = {{14900, 500}, {16200, 1000}};
    ASSERT_EQ(token->cmdSelectFile(infoFile), CKR_OK);
    ASSERT_EQ(token->cmdWriteBinary(infoFile, 114 + 58 * sizeof(StoreDirEntry),
                                    reinterpret_cast<const uint8_t*>(damaged), sizeof(damaged)),
              CKR_OK);

    ASSERT_TRUE(Reopen());
    EXPECT_EQ(LabelOf(kept), "kept");
    EXPECT_EQ(Store().FreeBytes(kStoreFilePublic), freeBefore);
    for (const BlockRange& range : Store().UsedBlocks(kStoreFilePublic))
        EXPECT_LE(uint32_t{range.offset} + range.size, 15000u) << range.offset;
    EXPECT_NE(CreateData("after"), 0u);
}

} // namespace
} // namespace useal::test
