// The SKF applications of a slot on the simulated card: the token's list with its free places, the name shared
// through the slot table, the ids of new applications and their selection.
#include "objects/container.h"
#include "share/source/share_memory.h"
#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "slots/slot_manager.h"
#include "token/application_left.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// The name under which a token initialised by the fixture lists its one application, with id 1.
constexpr char kPkiApplication[] = "KEYSTRAND-KSPK";
// SelectApplication answers with this code when it refuses: for a name that the card does not
// match, for a free place and for a null pointer.
constexpr uint32_t kSarApplicationExists = 0x0A00002C;

// A copy of one list element with the name as a std::string, so that the defaulted comparison
// compares text and a whole list can be checked against a braced literal.
struct Element {
    std::string name;
    uint32_t handle;
    uint32_t slotId;
    bool operator==(const Element&) const = default;
};

// Walks the list in its own order and keeps the free places, which show as {"", 0, 0}. The count
// that GetApplicationList returns leaves them out: 1 for a list of three elements.
std::vector<Element> Elements(CSlot& slot) {
    std::vector<Element> elements;
    const auto& list = slot.Applications();
    for (const KSApplication* element = list.First(); element; element = list.Next(element))
        elements.push_back({element->name, element->handle, element->slotId});
    return elements;
}

// The shared slot table as a slot manager leaves it, with this process's own copy of it.
class SharedTable {
public:
    // Slot 1, the slot under test, stands second behind slot 2, so code that took the first entry
    // instead of comparing slotId would show the wrong name.
    SharedTable() {
        EXPECT_EQ(m_block.Create(SharedSlotTableName(), kSharedSlotTablePayload, false, nullptr), kIpcOk);
        Change([](SharedSlotTable& table) {
            table.ulTotalSlotCount = 2;
            table.items[0].slotId = 2;
            std::strcpy(table.items[0].applicationName, "of another slot");
            table.items[1].slotId = 1;
        });
    }

    // Has to return void because ASSERT_EQ leaves the function with a plain return. Readers
    // therefore get their results through captured variables, and the work does not run when the
    // lock fails.
    template <class Work>
    void Change(Work work) {
        ASSERT_EQ(m_block.Lock(), kIpcOk);
        work(*m_block.PayloadAs<SharedSlotTable>());
        m_block.Unlock();
    }

    std::string NameOfSlot1() {
        std::string name;
        Change([&](SharedSlotTable& table) { name = table.items[1].applicationName; });
        return name;
    }

    uint32_t Version() {
        uint32_t version = 0;
        Change([&](SharedSlotTable&) { version = m_block.GetVersion(); });
        return version;
    }

private:
    CShareMemory m_block;
};

using SlotApplications = ReadySlotTest;

TEST_F(SlotApplications, TheTokenListsThePkiApplicationAndTwoFreePlaces) {
    // Cleared first, so that the check after GetApplicationList proves that the call itself set
    // the flag.
    g_needReLogin = false;
    EXPECT_EQ(m_slot->GetApplicationList(), 1u);
    EXPECT_TRUE(g_needReLogin) << "reading the list leaves the application";
    EXPECT_EQ(Elements(*m_slot), (std::vector<Element>{{kPkiApplication, 1, 1}, {"", 0, 0}, {"", 0, 0}}));
    EXPECT_STREQ(m_slot->GetSkfApplicationName(), kPkiApplication);

    // New applications take the free places with the next ids, until there is none.
    const KSApplication* second = m_slot->GetApplication(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->handle, 2u);
    const KSApplication* third = m_slot->GetApplication(nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, second);
    EXPECT_EQ(third->handle, 3u);
    EXPECT_EQ(m_slot->GetApplication(nullptr), nullptr);

    EXPECT_EQ(m_slot->GetApplication(kPkiApplication), m_slot->Applications().First());
    // The whole name must match: its first nine characters find nothing.
    EXPECT_EQ(m_slot->GetApplication("KEYSTRAND"), nullptr);
    EXPECT_EQ(m_slot->FindApplication(3), third);
    EXPECT_EQ(m_slot->FindApplication(4), nullptr);
}

TEST_F(SlotApplications, AFreePlaceBeforeAnApplicationTakesAnIdThatNoneHolds) {
    // The list as it stands after the first application was deleted from the token.
    ASSERT_EQ(m_slot->GetToken()->cmdSelectFile(0x3F00), CKR_OK);
    // With 1 as last argument the entry is written under the given id, with 0 its place is
    // cleared. The other entries do not move up, so the free place stays in front of "second".
    ASSERT_EQ(m_slot->GetToken()->UpdateAppList(2, "second", 1), CKR_OK);
    ASSERT_EQ(m_slot->GetToken()->UpdateAppList(1, kPkiApplication, 0), CKR_OK);
    ASSERT_EQ(m_slot->ReloadApplicationList(), 1u);
    ASSERT_EQ(Elements(*m_slot), (std::vector<Element>{{"", 0, 0}, {"second", 2, 1}, {"", 0, 0}}));
    // The front place gets id 1, which no application holds any more, and the place behind
    // "second" gets 3, since 1 and 2 are taken. Counting the one application and adding one would
    // have given 2, a duplicate.
    const KSApplication* created = m_slot->GetApplication(nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->handle, 1u);
    EXPECT_EQ(m_slot->GetApplication(nullptr)->handle, 3u);
}

