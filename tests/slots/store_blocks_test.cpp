// Where the store puts token objects in its object files, how it gives out object ids, and what a token pulled in
// the middle of a change keeps.
#include "store_on_card.h"

#include "foundation/result.h"
#include "objects/container.h"
#include "objects/storage_objects.h"
#include "simulator/control/control.h"

#include <algorithm>
#include <optional>
#include <string>

namespace useal::test {
namespace {

// The size of the card's object files; the token-information record promises more.
constexpr uint32_t kCardFileSize = 15000;
constexpr uint32_t kRecordPublicSize = 16300;

// A data object's stored record of exactly `length` bytes.
Bytes DataRecord(uint16_t id, uint32_t length) {
    Bytes record = StoredRecordOf(id, {UlongEntry(CKA_CLASS, CKO_DATA)});
    const uint32_t value = length - static_cast<uint32_t>(record.size()) - 8;
    Bytes padded = StoredRecordOf(id, {UlongEntry(CKA_CLASS, CKO_DATA), {CKA_VALUE, Bytes(value, 0xA5)}});
    EXPECT_EQ(padded.size(), length);
    return padded;
}

class StoreBlocks : public StoreOnCard {
protected:
    // The offset at which the store placed the record, or the failure.
    std::optional<uint32_t> Write(uint16_t id, uint32_t length, CK_RV expected = CKR_OK) {
        const Bytes record = DataRecord(id, length);
        uint32_t offset = 0xFFFFFFFF;
        EXPECT_EQ(Store().WriteObjBlock(kStoreFilePublic, record.data(), length, &offset), expected);
        return expected == CKR_OK ? std::optional(offset) : std::nullopt;
    }

    std::vector<std::pair<uint32_t, uint32_t>> Used() {
        std::vector<std::pair<uint32_t, uint32_t>> used;
        for (const BlockRange& range : Store().UsedBlocks(kStoreFilePublic)) {
            if (range.size != 0)
                used.emplace_back(range.offset, range.size);
        }
        return used;
    }

    uint32_t EndMarker() { return Store().UsedBlocks(kStoreFilePublic).rbegin()->offset; }
};

TEST_F(StoreBlocks, FirstFitAndAFreedBlockWaitsUntilTheCardNoLongerNamesIt) {
    enum Kind { Place, Free, Flush };
    struct Step {
        Kind kind;
        uint32_t value;  // the length to place, or the offset to free
        uint32_t offset; // where the placed block goes
    };
    constexpr Step steps[] = {
        {Place, 100, 0},
        {Place, 50, 100},
        {Free, 0, 0},
        // The card's directory still names the freed block at 0: the next one goes after the others.
        {Place, 80, 150},
        {Free, 150, 0},
        {Flush, 0, 0},
        {Place, 80, 0},
        {Place, 30, 150},
    };
    uint16_t id = 100;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(&step - steps));
        const uint32_t freeBefore = Store().FreeBytes(kStoreFilePublic);
        switch (step.kind) {
        case Place:
            EXPECT_EQ(Write(++id, step.value), step.offset);
            EXPECT_EQ(Store().FreeBytes(kStoreFilePublic), freeBefore - step.value);
            break;
        case Free:
            EXPECT_EQ(Store().DeleteObjBlock(kStoreFilePublic, step.value), CKR_OK);
            EXPECT_GT(Store().FreeBytes(kStoreFilePublic), freeBefore);
            break;
        case Flush:
            EXPECT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
            break;
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> placed{{0, 80}, {100, 50}, {150, 30}};
    EXPECT_EQ(Used(), placed);
    EXPECT_EQ(Store().DeleteObjBlock(kStoreFilePublic, 40), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));

    // What the card holds is what was placed, and every block is a stored object again.
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Used(), placed);
    EXPECT_EQ(Labels().size(), 3u);
    EXPECT_EQ(Store().FreeBytes(kStoreFilePublic), kRecordPublicSize - 160);
}

TEST_F(StoreBlocks, PlacementEndsWhereTheCardFileEnds) {
    const uint32_t recordSize = Store().Record().publicSize; // a packed field: read by value
    ASSERT_EQ(recordSize, kRecordPublicSize);
    EXPECT_EQ(EndMarker(), kCardFileSize);

    ASSERT_EQ(Write(1, kCardFileSize - 200), 0u);
    // The free count reaches beyond the card's file; the gap before its end does not.
    EXPECT_GE(Store().FreeBytes(kStoreFilePublic), 201u);
    Write(2, 201, CKR_DEVICE_MEMORY);
    EXPECT_EQ(Write(2, 200), kCardFileSize - 200);
    Write(3, 22, CKR_DEVICE_MEMORY);
}

