// The slot's object map on the simulated card: template readers, handles of session objects, the checks of
// CreateObject in their order, and the rules of DestroyObject.
#include "objects/object_base.h"
#include "objects/storage_objects.h"
#include "ready_slot.h"

#include <memory>
#include <string>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// Builds PKCS #11 objects from attribute templates and checks which handle they get, which
// templates are refused and who may destroy them. The first two suites call free functions and
// need no card. SlotObjects works on the fixture's slot, which is already locked when a test
// begins; the SSF33 test makes and locks a slot of its own, because the card's answer must be
// spoilt before the driver probes it. Templates hold bare pointers, so the values are variables
// that outlive the call. A refused creation must leave the handle, the object map and the free
// memory as they were.
CK_BBOOL kTrue = CK_TRUE;
// Not const, because a CK_ATTRIBUTE holds a plain pointer to its value.
CK_OBJECT_CLASS kDataClass = CKO_DATA;

TEST(TemplateReaders, ReadOnlyWhatTheValueHolds) {
    const uint32_t four = 0x11223344;
    const uint8_t two[2] = {1, 2};
    const uint8_t one = 7;
    // Three entries are broken, each in its own way: two bytes where four are needed, a null
    // pointer with length 1, a good pointer with length 0. The other two are intact, so that a
    // reader that refuses everything fails as well.
    const CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, const_cast<uint32_t*>(&four), 4},    {CKA_KEY_TYPE, const_cast<uint8_t*>(two), 2},
        {CKA_TOKEN, const_cast<uint8_t*>(&one), 1},      {CKA_PRIVATE, nullptr, 1},
        {CKA_MODIFIABLE, const_cast<uint8_t*>(&one), 0},
    };
    uint32_t number = 0;
    uint8_t flag = 0;
    EXPECT_TRUE(GetObjAttrULong(attributes, 5, CKA_CLASS, &number));
    EXPECT_EQ(number, four);
    EXPECT_FALSE(GetObjAttrULong(attributes, 5, CKA_KEY_TYPE, &number)) << "a value shorter than four bytes";
    EXPECT_FALSE(GetObjAttrULong(attributes, 5, CKA_LABEL, &number));
    EXPECT_FALSE(GetObjAttrULong(attributes, 5, CKA_CLASS, nullptr));
    EXPECT_FALSE(GetObjAttrULong(nullptr, 5, CKA_CLASS, &number));
    EXPECT_TRUE(GetObjAttrBool(attributes, 5, CKA_TOKEN, &flag));
    // The byte is handed over as it stands: 7 stays 7 and is not turned into CK_TRUE.
    EXPECT_EQ(flag, one);
    EXPECT_FALSE(GetObjAttrBool(attributes, 5, CKA_PRIVATE, &flag)) << "a null value counts as absent";
    EXPECT_FALSE(GetObjAttrBool(attributes, 5, CKA_MODIFIABLE, &flag)) << "an empty value";
    EXPECT_FALSE(GetObjAttrBool(attributes, 2, CKA_TOKEN, &flag)) << "beyond the count";
}

