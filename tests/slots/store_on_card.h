// An object store on a ready simulated token, seen through its slot: the slot is locked and up to date, and the
// test creates, changes and reads token objects through it. Reopen lets the slot go with its shared images and brings
// a new one up, as a process that starts later does: it loads what the card holds.
#pragma once

#include "slot_fixture.h"
#include "slots/buddy_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace useal::test {

// A stored record built by hand: the object id, then CK_ULONG and byte-string entries in the order given.
struct RecordEntry {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};
Bytes StoredRecordOf(uint16_t id, const std::vector<RecordEntry>& entries);
RecordEntry UlongEntry(CK_ATTRIBUTE_TYPE type, uint32_t value);

// The template of a public token X.509 certificate (its value is not parsed) filed in the container of that name.
struct CertificateTemplate {
    explicit CertificateTemplate(const char* containerName);
    CertificateTemplate(const CertificateTemplate&) = delete;
    CertificateTemplate& operator=(const CertificateTemplate&) = delete;

    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string name;
    Bytes value = Bytes(300, 0x30);
    std::vector<CK_ATTRIBUTE> attributes;
};
CK_RV CreateCertificate(CSlot& slot, const char* containerName, uint32_t* handle);

class StoreOnCard : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    CSlot& Slot() { return *m_slot; }
    CBuddyStore& Store() { return *static_cast<CBuddyStore*>(m_slot->GetStore()); }

    // A public token data object with that label and a value of `valueSize` bytes; its handle, 0 on failure. Without
    // `rv` it must succeed.
    uint32_t CreateData(const std::string& label, size_t valueSize = 8, CK_RV* rv = nullptr);
    // A token object of any class from a template; its handle, 0 on failure.
    uint32_t Create(std::vector<CK_ATTRIBUTE> attributes, CK_RV* rv = nullptr);
    // The label of every token object of the slot, by handle.
    std::map<uint32_t, std::string> Labels();
    std::string LabelOf(uint32_t handle);

    // Drops the slot and its images and brings a new slot up on the same token; false when it does not come up.
    bool Reopen();
    // Lets other processes at the slot, and takes it back with the objects brought up to date.
    void Unlock();
    bool Relock();
    // Runs `operation` with the token pulled after 0, 1, 2 ... commands until it runs through. After each pull the
    // token is plugged back and a new slot loads it; `check` then sees what the card kept, with the answer.
    void PullDuring(const std::function<CK_RV()>& operation, const std::function<void(CK_RV)>& check);
    // Between a failed operation and the new slot: the slot that ran it.
    std::function<void(CK_RV)> afterFailure = [](CK_RV) {};

private:
    TestObjectSlots m_objects;
    std::unique_ptr<CSlot> m_slot;
    bool m_locked = false;
};

} // namespace useal::test