TEST_F(StoreBlocks, ObjectsOfAFullCardAllSurvive) {
    std::vector<uint32_t> created;
    CK_RV refused = CKR_OK;
    while (refused == CKR_OK && created.size() < 20) {
        CK_RV rv = CKR_OK;
        if (const uint32_t handle = CreateData("big " + std::to_string(created.size()), 1900, &rv))
            created.push_back(handle);
        refused = rv;
    }
    // The first object that the card's file cannot hold is refused; the record's size would have taken it.
    EXPECT_EQ(refused, static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_GE(created.size(), kCardFileSize / 2000);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Labels().size(), created.size());
}

TEST_F(StoreBlocks, SixtyPublicObjectsFillTheDirectory) {
    for (uint16_t id = 1; id <= 60; ++id)
        ASSERT_TRUE(Write(id, 30)) << id;
    Write(61, 30, CKR_DEVICE_MEMORY);
    CK_RV rv = CKR_OK;
    CreateData("sixty-first", 8, &rv);
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(Slot().GetObjects().size(), 0u);
}

TEST_F(StoreBlocks, NewIdsFollowTheHighestAndWrapToTheLowestFree) {
    struct Case {
        std::vector<uint32_t> held;
        bool isPrivate;
        uint32_t next;
    };
    const Case cases[] = {
        {{}, false, 1},
        {{1, 2, 5}, false, 6},
        {{1, 2, 5, 0x8000}, false, 3},
        {{}, true, 0x8001},
        {{0x8001, 0x8003}, true, 0x8004},
        // 0xFFFF is never an object id: the private range wraps below it.
        {{0x8001, 0xFFFE}, true, 0x8002},
    };
    const auto made = [this](bool isPrivate) {
        auto object = std::make_unique<CP11Obj_Data>(Slot().GetSlotID());
        EXPECT_EQ(object->SetDefaultAttrs(), CKR_OK);
        CK_BBOOL yes = CK_TRUE, privacy = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE flags[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &privacy, 1}};
        EXPECT_EQ(object->CreateModify(flags, 2), CKR_OK);
        return object;
    };
    for (const Case& test : cases) {
        for (const uint32_t id : test.held) {
            auto object = made(id > 0x8000);
            ASSERT_EQ(object->SetObjID(id), CKR_OK);
            ASSERT_TRUE(Slot().AddObject(object.get()));
            object.release();
        }
        auto fresh = made(test.isPrivate);
        EXPECT_EQ(Store().AllocObjectId(fresh.get()), CKR_OK);
        EXPECT_EQ(fresh->GetObjID(), test.next);
        // An object that has an id keeps it.
        EXPECT_EQ(Store().AllocObjectId(fresh.get()), CKR_OK);
        EXPECT_EQ(fresh->GetObjID(), test.next);
        for (const uint32_t id : test.held)
            Slot().RemoveObject(id);
    }
}

