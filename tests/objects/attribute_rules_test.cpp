#include "object_fixture.h"
#include "objects/storage_objects.h"

#include "../foundation/trace_file.h"
#include "support/debug_output.h"
#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

TEST(AttributeRules, CreationChecksEveryEntryBeforeChangingAny) {
    const Bytes label = Text("kept"), longClass(8), longToken = Ulong(1), other = Text("new");
    for (const CK_ATTRIBUTE bad : {Entry(CKA_CLASS, longClass), Entry(CKA_TOKEN, longToken)}) {
        SCOPED_TRACE(bad.type);
        auto data = Made<CP11Obj_Data>(1);
        const CK_ATTRIBUTE first[] = {Entry(CKA_LABEL, label)};
        ASSERT_EQ(data->CreateModify(first, 1), CKR_OK);
        // A long template, the bad entry last: nothing may be applied.
        std::vector<CK_ATTRIBUTE> entries(299, Entry(CKA_LABEL, other));
        entries.push_back(bad);
        EXPECT_EQ(data->CreateModify(entries.data(), entries.size()), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(ValueOf(*data, CKA_LABEL), label);
    }
}

TEST(AttributeRules, CreationTakesOnlyTypesTheClassOffers) {
    CP11Obj_Data bare(1);
    const Bytes value = Text("v");
    const CK_ATTRIBUTE label[] = {Entry(CKA_LABEL, value)};
    EXPECT_EQ(bare.CreateModify(label, 1), CKR_TEMPLATE_INCOMPLETE) << "defaults not applied";

    const Bytes check = FromHex("A1B2C3"), hardware = Ulong(1), vendor = Text("x");
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        const Bytes& value;
        CK_RV expected;
    };
    for (const Case& row :
         {Case{CKA_CHECK_VALUE, check, CKR_OK}, Case{CKA_HW_FEATURE_TYPE, hardware, CKR_TEMPLATE_INCONSISTENT},
          Case{0x80001234, vendor, CKR_OK}}) {
        SCOPED_TRACE(row.type);
        auto key = Made<TestSecretKey>();
        const CK_ATTRIBUTE entry[] = {Entry(row.type, row.value)};
        EXPECT_EQ(key->CreateModify(entry, 1), row.expected);
        EXPECT_EQ(key->Attrs().contains(row.type), row.expected == CKR_OK);
    }
}