TEST(SessionHandles, SkipTheSkfSlotIdBitsAndTheTokenIds) {
    // The handles in the right column have zero in bits 16 to 23 and a top byte that is not zero.
    // 0x60010000 breaks the first rule and moves on to the next top byte, 0x61000000. From
    // 0xFF010000 the next top byte would lie past 32 bits, so the numbers start again at
    // 0x01000000. 0 and 0xFFFF have a zero top byte, as the token ids do, and are raised to the
    // same start.
    const struct {
        uint32_t candidate;
        uint32_t handle;
    } cases[] = {
        {0x60000001, 0x60000001}, {0x6000FFFF, 0x6000FFFF}, {0x60010000, 0x61000000}, {0x60FFFFFF, 0x61000000},
        {0xFF010000, 0x01000000}, {0, 0x01000000},          {0xFFFF, 0x01000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionHandleAtOrAfter(c.candidate), c.handle) << std::hex << c.candidate;
}

class SlotObjects : public ReadySlotTest {
protected:
    CK_RV Login(uint32_t userType) { return LoginAs(*m_slot, userType); }

    // A call without a session meets no read-only check, so a null one lets token objects be
    // created too.
    CK_RV Create(std::vector<CK_ATTRIBUTE> attributes, uint32_t* handle, const ISlotSession* session = nullptr) {
        return m_slot->CreateObject(attributes.data(), static_cast<CK_ULONG>(attributes.size()), handle, session);
    }
};

TEST_F(SlotObjects, SessionObjectsTakeTheNextHandleAndNeverOneInUse) {
    uint32_t first = 0, second = 0, third = 0;
    ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}}, &first), CKR_OK);
    ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}}, &second), CKR_OK);
    EXPECT_EQ(first, 0x60000001u);
    EXPECT_EQ(second, 0x60000002u);
    ASSERT_EQ(m_slot->DestroyObject(first, nullptr, false), CKR_OK);
    EXPECT_EQ(m_slot->GetObject(first), nullptr);

    // An object that the map holds already under the next number keeps it.
    auto placed = std::make_unique<CP11Obj_Data>(m_slot->GetSlotID());
    ASSERT_EQ(placed->SetDefaultAttrs(), CKR_OK);
    ASSERT_EQ(placed->SetObjID(0x60000003), CKR_OK);
    // The map owns the object once AddObject has returned true, so the pointer is released after
    // the assertion; if that fails, the unique_ptr still frees the object.
    ASSERT_TRUE(m_slot->AddObject(placed.get()));
    CP11ObjBase* const kept = placed.release();
    ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}}, &third), CKR_OK);
    EXPECT_EQ(third, 0x60000004u) << "a destroyed handle is not given again, nor one in use";

    // Another object under a handle in use is refused and stays the caller's; the first one stays in place.
    CP11Obj_Data other(m_slot->GetSlotID());
    ASSERT_EQ(other.SetDefaultAttrs(), CKR_OK);
    ASSERT_EQ(other.SetObjID(0x60000003), CKR_OK);
    EXPECT_FALSE(m_slot->AddObject(&other));
    EXPECT_EQ(m_slot->GetObject(0x60000003), kept);
    EXPECT_TRUE(m_slot->AddObject(kept)) << "the same object again";
}

