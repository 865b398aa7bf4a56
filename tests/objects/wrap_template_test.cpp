/*
 * Checks that the wrap and unwrap templates of a secret key are stored by value, enforced against
 * other keys, and readable as attribute arrays. One helper makes a key that holds a template, the
 * other makes candidates, and CheckWrapTemplate compares the two. The remaining tests send a
 * template through serialisation, read it back in the usual steps of asking for sizes and then
 * values, and try arrays that must be refused as a whole.
 */
#include "object_fixture.h"
#include "objects/wrap_template.h"

#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

// A token secret key whose wrap template asks for a 16-byte sensitive key, built from buffers that are gone (and
// overwritten) when creation returns.
std::unique_ptr<TestSecretKey> KeyWithWrapTemplate() {
    auto holder = Made<TestSecretKey>();
    // The values and the array live in separate heap buffers, so that each can be spoiled on its
    // own after creation.
    auto length = std::make_unique<Bytes>(Ulong(16));
    auto sensitive = std::make_unique<Bytes>(Flag(true));
    auto entries = std::make_unique<std::array<CK_ATTRIBUTE, 2>>(
        std::array{Entry(CKA_VALUE_LEN, *length), Entry(CKA_SENSITIVE, *sensitive)});
    const Bytes token = Flag(true);
    const CK_ATTRIBUTE wrap[] = {
        Entry(CKA_TOKEN, token),
        {CKA_WRAP_TEMPLATE, entries->data(), static_cast<CK_ULONG>(sizeof(CK_ATTRIBUTE) * entries->size())}};
    EXPECT_EQ(holder->CreateModify(wrap, 2), CKR_OK);
    // Had the key kept a pointer to any of these buffers, its template would now read as 0xEE
    // bytes or as freed memory, and the checks on the holder would fail.
    std::ranges::fill(*length, 0xEE);
    std::ranges::fill(*sensitive, 0xEE);
    std::ranges::fill(WritableRecordBytes(*entries), 0xEE);
    EXPECT_EQ(holder->SetObjID(3), CKR_OK);
    return holder;
}

// The candidate gets a length attribute but no key bytes, which is enough for a template that asks
// for CKA_VALUE_LEN and CKA_SENSITIVE.
std::unique_ptr<TestSecretKey> KeyToWrap(uint32_t length, bool sensitive) {
    auto key = Made<TestSecretKey>(sensitive, true);
    const Bytes value = Ulong(length);
    const CK_ATTRIBUTE entry[] = {Entry(CKA_VALUE_LEN, value)};
    EXPECT_EQ(key->CreateModify(entry, 1), CKR_OK);
    return key;
}

TEST(WrapTemplate, KeepsTheEntriesValuesAcrossCallsAndReloads) {
    auto holder = KeyWithWrapTemplate();
    // Each bad candidate misses the template in one entry only, 8 bytes instead of 16 or not
    // sensitive, so each refusal proves that this entry is compared.
    const auto good = KeyToWrap(16, true), shortKey = KeyToWrap(8, true), insensitive = KeyToWrap(16, false);
    EXPECT_EQ(CheckWrapTemplate(*holder, CKA_WRAP_TEMPLATE, *good), CKR_OK);
    EXPECT_EQ(CheckWrapTemplate(*holder, CKA_WRAP_TEMPLATE, *shortKey), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CheckWrapTemplate(*holder, CKA_WRAP_TEMPLATE, *insensitive), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CheckWrapTemplate(*holder, CKA_UNWRAP_TEMPLATE, *shortKey), CKR_OK) << "an empty template";

    // The record holds the values themselves, so another process that loads it keeps the restriction.
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(holder->Serialize(&record, &length));
    // A copy, so that the reload below works from bytes that no longer depend on the holder.
    const Bytes stored(record, record + length);
    const Bytes kept = FromHex("61010000 04000000 10000000 03010000 01000000 01");
    // The search gives an empty range at the end when nothing matches, so a begin other than the
    // end means that the entries were found.
    EXPECT_NE(std::ranges::search(stored, kept).begin(), stored.end()) << ToHex(stored);
    auto reloaded = Made<TestSecretKey>();
    ASSERT_EQ(reloaded->LoadUpdateObject(false, stored.data(), stored.size()), CKR_OK);
    EXPECT_EQ(CheckWrapTemplate(*reloaded, CKA_WRAP_TEMPLATE, *good), CKR_OK);
    EXPECT_EQ(CheckWrapTemplate(*reloaded, CKA_WRAP_TEMPLATE, *shortKey), CKR_OBJECT_HANDLE_INVALID);
}