TEST(AttributeRules, AddingATypeTwiceKeepsTheFirst) {
    CP11ObjBase search(1);
    const Bytes first = Text("first"), second = Text("second");
    const CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, first), Entry(CKA_LABEL, second)};
    EXPECT_EQ(search.ResetAttrs(entries, 2), CKR_GENERAL_ERROR);
    EXPECT_EQ(ValueOf(search, CKA_LABEL), first);
    EXPECT_EQ(search.ResetAttrs(nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(search.Attrs().empty());
}

TEST(AttributeRules, FlagsAreNeverReadFromShortValues) {
    CP11ObjBase search(1);
    // A declared flag without a value, as a search template or a lying caller gives it.
    const CK_ATTRIBUTE entries[] = {{CKA_TOKEN, nullptr, 1}, {CKA_PRIVATE, nullptr, 0}};
    ASSERT_EQ(search.ResetAttrs(entries, 2), CKR_OK);
    EXPECT_FALSE(search.IsToken());
    EXPECT_TRUE(search.IsPrivate());
    EXPECT_EQ(search.GetFlag(CKA_TOKEN), std::nullopt);
    EXPECT_EQ(search.GetUlong(CKA_CLASS), std::nullopt);

    // A key whose CKA_DECRYPT is empty has no container place.
    TestRsaKey key(true, FromHex("C1"), true, "");
    ASSERT_EQ(key.SetAttrValue(CKA_DECRYPT, nullptr, 0), CKR_OK);
    EXPECT_EQ(KeyObjIndexInCtn(key), 0u);
    const Bytes keyType = FromHex("0000");
    const CK_ATTRIBUTE shortKeyType[] = {Entry(CKA_KEY_TYPE, keyType)};
    auto secret = Made<TestSecretKey>();
    EXPECT_EQ(secret->CreateModify(shortKeyType, 1), CKR_ARGUMENTS_BAD);
}

// One change on a secret key that is sensitive and cannot be extracted, or on one that can.
TEST(AttributeRules, ChangesThatAreRefused) {
    const Bytes label = Text("new"), f = Flag(false), t = Flag(true), dataClass = Ulong(CKO_DATA),
                secretClass = Ulong(CKO_SECRET_KEY), rsa = Ulong(CKK_RSA), zero = Ulong(0);
    struct Case {
        const char* name;
        bool sensitive, extractable;
        CK_ATTRIBUTE entry;
        CK_RV expected;
    };
    const Case cases[] = {
        {"label", true, false, Entry(CKA_LABEL, label), CKR_OK},
        {"category", false, true, Entry(CKA_CERTIFICATE_CATEGORY, zero), CKR_ATTRIBUTE_READ_ONLY},
        {"other class", false, true, Entry(CKA_CLASS, dataClass), CKR_ATTRIBUTE_READ_ONLY},
        {"same class", false, true, Entry(CKA_CLASS, secretClass), CKR_OK},
        {"other key type", false, true, Entry(CKA_KEY_TYPE, rsa), CKR_ATTRIBUTE_READ_ONLY},
        {"to token", false, true, Entry(CKA_TOKEN, t), CKR_ATTRIBUTE_READ_ONLY},
        {"same token", false, true, Entry(CKA_TOKEN, f), CKR_OK},
        {"to private", false, true, Entry(CKA_PRIVATE, t), CKR_ATTRIBUTE_READ_ONLY},
        {"insensitive", true, true, Entry(CKA_SENSITIVE, f), CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive", false, true, Entry(CKA_SENSITIVE, t), CKR_OK},
        {"empty sensitive", true, true, {CKA_SENSITIVE, nullptr, 0}, CKR_ATTRIBUTE_READ_ONLY},
        {"extractable", true, false, Entry(CKA_EXTRACTABLE, t), CKR_ATTRIBUTE_READ_ONLY},
        {"unextractable", false, true, Entry(CKA_EXTRACTABLE, f), CKR_OK},
        {"absent type", false, true, Entry(CKA_MODULUS, label), CKR_TEMPLATE_INCOMPLETE},
        {"no value", false, true, {CKA_VALUE_LEN, nullptr, 4}, CKR_ARGUMENTS_BAD},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto key = Made<TestSecretKey>(row.sensitive, row.extractable);
        const Bytes before = ValueOf(*key, row.entry.type);
        // A label first: it stays changed whatever the second entry answers.
        const CK_ATTRIBUTE entries[] = {Entry(CKA_LABEL, label), row.entry};
        EXPECT_EQ(key->SetAttributeValue(entries, 2), row.expected);
        EXPECT_EQ(ValueOf(*key, CKA_LABEL), label);
        if (row.expected != CKR_OK) {
            EXPECT_EQ(ValueOf(*key, row.entry.type), before);
        }
        EXPECT_FALSE(key->IsToken());
        EXPECT_FALSE(key->IsPrivate());
    }
    TestSecretKey key;
    EXPECT_EQ(key.SetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST(AttributeRules, ReadingFollowsTheStandard) {
    auto data = Made<CP11Obj_Data>(1);
    const Bytes label = Text("ten bytes!");
    ASSERT_EQ(data->SetAttrValue(CKA_LABEL, label.data(), 10), CKR_OK);

    CK_ATTRIBUTE query[] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(data->GetAttrVal(query, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(query[0].ulValueLen, 10u);
    EXPECT_EQ(query[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    std::array<uint8_t, 3> small{};
    CK_ATTRIBUTE tooSmall[] = {{CKA_LABEL, small.data(), 3}};
    EXPECT_EQ(data->GetAttrVal(tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE smallAndAbsent[] = {{CKA_LABEL, small.data(), 3}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(data->GetAttrVal(smallAndAbsent, 2), CKR_ATTRIBUTE_TYPE_INVALID);

    std::array<uint8_t, 16> room{};
    CK_ATTRIBUTE copy[] = {{CKA_LABEL, room.data(), 16}};
    EXPECT_EQ(data->GetAttrVal(copy, 1), CKR_OK);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + copy[0].ulValueLen), label);
    EXPECT_EQ(data->GetAttrVal(nullptr, 0), CKR_OK);
}

TEST(AttributeRules, SensitiveValuesAreWithheldButUsable) {
    const Bytes secret = FromHex("5EC2E7 5EC2E7 5EC2E7 5EC2E7");
    struct Case {
        bool sensitive, extractable, shown;
    };
    for (const Case row : {Case{true, true, false}, Case{false, false, false}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << row.sensitive << row.extractable);
        auto key = Made<TestSecretKey>(row.sensitive, row.extractable);
        const CK_ATTRIBUTE value[] = {Entry(CKA_VALUE, secret)};
        ASSERT_EQ(key->CreateModify(value, 1), CKR_OK);

        std::array<uint8_t, 32> out{};
        CK_ATTRIBUTE read[] = {{CKA_VALUE, out.data(), out.size()}, {CKA_KEY_TYPE, nullptr, 0}};
        EXPECT_EQ(key->GetAttrVal(read, 2), row.shown ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(read[0].ulValueLen, row.shown ? secret.size() : CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(IsAllZero(out), !row.shown);
        EXPECT_EQ(read[1].ulValueLen, 4u);
        // The module's own read still has it.
        EXPECT_EQ(ValueOf(*key, CKA_VALUE), secret);
    }
}

TEST(AttributeRules, SensitiveValuesNeverReachTheDumpOrTheTrace) {
    const Bytes secret = FromHex("5EC2E75EC2E75EC2"), label = Text("my key");
    auto key = Made<TestSecretKey>(false, true);
    const CK_ATTRIBUTE entries[] = {Entry(CKA_VALUE, secret), Entry(CKA_LABEL, label)};
    ASSERT_EQ(key->CreateModify(entries, 2), CKR_OK);

    TraceTail trace;
    DebugOutput debug;
    key->Dump();
    CK_ATTRIBUTE read[] = {{CKA_VALUE, nullptr, 0}, {CKA_CONTAINER_NAME, nullptr, 0}};
    EXPECT_EQ(key->GetAttrVal(read, 2), CKR_ATTRIBUTE_TYPE_INVALID);

    const std::string dump = debug.All();
    EXPECT_NE(dump.find("m_attrs[04]:type[0x00000011]=CKA_VALUE"), std::string::npos) << dump;
    EXPECT_NE(dump.find("pValue=[my key]6D79206B6579"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("5EC2E75EC2E75EC2"), std::string::npos) << dump;
    EXPECT_TRUE(trace.Contains("CKA_CONTAINER_NAME!!!!:   not exist!"));
    EXPECT_TRUE(trace.Contains("Invalid attribute ID[0x80555153]"));
    for (const std::string& entry : trace.Entries())
        EXPECT_EQ(entry.find("5EC2E75EC2E75EC2"), std::string::npos) << entry;
}

TEST(AttributeRules, SerialNumbersMatchWithOrWithoutTheirDerHeader) {
    struct Case {
        const char *stored, *searched;
        bool matches;
    };
    for (const Case row : {Case{"02 03 01 00 01", "01 00 01", true}, Case{"02 03 01 00 01", "02 03 01 00 01", true},
                           Case{"01 00 01", "02 03 01 00 01", false}, Case{"02 05 01 00 01", "01 00 01", false},
                           Case{"02 03 01 00 01", "01 00 02", false}}) {
        SCOPED_TRACE(row.stored + std::string(" / ") + row.searched);
        const Bytes stored = FromHex(row.stored), searched = FromHex(row.searched), other = Text("label");
        auto certificate = Made<CP11Obj_Cert>(1);
        ASSERT_EQ(certificate->SetAttrValue(CKA_SERIAL_NUMBER, stored.data(), stored.size()), CKR_OK);
        CP11ObjBase search(1);
        const CK_ATTRIBUTE wanted[] = {Entry(CKA_SERIAL_NUMBER, searched)};
        ASSERT_EQ(search.ResetAttrs(wanted, 1), CKR_OK);
        EXPECT_EQ(certificate->MatchTemplateObj(search), row.matches);
    }
    CP11ObjBase everything(1);
    EXPECT_TRUE(Made<CP11Obj_Data>(1)->MatchTemplateObj(everything));
}

TEST(AttributeRules, TokenObjectIdsFitTheStore) {
    auto session = Made<CP11Obj_Data>(1);
    EXPECT_EQ(session->SetObjID(0x60000001), CKR_OK);
    EXPECT_EQ(session->GetObjID(), 0x60000001u);
    auto token = Made<CP11Obj_Container>(1);
    EXPECT_EQ(token->SetObjID(65535), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token->SetObjID(65534), CKR_OK);
    EXPECT_EQ(CP11ObjBase(1).SetObjID(1), CKR_GENERAL_ERROR);
}

TEST(AttributeRules, EachClassNamesItsKind) {
    EXPECT_EQ(CP11ObjBase(1).GetObjName(), L"Obj_base");
    EXPECT_EQ(CP11Obj_Cert(1).GetObjName(), L"Certificate Object");
    EXPECT_EQ(CP11Obj_Data(1).GetObjName(), L"Data Object");
    EXPECT_EQ(CP11Obj_Mech(1).GetObjName(), L"Mech Object");
    EXPECT_EQ(CP11Obj_Container(1).GetObjName(), L"Container Object");
    auto mechanism = Made<CP11Obj_Mech>(1);
    ASSERT_NE(mechanism->GetAttr(CKA_MECHANISM_TYPE), nullptr);
    EXPECT_TRUE(mechanism->GetAttr(CKA_MECHANISM_TYPE)->IsEmpty());
}

} // namespace
} // namespace useal::test