TEST_F(SlotObjects, CreateObjectChecksInTheirOrder) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_slot->GetStore()->GetTokenInfo(&info), CKR_OK);
    // Three entries and a value that together ask one byte more than the public file has left.
    const uint32_t fixed = 3 * sizeof(CK_ATTRIBUTE) + sizeof kDataClass + sizeof kTrue;
    // The subtraction below is unsigned: with less free memory it would wrap and ask for a huge
    // vector.
    ASSERT_GT(info.ulFreePublicMemory, fixed);
    // With 12 bytes for a CK_ATTRIBUTE, fixed is 36 + 4 + 1 = 41. For 1000 free bytes the value
    // gets 1000 + 1 - 41 = 960 bytes, and the template comes to 1001.
    std::vector<uint8_t> value(info.ulFreePublicMemory + 1 - fixed);
    const std::vector<CK_ATTRIBUTE> tooLarge = {{CKA_CLASS, &kDataClass, sizeof kDataClass},
                                                {CKA_TOKEN, &kTrue, sizeof kTrue},
                                                {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
    // A length that a 32-bit sum would wrap to a small size; the value is never read.
    const std::vector<CK_ATTRIBUTE> lyingLength = {{CKA_CLASS, &kDataClass, sizeof kDataClass},
                                                   {CKA_TOKEN, &kTrue, sizeof kTrue},
                                                   {CKA_VALUE, value.data(), 0xFFFFFFF0}};
    CK_OBJECT_CLASS hardware = CKO_HW_FEATURE, certificate = CKO_CERTIFICATE, secret = CKO_SECRET_KEY;
    CK_CERTIFICATE_TYPE attributeCertificate = CKC_X_509_ATTR_CERT;
    CK_KEY_TYPE unknownKey = 0x7777;
    const TestSession readOnly(7, false), readWrite(8, true);

    // The first row breaks two rules at once, and its answer tells which check comes first; the
    // second has the same template in a writable session. With 41 bytes for the rest, the lying
    // length would wrap to 25 in a 32-bit sum. A class of two bytes counts as absent, hence the
    // same answer as in the row without a class.
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> attributes;
        const ISlotSession* session;
        CK_RV result;
    } cases[] = {
        {"read-only before the size", tooLarge, &readOnly, CKR_SESSION_READ_ONLY},
        {"too large", tooLarge, &readWrite, CKR_DEVICE_MEMORY},
        {"lying length", lyingLength, &readWrite, CKR_DEVICE_MEMORY},
        {"no class", {{CKA_TOKEN, &kTrue, sizeof kTrue}}, &readWrite, CKR_TEMPLATE_INCONSISTENT},
        {"short class", {{CKA_CLASS, &kDataClass, 2}}, &readWrite, CKR_TEMPLATE_INCONSISTENT},
        {"private as guest",
         {{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_PRIVATE, &kTrue, 1}},
         nullptr,
         CKR_USER_NOT_LOGGED_IN},
        {"hardware feature", {{CKA_CLASS, &hardware, sizeof hardware}}, nullptr, CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate without type",
         {{CKA_CLASS, &certificate, sizeof certificate}},
         nullptr,
         CKR_TEMPLATE_INCONSISTENT},
        {"attribute certificate",
         {{CKA_CLASS, &certificate, sizeof certificate},
          {CKA_CERTIFICATE_TYPE, &attributeCertificate, sizeof attributeCertificate}},
         nullptr,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key without type", {{CKA_CLASS, &secret, sizeof secret}}, nullptr, CKR_TEMPLATE_INCONSISTENT},
        {"unknown secret key",
         {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &unknownKey, 4}},
         nullptr,
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    const size_t before = m_slot->GetObjects().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t handle = 0;
        EXPECT_EQ(Create(c.attributes, &handle, c.session), c.result);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(m_slot->GetObjects().size(), before);
    CK_TOKEN_INFO after{};
    ASSERT_EQ(m_slot->GetStore()->GetTokenInfo(&after), CKR_OK);
    EXPECT_EQ(after.ulFreePublicMemory, info.ulFreePublicMemory) << "nothing was stored";

    // A session object in a read-only session is made.
    uint32_t handle = 0;
    EXPECT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}}, &handle, &readOnly), CKR_OK);
    ASSERT_NE(m_slot->GetObject(handle), nullptr);
    // The object remembers the handle of the session that made it, here the 7 of readOnly.
    EXPECT_EQ(m_slot->GetObject(handle)->GetSessionHandle(), 7u);
}

TEST(SlotObjectsWithoutSsf33, Ssf33KeyNeedsTheMechanismAndSms4DoesNot) {
    sim::StartCardService();
    // The card's answer to the driver's first probe, for SSF33, comes back spoilt: the driver offers no SSF33.
    sim::GarbleNextAnswer(0);
    // Must come after the spoilt answer is set up, since the driver probes the card while the slot
    // is made ready.
    const auto slot = MakeReadySlot();
    ASSERT_TRUE(slot && slot->GetToken());
    ASSERT_FALSE(slot->GetToken()->IsMechanismSupported(CKM_SSF33_KEY_GEN));
    TestObjectSlots objectSlots;
    objectSlots.Add(slot->GetSlotID(), *slot);

    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE ssf33 = CKK_SSF33, sms4 = CKK_SMS4;
    uint8_t key[16] = {1, 2, 3};
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &ssf33, sizeof ssf33}, {CKA_VALUE, key, sizeof key}};
    ASSERT_EQ(slot->Lock(), CKR_OK);
    uint32_t handle = 0;
    EXPECT_EQ(slot->CreateObject(attributes, 3, &handle, nullptr), CKR_DEVICE_ERROR);
    // Both key types have the same size, so the entry's length stays right and the type is the
    // sole difference between the two calls.
    attributes[1].pValue = &sms4;
    EXPECT_EQ(slot->CreateObject(attributes, 3, &handle, nullptr), CKR_OK);
    slot->Unlock();
}

