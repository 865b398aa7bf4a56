/*
 * Checks a container object whose CKA_VALUE is a table of six little-endian 32-bit object handles,
 * edited in place and addressed by an index that counts from 1. ContainerWithTable builds one from
 * hex for the tests that need a table, and the others construct theirs directly. Handles become
 * objects through the slot, so a lookup yields an object once a TestSlot exists and holds that
 * handle.
 */
#include "object_fixture.h"

#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

std::unique_ptr<CP11Obj_Container> ContainerWithTable(const char* tableHex) {
    auto container = Made<CP11Obj_Container>(1);
    const Bytes table = FromHex(tableHex);
    EXPECT_EQ(container->SetAttrValue(CKA_VALUE, table.data(), table.size()), CKR_OK);
    return container;
}

// Index 0 means not found, so the bytes 05 80 00 00 in the second entry read as 0x8005 at index 2.
// Looking up handle 0 gives the first free entry, here 1.
TEST(Container, HandleTableIsReadAndWrittenInPlace) {
    auto container = ContainerWithTable("00000000 05800000 00000000 00000000 00000000 00000000");
    EXPECT_EQ(container->GetHandle(RSA_EXCHANGE_PRVKEY_INDEX), 0x8005u);
    EXPECT_EQ(container->IndexOfHandle(0x8005), 2u);
    EXPECT_EQ(container->IndexOfHandle(0), 1u);
    EXPECT_EQ(container->IndexOfHandle(7), 0u);
    EXPECT_TRUE(container->HasAnyHandle());

    // Index 0 names no entry: the call succeeds but stores nothing, so 7 is not found and the
    // first four bytes are still zero in the dump below.
    EXPECT_EQ(container->SetHandle(0, 7), CKR_OK);
    EXPECT_EQ(container->IndexOfHandle(7), 0u);
    EXPECT_EQ(container->SetHandle(RSA_SIGNATURE_CERT_INDEX, 0x0102), CKR_OK);
    EXPECT_EQ(ToHex(ValueOf(*container, CKA_VALUE)), "000000000580000000000000000000000000000002010000");
    EXPECT_EQ(container->SetHandle(RSA_EXCHANGE_PRVKEY_INDEX, 0), CKR_OK);
    EXPECT_EQ(container->SetHandle(RSA_SIGNATURE_CERT_INDEX, 0), CKR_OK);
    EXPECT_FALSE(container->HasAnyHandle());
    // Clearing handles zeroes their entries and never shortens the table.
    EXPECT_EQ(container->GetAttr(CKA_VALUE)->Length(), kContainerTableSize);
}

// The table is 23 bytes, one short of six 4-byte entries, so even its complete first entry, 5, is
// not read. Reads answer as for an empty table, while writes fail, with another code when the
// attribute is absent.
TEST(Container, TablesOfAnotherSizeAreNeverIndexed) {
    auto shortTable = ContainerWithTable("0500000006000000070000000800000009000000 0A0000");
    EXPECT_EQ(shortTable->SetHandle(1, 5), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(shortTable->GetHandle(1), 0u);
    EXPECT_EQ(shortTable->IndexOfHandle(0), 1u);
    EXPECT_EQ(shortTable->IndexOfHandle(5), 0u);
    EXPECT_FALSE(shortTable->HasAnyHandle());
    CP11Obj_Container bare(1);
    EXPECT_EQ(bare.SetHandle(1, 5), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(bare.GetHandle(1), 0u);
}

// Text after the first NUL is ignored, and a lone byte without a NUL gives an empty name.
TEST(Container, NamesAreTextUpToTheirNul) {
    struct Case {
        const char* value;
        const wchar_t* name;
    };
    for (const Case row : {Case{"6162 00", L"ab"}, Case{"61", L""}, Case{"", L""}, Case{"6162 00 6364 00", L"ab"}}) {
        SCOPED_TRACE(row.value);
        auto container = Made<CP11Obj_Container>(1);
        const Bytes value = FromHex(row.value);
        ASSERT_EQ(container->SetAttrValue(CKA_CONTAINER_NAME, value.data(), value.size()), CKR_OK);
        EXPECT_EQ(container->GetName(), row.name);
    }
}

TEST(Container, MembersAreFoundInTheSlot) {
    auto container = ContainerWithTable("00000000 05800000 00000000 00000000 00000000 00000000");
    EXPECT_EQ(container->GetObjectAt(RSA_EXCHANGE_PRVKEY_INDEX), nullptr) << "no slot";
    TestSlot slot;
    auto& key = slot.Add(0x8005, std::make_unique<TestRsaKey>(true, FromHex("C1"), true, ""));
    EXPECT_EQ(container->GetObjectAt(RSA_EXCHANGE_PRVKEY_INDEX), &key);
    EXPECT_EQ(container->GetObjectAt(RSA_SIGNATURE_CERT_INDEX), nullptr);
    EXPECT_EQ(KeyObjIndexInCtn(key), static_cast<uint32_t>(RSA_EXCHANGE_PRVKEY_INDEX));
    EXPECT_EQ(KeyObjIndexInCtn(TestRsaKey(false, FromHex("C1"), false, "")),
              static_cast<uint32_t>(RSA_SIGNATURE_PUBKEY_INDEX));
}

TEST(Container, DefaultsAreThoseOfAnEmptyTokenContainer) {
    auto container = Made<CP11Obj_Container>(1);
    EXPECT_TRUE(container->IsToken());
    EXPECT_FALSE(container->IsPrivate());
    EXPECT_EQ(container->GetUlong(CKA_CLASS), CKO_CONTAINER);
    EXPECT_EQ(container->GetUlong(CKA_KEY_TYPE), kContainerNoKeyType);
    EXPECT_EQ(container->GetUlong(CKA_APP_HANDLE), 1u);
    EXPECT_TRUE(ValueOf(*container, CKA_VALUE).empty());
    EXPECT_EQ(container->Attrs().size(), 7u);
}

} // namespace
} // namespace useal::test
