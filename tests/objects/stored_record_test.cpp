/*
 * Checks how token objects become the binary records kept on the card and how they are read back.
 * A record is a two-byte object id followed by entries of a four-byte type, a four-byte length and
 * the value, all numbers little-endian. Serialize writes one, LoadUpdateObject reads a whole one
 * into a new object, and UpdateFromRecords takes entries without the id. The tests compare exact
 * bytes, probe the limits on count and size, feed in damaged records, and make round trips for
 * several object types.
 */
#include "object_fixture.h"
#include "objects/storage_objects.h"
#include "objects/stored_record.h"

#include "support/hex.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

// An empty result means that Serialize refused. The bytes are copied, so a record taken earlier
// can still be compared or loaded after the object has changed.
Bytes Serialized(CP11ObjBase& object) {
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    if (!object.Serialize(&record, &length))
        return {};
    return {record, record + length};
}

// A token certificate that names its container, so that creation does not parse the value.
std::unique_ptr<CP11Obj_Cert> TokenCertificate(const Bytes& value) {
    const Bytes label = Text("abc"), token = Flag(true);
    // Container names are held with their terminating zero, which is part of the attribute's
    // length.
    const Bytes fullName{'A', 'B', 0};
    auto certificate = Made<CP11Obj_Cert>(1);
    const CK_ATTRIBUTE entries[] = {Entry(CKA_TOKEN, token), Entry(CKA_LABEL, label), Entry(CKA_VALUE, value),
                                    Entry(CKA_CONTAINER_NAME, fullName)};
    EXPECT_EQ(certificate->CreateModify(entries, 4), CKR_OK);
    // The two bytes of the id differ, so a record written in the wrong byte order shows up: 0x0102
    // has to appear as 02 01.
    EXPECT_EQ(certificate->SetObjID(0x0102), CKR_OK);
    return certificate;
}

TEST(StoredRecord, CertificateRecordIsTheDocumentedLayout) {
    // Three hundred is 0x012C, stored as 2C010000, so the length needs more than its lowest byte.
    // The whole record is 2 + 12 + 11 + 308 + 12 + 9 = 354 bytes.
    const Bytes value = Pattern(300);
    auto certificate = TokenCertificate(value);
    // Written out by hand: the id, then type, length and value in ascending type, without CKA_TOKEN, CKA_PRIVATE,
    // CKA_TRUSTED, the container name, the friendly name or any empty value.
    const Bytes expected = Join(FromHex("0201"),                       // object id 0x0102
                                FromHex("00000000 04000000 01000000"), // CKA_CLASS certificate
                                FromHex("03000000 03000000 616263"),   // CKA_LABEL "abc"
                                FromHex("11000000 2C010000"), value,   // CKA_VALUE, 300 bytes
                                FromHex("80000000 04000000 00000000"), // CKA_CERTIFICATE_TYPE X.509
                                FromHex("70010000 01000000 01"));      // CKA_MODIFIABLE true
    EXPECT_EQ(ToHex(Serialized(*certificate)), ToHex(expected));
}

TEST(StoredRecord, ObjectsThatCannotBeStoredAreRefused) {
    // Its defaults leave it a session object, and only token objects have a record.
    auto session = Made<CP11Obj_Data>(1);
    EXPECT_TRUE(Serialized(*session).empty());
    const uint8_t* record = nullptr;
    EXPECT_FALSE(TokenCertificate({1})->Serialize(&record, nullptr));

    // 255 attributes, stored or not.
    auto many = TokenCertificate({1});
    // The vendor attributes are empty, yet they count. The loop stops when the total equals
    // kMaxStoredAttrCount, so reaching the limit is already refused, not only passing it.
    for (CK_ATTRIBUTE_TYPE type = 0x80100000; many->Attrs().size() < kMaxStoredAttrCount; ++type) {
        const CK_ATTRIBUTE vendor[] = {{type, nullptr, 0}};
        // Has to be an ASSERT: if the attribute were not added, the count would never grow and the
        // loop would not end.
        ASSERT_EQ(many->CreateModify(vendor, 1), CKR_OK);
    }
    EXPECT_TRUE(Serialized(*many).empty());
}

