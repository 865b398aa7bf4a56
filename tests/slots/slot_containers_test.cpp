// The slot's key containers on the simulated card: the names they may have, the two ways of looking them up, what
// reaches the card, and the default container chosen by the certificates that the containers hold.
#include "foundation/owned.h"
#include "objects/container.h"
#include "objects/storage_objects.h"
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

namespace useal::test {
namespace {

namespace sim = simulator;

// Without `usage` the certificate has no enhanced key usage, which allows smart-card logon.
Bytes MakeCertificate(const char* notBefore, const char* usage = nullptr) {
    if (!usage)
        return test::MakeCertificate(notBefore);
    return test::MakeCertificate(notBefore, {{NID_ext_key_usage, usage}});
}

class SlotContainers : public ReadySlotTest {
protected:
    CP11Obj_Container* Create(const std::wstring& name) {
        CP11Obj_Container* container = nullptr;
        EXPECT_EQ(m_slot->CreateContainer(name, &container), CKR_OK);
        return container;
    }

    // A certificate of the session with that value, at the index of the container.
    void PutCertificate(CP11Obj_Container& container, int32_t index, const Bytes& der) {
        auto certificate = std::make_unique<CP11Obj_Cert>(1);
        ASSERT_EQ(certificate->SetDefaultAttrs(), CKR_OK);
        ASSERT_EQ(certificate->SetAttrValue(CKA_VALUE, der.data(), static_cast<uint32_t>(der.size())), CKR_OK);
        ASSERT_TRUE(m_slot->AddObject(certificate.get()));
        ASSERT_EQ(container.SetHandle(index, certificate.release()->GetObjID()), CKR_OK);
    }
};

TEST_F(SlotContainers, NamesAreBoundedAndFoundWithoutRegardToCase) {
    EXPECT_NE(Create(std::wstring(259, L'n')), nullptr);
    CP11Obj_Container* refused = reinterpret_cast<CP11Obj_Container*>(1);
    EXPECT_EQ(m_slot->CreateContainer(std::wstring(260, L'n'), &refused), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(m_slot->CreateContainer(L"keys\\of mine", &refused), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_slot->CreateContainer(L"", &refused), CKR_ARGUMENTS_BAD);

    CP11Obj_Container* mine = Create(L"Keys Of Mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->GetName(), L"Keys Of Mine");
    EXPECT_EQ(m_slot->GetContainer_strName(L"KEYS of mine"), mine);
    EXPECT_FALSE(m_slot->HasContainer(L"KEYS of mine"));
    EXPECT_TRUE(m_slot->HasContainer(L"Keys Of Mine"));
    EXPECT_EQ(m_slot->GetContainer_strName(L"Keys Of Min"), nullptr);
    EXPECT_EQ(m_slot->GetContainerList().size(), 2u);
    uint32_t keyType = 0;
    EXPECT_EQ(m_slot->GetContainerKeyType(mine, &keyType), 0u);
    EXPECT_EQ(keyType, kContainerNoKeyType);

    // The containers are on the card: a slot that comes up anew on the token finds them there.
    m_unlock.reset();
    m_slot.reset();
    auto again = std::make_unique<CSlot>(1, sim::ReaderName(0), true);
    m_slots.Add(1, *again);
    ASSERT_EQ(again->Initialize(sim::ReaderName(0), kTokenReaderType), CKR_OK);
    ASSERT_EQ(again->Lock(), CKR_OK);
    const LockSlotHolder unlock(again.get());
    ASSERT_EQ(again->CheckUpdate(), CKR_OK);
    EXPECT_TRUE(again->HasContainer(L"Keys Of Mine"));
    EXPECT_TRUE(again->HasContainer(std::wstring(259, L'n')));

    EXPECT_EQ(again->DestroyContainer(L"Keys Of Mine"), CKR_OK);
    ASSERT_EQ(again->CheckUpdate(), CKR_OK);
    EXPECT_FALSE(again->HasContainer(L"Keys Of Mine"));
    EXPECT_EQ(again->GetContainerList().size(), 1u);
}

TEST_F(SlotContainers, TheDefaultIsTheContainerOfTheNewestLogonCertificate) {
    EXPECT_EQ(m_slot->GetDefaultContainer(), nullptr);
    CP11Obj_Container* first = Create(L"a first");
    CP11Obj_Container* second = Create(L"b second");
    CP11Obj_Container* third = Create(L"c third");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(m_slot->GetDefaultContainer(), first);
    EXPECT_EQ(m_slot->GetContainer_strName(L""), first);

    // Without a logon certificate the newest other certificate decides; one that cannot be read takes no part.
    PutCertificate(*second, RSA_EXCHANGE_CERT_INDEX, MakeCertificate("20200101000000Z", "serverAuth"));
    PutCertificate(*third, RSA_SIGNATURE_CERT_INDEX, MakeCertificate("20190101000000Z", "serverAuth"));
    PutCertificate(*first, RSA_SIGNATURE_CERT_INDEX, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    EXPECT_EQ(m_slot->GetDefaultContainer(), second);

    // Any logon certificate beats them; of two, the newer; of two equally new, the first in name order.
    PutCertificate(*third, RSA_EXCHANGE_CERT_INDEX, MakeCertificate("20100101000000Z"));
    EXPECT_EQ(m_slot->GetDefaultContainer(), third);
    PutCertificate(*first, RSA_EXCHANGE_CERT_INDEX, MakeCertificate("20150101000000Z", "msSmartcardLogin"));
    EXPECT_EQ(m_slot->GetDefaultContainer(), first);
    PutCertificate(*second, RSA_SIGNATURE_CERT_INDEX, MakeCertificate("20150101000000Z"));
    EXPECT_EQ(m_slot->GetDefaultContainer(), first);
}

TEST_F(SlotContainers, AContainerIsFoundByTheObjectsItLists) {
    CP11Obj_Container* container = Create(L"listing");
    ASSERT_NE(container, nullptr);
    PutCertificate(*container, RSA_SIGNATURE_CERT_INDEX, MakeCertificate("20200101000000Z"));
    const uint32_t listed = container->GetHandle(RSA_SIGNATURE_CERT_INDEX);
    EXPECT_EQ(m_slot->GetContainer_ulObjID(listed), container);
    // The empty places of its table list nothing.
    EXPECT_EQ(m_slot->GetContainer_ulObjID(0), nullptr);
    EXPECT_EQ(m_slot->GetContainer_ulObjID(listed + 1), nullptr);
}

} // namespace
} // namespace useal::test