TEST_F(StoreBlocks, AnUpdateWithoutAGapLeavesTheObjectAsItWas) {
    const uint32_t handle = CreateData("short");
    ASSERT_NE(handle, 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> before = Used();
    ASSERT_EQ(before.size(), 1u);
    // The rest of the card's file is taken; the record's free count still allows the grown object.
    const uint32_t end = before[0].first + before[0].second;
    ASSERT_EQ(Write(900, kCardFileSize - end), end);
    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);

    CP11ObjBase* object = Slot().GetObject(handle);
    const std::string longer = "a label that no longer fits";
    ASSERT_EQ(object->SetAttrValue(CKA_LABEL, longer.data(), static_cast<uint32_t>(longer.size())), CKR_OK);
    EXPECT_GE(Store().FreeBytes(kStoreFilePublic), longer.size());
    EXPECT_EQ(Slot().UpdateObject(object), static_cast<CK_RV>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(Used(), (std::vector<std::pair<uint32_t, uint32_t>>{before[0], {end, kCardFileSize - end}}));
    EXPECT_EQ(object->GetStoreLocation()->offset, before[0].first);

    ASSERT_EQ(Store().FlushDirtyMemToToken(), CKR_OK);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(LabelOf(handle), "short");
}

TEST_F(StoreBlocks, APulledCreationLeavesTheCertificateAndItsContainerWholeOrAbsent) {
    ASSERT_NE(CreateData("kept"), 0u);
    const std::map<uint32_t, std::string> others = Labels();
    const std::wstring name = L"pulled";
    int attempt = 0;
    uint32_t handle = 0;
    afterFailure = [&](CK_RV) {
        // The failed creation took back what it placed: no container of that name stays in this process.
        EXPECT_EQ(Slot().GetContainer_strName(name), nullptr);
        EXPECT_EQ(Labels(), others);
    };
    PullDuring(
        [&] {
            ++attempt;
            return CreateCertificate(Slot(), "pulled", &handle);
        },
        [&](CK_RV rv) {
            CP11Obj_Container* container = Slot().GetContainer_strName(name);
            std::map<uint32_t, std::string> labels = Labels();
            if (rv == CKR_OK) {
                ASSERT_NE(container, nullptr);
                EXPECT_NE(dynamic_cast<CP11Obj_Cert*>(Slot().GetObject(handle)), nullptr);
                EXPECT_EQ(container->GetHandle(RSA_EXCHANGE_CERT_INDEX), handle);
                labels.erase(handle);
                labels.erase(container->GetObjID());
            } else {
                EXPECT_EQ(container, nullptr);
            }
            EXPECT_EQ(labels, others);
        });
    EXPECT_GT(attempt, 3);
}

TEST_F(StoreBlocks, AFailedWriteBackTakesTheCreationBack) {
    const uint32_t kept = CreateData("kept");
    const std::map<uint32_t, std::string> before = Labels();
    CertificateTemplate certificate("taken back");
    CP11ObjBase* made = nullptr;
    ASSERT_EQ(Slot()._NewCertObject(certificate.attributes.data(), static_cast<CK_ULONG>(certificate.attributes.size()),
                                    &made),
              CKR_OK);
    ASSERT_TRUE(Slot().AddObject(made));
    Environment().Take();
    // The write-back's first answer reaches the store spoilt: nothing of the creation is on the card.
    simulator::GarbleNextAnswer(0);
    EXPECT_NE(Store().CreateObject(made), CKR_OK);
    EXPECT_EQ(Environment().TakeEvents(),
              (std::vector<uint32_t>{KS_EVENT_OBJECT_CREATE_BEGIN, KS_EVENT_OBJECT_CREATE_FAILED}));
    EXPECT_FALSE(made->GetStoreLocation());
    // The container made for the certificate went too.
    EXPECT_EQ(Slot().GetContainer_strName(L"taken back"), nullptr);
    Slot().RemoveObject(made->GetObjID());

    ASSERT_EQ(Store().CheckUpdate(), CKR_OK);
    EXPECT_EQ(Labels(), before);
    const uint32_t next = CreateData("next");
    ASSERT_NE(next, 0u);
    ASSERT_TRUE(Reopen());
    EXPECT_EQ(Labels(), (std::map<uint32_t, std::string>{{kept, "kept"}, {next, "next"}}));
}

TEST_F(StoreBlocks, APulledUpdateLeavesTheOldOrTheNewObject) {
    const uint32_t target = CreateData("v0");
    ASSERT_NE(CreateData("neighbour"), 0u);
    std::map<uint32_t, std::string> others = Labels();
    others.erase(target);
    std::string previous = "v0", next;
    int round = 0;
    PullDuring(
        [&] {
            ++round;
            next = "version " + std::to_string(round) + std::string(round % 3 * 7, '+');
            CP11ObjBase* object = Slot().GetObject(target);
            if (!object)
                return static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID);
            RETURN_IF_FAILED(object->SetAttrValue(CKA_LABEL, next.data(), static_cast<uint32_t>(next.size())));
            RETURN_IF_FAILED(Slot().UpdateObject(object));
            return Store().FlushDirtyMemToToken();
        },
        [&](CK_RV rv) {
            const std::string label = LabelOf(target);
            // A write-back that failed never reached the directory on the card.
            EXPECT_EQ(label, rv == CKR_OK ? next : previous);
            previous = label;
            std::map<uint32_t, std::string> labels = Labels();
            labels.erase(target);
            EXPECT_EQ(labels, others);
        });
}

TEST_F(StoreBlocks, APulledDestructionRemovesTheObjectOrKeepsItWhole) {
    std::vector<uint32_t> victims;
    for (int i = 0; i < 12; ++i)
        victims.push_back(CreateData("victim " + std::to_string(i)));
    const uint32_t kept = CreateData("kept");
    size_t round = 0;
    uint32_t victim = 0;
    PullDuring(
        [&] {
            victim = victims.at(round++);
            return Slot().DestroyObject(victim, nullptr, false);
        },
        [&](CK_RV rv) {
            if (rv == CKR_OK)
                EXPECT_EQ(Slot().GetObject(victim), nullptr);
            else
                EXPECT_EQ(LabelOf(victim), "victim " + std::to_string(round - 1));
            EXPECT_EQ(LabelOf(kept), "kept");
            for (size_t later = round; later < victims.size(); ++later)
                EXPECT_EQ(LabelOf(victims[later]), "victim " + std::to_string(later));
        });
}

} // namespace
} // namespace useal::test
