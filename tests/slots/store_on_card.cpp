/*
 * Brings a CSlot up on the simulated token and lets a test create and read token objects through
 * it. SetUp leaves the slot locked and its store checked for updates; Unlock, Relock and Reopen
 * then move m_locked together with the slot's lock, so TearDown releases only what is held.
 * PullDuring builds on Reopen: it reruns an operation with a later and later pull of the token and
 * loads the card afresh after each run.
 */
#include "store_on_card.h"

#include "objects/object_base.h"
#include "objects/stored_record.h"
#include "simulator/control/control.h"

namespace useal::test {

Bytes StoredRecordOf(uint16_t id, const std::vector<RecordEntry>& entries) {
    Bytes record;
    Append(record, LittleEndian(id));
    for (const RecordEntry& entry : entries)
        AppendStoredAttr(record, entry.type, entry.value);
    return record;
}

RecordEntry UlongEntry(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    const auto bytes = LittleEndian(value);
    return {type, Bytes(bytes.begin(), bytes.end())};
}

// The attributes point into this object's own members, so it must outlive every use of them. name
// and value are declared before attributes and are therefore ready when their pointers are taken.
// The container name counts its terminating zero: "abc" goes in with length 4.
CertificateTemplate::CertificateTemplate(const char* containerName)
    : name(containerName), attributes{{CKA_CLASS, &objectClass, sizeof(objectClass)},
                                      {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
                                      {CKA_TOKEN, &yes, 1},
                                      {CKA_PRIVATE, &no, 1},
                                      {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
                                      {CKA_CONTAINER_NAME, name.data(), static_cast<CK_ULONG>(name.size() + 1)}} {}

CK_RV CreateCertificate(CSlot& slot, const char* containerName, uint32_t* handle) {
    CertificateTemplate certificate(containerName);
    *handle = 0;
    return slot.CreateObject(certificate.attributes.data(), static_cast<CK_ULONG>(certificate.attributes.size()),
                             handle, nullptr);
}

void StoreOnCard::SetUp() {
    simulator::StartCardService();
    m_slot = MakeReadySlot();
    m_objects.Add(1, *m_slot);
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    m_locked = true;
    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    Environment().Take();
}

void StoreOnCard::TearDown() {
    Unlock();
    m_slot.reset();
}

void StoreOnCard::Unlock() {
    if (m_slot && m_locked)
        m_slot->Unlock();
    m_locked = false;
}

// The old slot is destroyed before the new one is built, so the new one cannot take over its
// images. A failure before Lock succeeds leaves m_locked false; if only CheckUpdate fails, the
// lock stays held for TearDown to release.
bool StoreOnCard::Reopen() {
    Unlock();
    m_slot.reset();
    const std::wstring reader = simulator::ReaderName(0);
    m_slot = std::make_unique<CSlot>(1, reader, true);
    m_objects.Add(1, *m_slot);
    if (m_slot->Initialize(reader, kTokenReaderType) != CKR_OK || !m_slot->IsTokenRecognized() ||
        m_slot->Lock() != CKR_OK)
        return false;
    m_locked = true;
    return Store().CheckUpdate() == CKR_OK;
}

bool StoreOnCard::Relock() {
    if (m_slot->Lock() != CKR_OK)
        return false;
    m_locked = true;
    return Store().CheckUpdate() == CKR_OK;
}

// Nothing resets the card between rounds, so `operation` must be repeatable on whatever the
// earlier, interrupted runs left there.
void StoreOnCard::PullDuring(const std::function<CK_RV()>& operation, const std::function<void(CK_RV)>& check) {
    for (uint32_t commands = 0; commands < 400; ++commands) {
        SCOPED_TRACE("pulled after " + std::to_string(commands) + " commands");
        simulator::PullAfter(0, commands);
        const CK_RV rv = operation();
        // Presence, not the answer, tells whether the pull came. If it did not, `check` runs
        // twice: on the slot that did the work and on one that loaded the card anew.
        if (simulator::Tokens().at(0).presence == simulator::Presence::Present) {
            simulator::PullAfter(0, UINT32_MAX); // it ran through: the pull is not due any more
            EXPECT_EQ(rv, CKR_OK);
            check(rv);
            ASSERT_TRUE(Reopen());
            check(rv);
            return;
        }
        if (rv != CKR_OK)
            afterFailure(rv);
        simulator::Plug(0);
        ASSERT_TRUE(Reopen());
        check(rv);
        // Pulled after its last command, the operation has run through as well.
        if (rv == CKR_OK || testing::Test::HasFailure())
            return;
    }
    ADD_FAILURE() << "the operation never ran through";
}

uint32_t StoreOnCard::Create(std::vector<CK_ATTRIBUTE> attributes, CK_RV* rv) {
    uint32_t handle = 0;
    const CK_RV created =
        m_slot->CreateObject(attributes.data(), static_cast<CK_ULONG>(attributes.size()), &handle, nullptr);
    if (rv)
        *rv = created;
    else
        EXPECT_EQ(created, CKR_OK);
    return created == CKR_OK ? handle : 0;
}

// The label goes in without a terminating zero, unlike the container name of a certificate.
uint32_t StoreOnCard::CreateData(const std::string& label, size_t valueSize, CK_RV* rv) {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes value(valueSize, 0x5A);
    return Create({{CKA_CLASS, &objectClass, sizeof(objectClass)},
                   {CKA_TOKEN, &yes, 1},
                   {CKA_PRIVATE, &no, 1},
                   {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
                   {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}},
                  rv);
}

// An unknown handle and an object without a label both give an empty string.
std::string StoreOnCard::LabelOf(uint32_t handle) {
    const CP11ObjBase* object = m_slot->GetObject(handle);
    const CP11ObjAttr* label = object ? object->GetAttr(CKA_LABEL) : nullptr;
    return label ? std::string(BytesText(label->Bytes())) : std::string();
}

std::map<uint32_t, std::string> StoreOnCard::Labels() {
    std::map<uint32_t, std::string> labels;
    for (const auto& [handle, object] : m_slot->GetObjects()) {
        if (object->IsToken())
            labels[handle] = LabelOf(handle);
    }
    return labels;
}

} // namespace useal::test