TEST(StoredRecord, SizeLimitCountsEmptyStoredAttributes) {
    auto certificate = TokenCertificate({1});
    // Starts with the two bytes of the object id; each stored attribute then adds 8 bytes of type
    // and length plus its value.
    size_t counted = 2;
    size_t unwritten = 0;
    for (const auto& [type, attribute] : certificate->Attrs()) {
        if (certificate->IsStoredAttr(type)) {
            counted += 8 + attribute->Length();
            // An empty attribute is left out of the record but still counts its 8 header bytes
            // towards the limit, so the limit is reached before the record itself is that long.
            unwritten += attribute->IsEmpty() ? 8 : 0;
        }
    }
    // Without an empty stored attribute, the counted and the written size would be equal and the
    // test could not tell which one is limited.
    ASSERT_GT(unwritten, 0u);
    // CKA_VALUE grows from 1 byte to make the counted size 65536, then 65535.
    const Bytes tooLarge(65536 - counted + 1);
    ASSERT_EQ(certificate->SetAttrValue(CKA_VALUE, tooLarge.data(), tooLarge.size()), CKR_OK);
    EXPECT_TRUE(Serialized(*certificate).empty());
    // One byte less is accepted. If `counted` were 100, the refused value would have 65437 bytes
    // (99 + 65437 = 65536) and this one 65436. With two empty attributes, the record would then be
    // 65535 - 16 = 65519 bytes long.
    ASSERT_EQ(certificate->SetAttrValue(CKA_VALUE, tooLarge.data(), tooLarge.size() - 1), CKR_OK);
    EXPECT_EQ(Serialized(*certificate).size(), 65535 - unwritten);
}

// Records of a data object as the card could hand them over, whole or damaged.
TEST(StoredRecord, DamagedRecordsKeepWhatCameBeforeTheDamage) {
    // A record and what the object must hold after loading it, given even for refused records,
    // because a refusal does not undo entries already taken.
    struct Case {
        const char* name;
        const char* record;
        CK_RV expected;
        const char* label; // hexadecimal
        uint32_t objectClass;
    };
    // Damage among the entries ends the reading but still returns CKR_OK. A length of 0x64
    // promises 100 bytes where 20 follow, so only the label before it is kept. A class of 2 bytes
    // or a flag of 2 bytes stops the reading as well, so the label after it is lost and the class
    // keeps its default. Only a missing or unusable id gives an error, and with id 65535 the label
    // has been set all the same.
    const Case cases[] = {
        {"whole", "0500 03000000 03000000 616263", CKR_OK, "616263", CKO_DATA},
        {"value past the end",
         "0500 03000000 03000000 616263 10000000 64000000 0102030405060708090A0B0C0D0E0F1011121314", CKR_OK, "616263",
         CKO_DATA},
        {"header cut short", "0500 03000000 03000000 616263 1000000064", CKR_OK, "616263", CKO_DATA},
        {"class too short", "0500 00000000 02000000 0000 03000000 03000000 616263", CKR_OK, "", CKO_DATA},
        {"flag too long", "0500 70010000 02000000 0101 03000000 03000000 616263", CKR_OK, "", CKO_DATA},
        {"id only", "0500", CKR_OK, "", CKO_DATA},
        {"one byte", "05", CKR_ARGUMENTS_BAD, "", CKO_DATA},
        {"id 65535", "FFFF 03000000 03000000 616263", CKR_ARGUMENTS_BAD, "616263", CKO_DATA},
    };
    TestSlot slot;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes record = FromHex(row.record);
        auto data = Made<CP11Obj_Data>(1);
        // The first argument decides privacy: true loads a public object, and false, used in later
        // tests, a private one.
        EXPECT_EQ(data->LoadUpdateObject(true, record.data(), record.size()), row.expected);
        EXPECT_EQ(ToHex(ValueOf(*data, CKA_LABEL)), row.label);
        EXPECT_EQ(data->GetUlong(CKA_CLASS), row.objectClass);
        if (row.expected == CKR_OK) {
            EXPECT_TRUE(data->IsToken());
            EXPECT_FALSE(data->IsPrivate());
            EXPECT_EQ(data->GetObjID(), 5u);
        }
    }
}