TEST(WrapTemplate, ReadsBackAsAnAttributeArray) {
    auto holder = KeyWithWrapTemplate();
    // A null pointer asks for the size alone, which is counted in whole CK_ATTRIBUTE records: two
    // entries.
    CK_ATTRIBUTE outer{CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(holder->GetAttrVal(&outer, 1), CKR_OK);
    EXPECT_EQ(outer.ulValueLen, 2 * sizeof(CK_ATTRIBUTE));

    // Zeroed, so the inner value pointers are null: the second call fills in types and lengths but
    // has nowhere to put the values.
    std::array<CK_ATTRIBUTE, 2> entries{};
    outer = {CKA_WRAP_TEMPLATE, entries.data(), static_cast<CK_ULONG>(sizeof entries)};
    ASSERT_EQ(holder->GetAttrVal(&outer, 1), CKR_OK);
    EXPECT_EQ(entries[0].type, CKA_VALUE_LEN);
    EXPECT_EQ(entries[0].ulValueLen, 4u);
    EXPECT_EQ(entries[1].type, CKA_SENSITIVE);

    std::array<uint8_t, 4> number{};
    uint8_t flag = 0;
    entries[0] = {CKA_VALUE_LEN, number.data(), 4};
    // One inner buffer fits and the other has no room. The call reports CKR_BUFFER_TOO_SMALL, yet
    // still delivers the length 16 as 10000000, lowest byte first, and marks only the short entry
    // as unavailable.
    entries[1] = {CKA_SENSITIVE, &flag, 0};
    EXPECT_EQ(holder->GetAttrVal(&outer, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ToHex(number), "10000000");
    EXPECT_EQ(entries[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Now the outer array itself is too short, with room for one entry where two are needed.
    outer.ulValueLen = sizeof(CK_ATTRIBUTE);
    EXPECT_EQ(holder->GetAttrVal(&outer, 1), CKR_BUFFER_TOO_SMALL);
}

TEST(WrapTemplate, TemplatesThatCannotBeCopiedAreRefused) {
    const Bytes value = Ulong(16);
    const CK_ATTRIBUTE nested[] = {{CKA_UNWRAP_TEMPLATE, nullptr, 0}};
    const CK_ATTRIBUTE noValue[] = {{CKA_VALUE_LEN, nullptr, 4}};
    // A valid entry; the case that uses it fails only because its length is one byte short of a
    // whole record.
    const CK_ATTRIBUTE plain[] = {Entry(CKA_VALUE_LEN, value)};
    struct Case {
        const char* name;
        const void* value;
        CK_ULONG length;
        CK_RV expected;
    };
    for (const Case row : {Case{"part of an entry", plain, sizeof(CK_ATTRIBUTE) - 1, CKR_ATTRIBUTE_VALUE_INVALID},
                           Case{"nested", nested, sizeof nested, CKR_ATTRIBUTE_VALUE_INVALID},
                           Case{"entry without value", noValue, sizeof noValue, CKR_ATTRIBUTE_VALUE_INVALID},
                           Case{"no array", nullptr, 16, CKR_ARGUMENTS_BAD}}) {
        SCOPED_TRACE(row.name);
        auto key = Made<TestSecretKey>();
        const Bytes label = Text("unchanged");
        // The valid label stands before the bad template. It must still be missing after the
        // refusal, so creation may not apply entries one by one and stop halfway.
        const CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, label),
                                        {CKA_UNWRAP_TEMPLATE, const_cast<void*>(row.value), row.length}};
        EXPECT_NE(key->CreateModify(entries, 2), CKR_OK);
        EXPECT_TRUE(ValueOf(*key, CKA_LABEL).empty());
        // The template alone, on the same key, where the exact code is checked; for creation any
        // refusal will do.
        EXPECT_EQ(key->SetAttributeValue(&entries[1], 1), row.expected);
    }
}

TEST(WrapTemplate, ATemplateSetLaterIsStoredToo) {
    auto key = Made<TestSecretKey>();
    const Bytes token = Flag(true), value = Ulong(24);
    const CK_ATTRIBUTE makeToken[] = {Entry(CKA_TOKEN, token)};
    ASSERT_EQ(key->CreateModify(makeToken, 1), CKR_OK);
    // The attribute is absent until it is set, so the one found below can only come from
    // SetAttributeValue.
    ASSERT_FALSE(key->Attrs().contains(CKA_UNWRAP_TEMPLATE));
    const CK_ATTRIBUTE inner[] = {Entry(CKA_VALUE_LEN, value)};
    const CK_ATTRIBUTE set[] = {{CKA_UNWRAP_TEMPLATE, const_cast<CK_ATTRIBUTE*>(inner), sizeof inner}};
    ASSERT_EQ(key->SetAttributeValue(set, 1), CKR_OK);
    EXPECT_TRUE(key->Attrs().contains(CKA_UNWRAP_TEMPLATE));
    // This template asks for a length of 24 and nothing else, so a key that is not sensitive
    // passes, and only the 16-byte one is refused.
    EXPECT_EQ(CheckWrapTemplate(*key, CKA_UNWRAP_TEMPLATE, *KeyToWrap(24, false)), CKR_OK);
    EXPECT_EQ(CheckWrapTemplate(*key, CKA_UNWRAP_TEMPLATE, *KeyToWrap(16, false)), CKR_OBJECT_HANDLE_INVALID);
}

} // namespace
} // namespace useal::test