TEST_F(SlotApplications, TheSharedTableNamesTheApplicationWithoutTheToken) {
    SharedTable table;
    table.Change([](SharedSlotTable& shared) { std::strcpy(shared.items[1].applicationName, "shared name"); });
    // Emptied here so that the commands of the setup do not count. The list must then come from
    // the shared table alone: one element and no free places.
    sim::ClearCommandLog(0);
    EXPECT_EQ(m_slot->GetApplicationList(), 1u);
    EXPECT_TRUE(sim::CommandLog(0).empty());
    EXPECT_EQ(Elements(*m_slot), (std::vector<Element>{{"shared name", 1, 1}}));
    EXPECT_STREQ(m_slot->GetSkfApplicationName(), "shared name");

    // Reloading reads the token and hands its name on to the other processes.
    const uint32_t version = table.Version();
    EXPECT_EQ(m_slot->ReloadApplicationList(), 1u);
    EXPECT_EQ(table.NameOfSlot1(), kPkiApplication);
    EXPECT_GT(table.Version(), version);
    table.Change([](SharedSlotTable& shared) { EXPECT_STREQ(shared.items[0].applicationName, "of another slot"); });

    // A token without applications takes the name away again.
    ASSERT_EQ(m_slot->GetToken()->UpdateAppList(1, kPkiApplication, 0), CKR_OK);
    EXPECT_EQ(m_slot->ReloadApplicationList(), 0u);
    EXPECT_EQ(table.NameOfSlot1(), "");
}

TEST_F(SlotApplications, SelectionTakesTheFirstSixteenCharactersOfTheName) {
    CTokenBase& token = *m_slot->GetToken();
    // Twenty characters, of which selection uses TWENTY-CHARACTER. The token's list still gives
    // back the full name.
    const char longName[] = "TWENTY-CHARACTERS-AP";
    static_assert(sizeof longName == 21);
    ASSERT_EQ(token.cmdSelectFile(0x3F00), CKR_OK);
    ASSERT_EQ(token.guomi_CreateApplication(0x5016, longName, "87654321", 5, "222222", 3, 0x10), CKR_OK);
    ASSERT_EQ(token.cmdSelectFile(0x3F00), CKR_OK);
    ASSERT_EQ(token.UpdateAppList(2, longName, 1), CKR_OK);
    ASSERT_EQ(m_slot->ReloadApplicationList(), 2u);

    const KSApplication* created = m_slot->FindApplication(2);
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->name, longName);
    EXPECT_EQ(m_slot->SelectApplication(created), 0u);
    EXPECT_EQ(m_slot->SelectApplication(m_slot->FindApplication(1)), 0u);

    // A copy, so that the slot's own list keeps the real name. The X stands at position 16, the
    // last one that selection uses, so this name must fail.
    KSApplication other = *created;
    std::strcpy(other.name, "TWENTY-CHARACTEX-AP");
    EXPECT_EQ(m_slot->SelectApplication(&other), kSarApplicationExists);

    // A free place or none at all is refused without a word to the card.
    sim::ClearCommandLog(0);
    // Free places carry handle 0, so this looks up the third place of the list, not an
    // application.
    EXPECT_EQ(m_slot->SelectApplication(m_slot->FindApplication(0)), kSarApplicationExists);
    EXPECT_EQ(m_slot->SelectApplication(nullptr), kSarApplicationExists);
    EXPECT_TRUE(sim::CommandLog(0).empty());
}

TEST_F(SlotApplications, AContainerNamesItsApplicationByItsHandle) {
    CP11Obj_Container* container = nullptr;
    ASSERT_EQ(m_slot->CheckUpdate(), CKR_OK);
    ASSERT_EQ(m_slot->CreateContainer(L"in the first application", &container), CKR_OK);
    EXPECT_EQ(m_slot->GetObjAppHandle(container), 1u);
    // The token has no application 3: the answer comes from the container's attribute as it
    // stands, without a check against the list.
    uint32_t handle = 3;
    ASSERT_EQ(container->SetAttrValue(CKA_APP_HANDLE, &handle, sizeof handle), CKR_OK);
    EXPECT_EQ(m_slot->GetObjAppHandle(container), 3u);
    EXPECT_EQ(m_slot->GetObjAppHandle(nullptr), 0u);
}

} // namespace
} // namespace useal::test