TEST(StoredRecord, RecordsNeverSayTokenOrPrivate) {
    // A damaged record that claims a session object, or a private one in the public file.
    const Bytes record = FromHex("0700 01000000 01000000 00 02000000 01000000 01");
    auto data = Made<CP11Obj_Data>(1);
    ASSERT_EQ(data->LoadUpdateObject(true, record.data(), record.size()), CKR_OK);
    EXPECT_TRUE(data->IsToken());
    EXPECT_FALSE(data->IsPrivate());
    EXPECT_EQ(ValueOf(*data, CKA_TOKEN), Flag(true));

    // No object id in front here. The token entry has to be skipped rather than end the reading,
    // or the label "A" behind it would not arrive.
    const Bytes entries = FromHex("01000000 01000000 00 03000000 01000000 41");
    ASSERT_EQ(data->UpdateFromRecords(entries.data(), entries.size()), CKR_OK);
    EXPECT_TRUE(data->IsToken());
    EXPECT_EQ(ValueOf(*data, CKA_LABEL), Text("A"));
    // Type 0x120 is CKA_MODULUS, which a data object does not have. Unlike the token entry, it is
    // reported as an error.
    const Bytes unknown = FromHex("20010000 01000000 41");
    EXPECT_EQ(data->UpdateFromRecords(unknown.data(), unknown.size()), CKR_TEMPLATE_INCONSISTENT);
}

// A secret key's optional attributes (the wrapping rules, the check value) are offered, not held, until a caller or
// a record gives them a value; from then on they are the object's and go into every record it is written to.
TEST(StoredRecord, OptionalAttributesStayStoredAfterAReloadAndAChange) {
    auto key = Made<TestSecretKey>();
    const Bytes token = Flag(true), length = Ulong(16), check = FromHex("0A0B0C");
    const CK_ATTRIBUTE inner[] = {Entry(CKA_VALUE_LEN, length)};
    // The wrap template arrives at creation and the other two through SetAttributeValue, so both
    // ways of giving a value are covered.
    const CK_ATTRIBUTE created[] = {Entry(CKA_TOKEN, token),
                                    {CKA_WRAP_TEMPLATE, const_cast<CK_ATTRIBUTE*>(inner), sizeof inner}};
    ASSERT_EQ(key->CreateModify(created, 2), CKR_OK);
    ASSERT_EQ(key->SetObjID(4), CKR_OK);
    const CK_ATTRIBUTE changed[] = {Entry(CKA_WRAP_WITH_TRUSTED, token), Entry(CKA_CHECK_VALUE, check)};
    ASSERT_EQ(key->SetAttributeValue(changed, 2), CKR_OK);
    const Bytes first = Serialized(*key);
    // The nested template is stored as entries of its own, not as CK_ATTRIBUTE structures, whose
    // pointers would mean nothing in a record. Its 0x0C bytes are the type CKA_VALUE_LEN (0x161),
    // the length 4 and the number 16.
    const Bytes wrapTemplate = FromHex("11020040 0C000000 61010000 04000000 10000000");
    const Bytes trusted = FromHex("10020000 01000000 01"), checkValue = FromHex("90000000 03000000 0A0B0C");
    for (const Bytes& entry : {wrapTemplate, trusted, checkValue})
        EXPECT_NE(std::ranges::search(first, entry).begin(), first.end()) << ToHex(entry) << " in " << ToHex(first);

    // The store rewrites a loaded object's record whenever one of its attributes changes.
    auto reloaded = Made<TestSecretKey>();
    ASSERT_EQ(reloaded->LoadUpdateObject(false, first.data(), first.size()), CKR_OK);
    const Bytes label = Text("renamed");
    const CK_ATTRIBUTE rename[] = {Entry(CKA_LABEL, label)};
    // Only the label changes. Loading has to mark the three optional attributes as held; if they
    // were merely offered again, this rewrite would drop them from the record.
    ASSERT_EQ(reloaded->SetAttributeValue(rename, 1), CKR_OK);
    const Bytes second = Serialized(*reloaded);
    for (const Bytes& entry : {wrapTemplate, trusted, checkValue})
        EXPECT_NE(std::ranges::search(second, entry).begin(), second.end()) << ToHex(entry) << " in " << ToHex(second);

    // An update from newer entries reaches them the same way.
    const Bytes newer = FromHex("90000000 02000000 0D0E");
    // The new check value is shorter than the old one, so the entry must carry length 2 and no
    // leftover third byte.
    ASSERT_EQ(reloaded->UpdateFromRecords(newer.data(), newer.size()), CKR_OK);
    const Bytes third = Serialized(*reloaded);
    EXPECT_NE(std::ranges::search(third, FromHex("90000000 02000000 0D0E")).begin(), third.end()) << ToHex(third);
}