TEST_F(SlotObjects, FactoriesRefuseATemplateOfAnotherClass) {
    CK_KEY_TYPE aes = CKK_AES;
    const CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &kDataClass, sizeof kDataClass}, {CKA_KEY_TYPE, &aes, sizeof aes}};
    CP11ObjBase* object = nullptr;
    EXPECT_EQ(m_slot->_NewSecretKeyObject(attributes, 2, &object), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(m_slot->_NewPrivateKeyObject(attributes, 2, &object), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(m_slot->_NewCertObject(attributes, 2, &object), CKR_TEMPLATE_INCONSISTENT);
    // The three factories share the pointer: a null at the end shows that none of them left an
    // object behind on refusal.
    EXPECT_EQ(object, nullptr);
}

TEST_F(SlotObjects, EcPrivateKeyNeverTakesItsKeyIndexFromTheCaller) {
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_KEY_TYPE ec = CKK_EC;
    uint8_t otherContainersKey = 3;
    const CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                       {CKA_KEY_TYPE, &ec, sizeof ec},
                                       {CKA_REAL_KEY_INDEX, &otherContainersKey, 1}};
    uint32_t handle = 0;
    // The call succeeds in spite of the attribute: the caller's 3 is replaced, not refused, and
    // 0xFF stands in its place. This is an assertion because the next line dereferences what the
    // handle finds.
    ASSERT_EQ(m_slot->CreateObject(attributes, 3, &handle, nullptr), CKR_OK);
    const CP11ObjAttr* index = m_slot->GetObject(handle)->GetAttr(CKA_REAL_KEY_INDEX);
    ASSERT_TRUE(index && !index->IsEmpty());
    EXPECT_EQ(index->Bytes()[0], 0xFF);
}

TEST_F(SlotObjects, PrivateTokenObjectIsDestroyedOnlyByTheUser) {
    ASSERT_EQ(Login(CKU_USER), CKR_OK);
    uint32_t handle = 0;
    const std::string label = "private";
    ASSERT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_PRIVATE, &kTrue, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}},
                     &handle, nullptr),
              CKR_OK);
    // Token objects get handles from 0x8001 to 0xFFFF, below 0x01000000, where the session handles
    // start, so the two ranges do not overlap.
    EXPECT_GE(handle, 0x8001u);
    EXPECT_LE(handle, 0xFFFFu);
    Environment().Take();

    m_slot->Logoff();
    ASSERT_EQ(Login(CKU_SO), CKR_OK);
    // The SO is logged in, but a private object asks for the user; being logged in at all is not
    // enough.
    EXPECT_EQ(m_slot->DestroyObject(handle, nullptr, false), CKR_USER_NOT_LOGGED_IN);
    EXPECT_NE(m_slot->GetObject(handle), nullptr);
    m_slot->Logoff();
    ASSERT_EQ(Login(CKU_USER), CKR_OK);
    const TestSession readOnly(3, false);
    EXPECT_EQ(m_slot->DestroyObject(handle, &readOnly, false), CKR_SESSION_READ_ONLY);
    EXPECT_TRUE(Environment().Take().empty());

    EXPECT_EQ(m_slot->DestroyObject(handle, nullptr, false), CKR_OK);
    EXPECT_EQ(m_slot->GetObject(handle), nullptr);
    const auto announced = Environment().Take();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].event, KS_EVENT_OBJECT_DESTROYED);
    EXPECT_EQ(announced[0].param, handle);
    EXPECT_EQ(m_slot->DestroyObject(handle, nullptr, false), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SlotObjects, CheckUpdateNeedsADriverAndRefreshesTheProviderContainers) {
    const uint32_t before = Environment().refreshContainersCalls;
    EXPECT_EQ(m_slot->CheckUpdate(), CKR_OK);
    EXPECT_EQ(Environment().refreshContainersCalls, before + 1);
    m_slot->Unlock();
    // Takes away the slot's driver. Lock still succeeds afterwards, so the calls below can show
    // their own answer to the missing token.
    m_slot->_Clear(true);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    EXPECT_EQ(m_slot->CheckUpdate(), CKR_TOKEN_NOT_PRESENT);
    // The counter stands still, so the driver is tested before the containers are refreshed.
    EXPECT_EQ(Environment().refreshContainersCalls, before + 1);
    uint32_t handle = 0;
    EXPECT_EQ(Create({{CKA_CLASS, &kDataClass, sizeof kDataClass}}, &handle), CKR_TOKEN_NOT_PRESENT);
}

} // namespace
} // namespace useal::test