TEST(StoredRecord, RecordHelpersStayInsideTheRecord) {
    // Id 9, a class of 3, a key type cut to 2 bytes, and a label that claims more than the record
    // has.
    const Bytes record = FromHex("0900 00000000 04000000 03000000 00010000 02000000 0000 03000000 09000000 4142");
    uint32_t id = 0;
    // One byte cannot hold the two-byte id.
    EXPECT_FALSE(GetObjIdFromBlock(record.data(), 1, &id));
    EXPECT_TRUE(GetObjIdFromBlock(record.data(), record.size(), &id));
    EXPECT_EQ(id, 9u);

    CK_ATTRIBUTE found{};
    ASSERT_TRUE(FindAttrInBlock(record.data(), record.size(), CKA_CLASS, &found));
    EXPECT_EQ(found.ulValueLen, 4u);
    // The value lies after 2 bytes of id, 4 of type and 4 of length. `found` points into the
    // record instead of holding a copy, so it is valid only as long as the record is.
    EXPECT_EQ(static_cast<const void*>(found.pValue), record.data() + 10);
    EXPECT_EQ(FindUlongInBlock(record, CKA_CLASS), CKO_PRIVATE_KEY);
    // The key type is there but too short to be read as a number.
    EXPECT_TRUE(FindAttrInBlock(record.data(), record.size(), CKA_KEY_TYPE, &found));
    // Finding an entry and reading it as a number are separate steps: the first accepts any length
    // that fits in the record, the second needs a full number.
    EXPECT_EQ(FindUlongInBlock(record, CKA_KEY_TYPE), std::nullopt);
    // The label claims 9 bytes where 2 remain.
    EXPECT_FALSE(FindAttrInBlock(record.data(), record.size(), CKA_LABEL, &found));
    // The previous successful search left a pointer here, and a failed one has to clear it so that
    // no stale value can be used.
    EXPECT_EQ(static_cast<const void*>(found.pValue), nullptr);
    // This search has to pass the damaged label and must end there instead of following its length
    // beyond the record.
    EXPECT_FALSE(FindAttrInBlock(record.data(), record.size(), CKA_MODULUS, &found));

    const Bytes label = Text("x");
    const CK_ATTRIBUTE entries[] = {Entry(CKA_CLASS, label), Entry(CKA_LABEL, label), Entry(CKA_LABEL, {})};
    ASSERT_TRUE(FindAttrInTemplate(entries, 3, CKA_LABEL, &found));
    // Two entries have the type CKA_LABEL; length 1 shows that the first wins over the empty one
    // behind it.
    EXPECT_EQ(found.ulValueLen, 1u);
    EXPECT_FALSE(FindAttrInTemplate(entries, 3, CKA_MODULUS, &found));
    EXPECT_FALSE(FindAttrInTemplate(entries, 0, CKA_LABEL, &found));
}

// Every stored attribute of `original` comes back into `loaded`.
void ExpectStoredAttrsEqual(const CP11ObjBase& original, const CP11ObjBase& loaded) {
    for (const auto& [type, attribute] : original.Attrs()) {
        // Attributes that are not stored or are empty never reach the record, so the loaded object
        // may hold other defaults for them.
        if (original.IsStoredAttr(type) && !attribute->IsEmpty()) {
            SCOPED_TRACE(type);
            EXPECT_EQ(ValueOf(loaded, type), ToBytes(attribute->Bytes()));
        }
    }
    // A record has room for only the low 16 bits of the id.
    EXPECT_EQ(loaded.GetObjID(), original.GetObjID() & 0xFFFF);
}

TEST(StoredRecord, CertificateComesBackAndTakesItsContainersName) {
    TestSlot slot;
    auto certificate = TokenCertificate(Pattern(50));
    const Bytes usages = FromHex("030200");
    const CK_ATTRIBUTE usage[] = {Entry(CKA_CERT_USAGES, usages)};
    ASSERT_EQ(certificate->CreateModify(usage, 1), CKR_OK);
    const Bytes record = Serialized(*certificate);
    ASSERT_FALSE(record.empty());

    // No container lists it: its defaults stand for what is not stored.
    auto loaded = Made<CP11Obj_Cert>(1);
    ASSERT_EQ(loaded->LoadUpdateObject(true, record.data(), record.size()), CKR_OK);
    ExpectStoredAttrsEqual(*certificate, *loaded);
    EXPECT_EQ(ValueOf(*loaded, CKA_CERT_USAGES), usages);
    // CKA_TRUSTED is not part of the record, so true comes from the defaults; the container name,
    // also left out, stays empty until a container lists the certificate.
    EXPECT_EQ(ValueOf(*loaded, CKA_TRUSTED), Flag(true));
    EXPECT_TRUE(ValueOf(*loaded, CKA_CONTAINER_NAME).empty());

    auto& container = slot.Add(0x20, Made<CP11Obj_Container>(1));
    // Twenty zero bytes fill the first five handles, so the certificate's id 0x0102 is the sixth,
    // the one read through RSA_SIGNATURE_CERT_INDEX.
    const Bytes table = Join(Bytes(20), Ulong(0x0102)), name = Text("Box");
    ASSERT_EQ(container.SetAttrValue(CKA_VALUE, table.data(), table.size()), CKR_OK);
    const Bytes fullName = Join(name, Bytes{0});
    ASSERT_EQ(container.SetAttrValue(CKA_CONTAINER_NAME, fullName.data(), fullName.size()), CKR_OK);
    auto listed = Made<CP11Obj_Cert>(1);
    // The same record now gets a name, looked up while loading. The container therefore has to be
    // in the slot, with its table and name set, before this call.
    ASSERT_EQ(listed->LoadUpdateObject(false, record.data(), record.size()), CKR_OK);
    EXPECT_EQ(ValueOf(*listed, CKA_CONTAINER_NAME), fullName);
    EXPECT_TRUE(listed->IsPrivate());
}

TEST(StoredRecord, DataAndContainerObjectsComeBack) {
    const Bytes token = Flag(true), label = Text("notes"), application = Text("app"), value = Pattern(70),
                objectId = FromHex("06032A0304");
    auto data = Made<CP11Obj_Data>(1);
    const CK_ATTRIBUTE entries[] = {Entry(CKA_TOKEN, token), Entry(CKA_LABEL, label),
                                    Entry(CKA_APPLICATION, application), Entry(CKA_VALUE, value),
                                    Entry(CKA_OBJECT_ID, objectId)};
    ASSERT_EQ(data->CreateModify(entries, 5), CKR_OK);
    ASSERT_EQ(data->SetObjID(0x8003), CKR_OK);
    const Bytes dataRecord = Serialized(*data);
    auto loadedData = Made<CP11Obj_Data>(1);
    ASSERT_EQ(loadedData->LoadUpdateObject(false, dataRecord.data(), dataRecord.size()), CKR_OK);
    ExpectStoredAttrsEqual(*data, *loadedData);
    EXPECT_TRUE(loadedData->IsPrivate());

    auto container = Made<CP11Obj_Container>(1);
    // Six handles of four bytes each: the second is 0x8005 and the sixth is 9, which are read back
    // by index below.
    const Bytes table = FromHex("00000000 05800000 00000000 00000000 00000000 09000000");
    const Bytes fullName{'b', 'o', 'x', 0};
    ASSERT_EQ(container->SetAttrValue(CKA_VALUE, table.data(), table.size()), CKR_OK);
    ASSERT_EQ(container->SetAttrValue(CKA_CONTAINER_NAME, fullName.data(), fullName.size()), CKR_OK);
    // No CKA_TOKEN is set for the container, and it still gets a record, unlike the data object
    // above that needed the flag from its template.
    ASSERT_EQ(container->SetObjID(4), CKR_OK);
    const Bytes containerRecord = Serialized(*container);
    auto loadedContainer = Made<CP11Obj_Container>(1);
    ASSERT_EQ(loadedContainer->LoadUpdateObject(true, containerRecord.data(), containerRecord.size()), CKR_OK);
    ExpectStoredAttrsEqual(*container, *loadedContainer);
    EXPECT_EQ(loadedContainer->GetHandle(RSA_EXCHANGE_PRVKEY_INDEX), 0x8005u);
    EXPECT_EQ(loadedContainer->GetHandle(RSA_SIGNATURE_CERT_INDEX), 9u);
    // The stored name has four bytes with its terminating zero; GetName gives it without the zero.
    EXPECT_EQ(loadedContainer->GetName(), L"box");
    EXPECT_EQ(loadedContainer->GetUlong(CKA_APP_HANDLE), 1u);
}

} // namespace
} // namespace useal::test
