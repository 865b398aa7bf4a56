// The SKF applications of a device on the simulated token: listing, creating, opening, closing and deleting them,
// through the exports as a host program calls them.
#include "skf_fixture.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace useal::test {
namespace {

constexpr ULONG kAnyone = 0xFF;

class Applications : public ::testing::Test {
protected:
    void SetUp() override {
        StartReadyToken();
        m_device = ConnectFirstDevice();
        ASSERT_NE(m_device, nullptr);
    }

    std::vector<std::string> Names() {
        ULONG size = 0;
        EXPECT_EQ(Skf().SKF_EnumApplication(m_device, nullptr, &size), SAR_OK);
        std::string list(size, '\x7F');
        EXPECT_EQ(Skf().SKF_EnumApplication(m_device, list.data(), &size), SAR_OK);
        list.resize(size);
        return SplitNameList(list);
    }

    ULONG Create(const std::string& name, HAPPLICATION* application) {
        return Skf().SKF_CreateApplication(m_device, Text(name), Text(settings::kDefaultSoPin), 5,
                                           Text(settings::kDefaultUserPin), 5, kAnyone, application);
    }

    // Opens the application and closes the handle again.
    ULONG Open(const std::string& name) {
        HAPPLICATION application = nullptr;
        const ULONG opened = Skf().SKF_OpenApplication(m_device, Text(name), &application);
        if (opened == SAR_OK) {
            EXPECT_EQ(Skf().SKF_CloseApplication(application), SAR_OK);
        }
        return opened;
    }
    bool Opens(const std::string& name) { return Open(name) == SAR_OK; }

    DEVHANDLE m_device = nullptr;
};

TEST_F(Applications, TheReadyTokenListsItsPkiApplication) {
    ULONG size = 0;
    ASSERT_EQ(Skf().SKF_EnumApplication(m_device, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, sizeof kPkiApplication + 1);

    std::string list(size, '\x7F');
    ULONG shortSize = size - 1;
    EXPECT_EQ(Skf().SKF_EnumApplication(m_device, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(list, std::string(size, '\x7F')) << "nothing is written into a short list";

    EXPECT_EQ(Names(), std::vector<std::string>{kPkiApplication});
    EXPECT_EQ(Skf().SKF_EnumApplication(m_device, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_EnumApplication(nullptr, nullptr, &size), SAR_INVALIDPARAMERR);
}

TEST_F(Applications, ACreatedApplicationIsOpenedAndDeletedUnderItsOwnId) {
    // Listing first leaves the PKI application's name in the table that the processes share; the creation must
    // still find the card's free places.
    ASSERT_EQ(Names(), std::vector<std::string>{kPkiApplication});
    HAPPLICATION created = nullptr;
    ASSERT_EQ(Create("SECOND", &created), SAR_OK);
    EXPECT_NE(created, nullptr);
    EXPECT_TRUE(Opens("SECOND"));
    EXPECT_TRUE(Opens(kPkiApplication)) << "the shared name is the new one's now; the card still lists this one";

    HAPPLICATION unchanged = nullptr;
    EXPECT_EQ(Create("SECOND", &unchanged), SAR_APPLICATION_EXISTS);
    EXPECT_EQ(unchanged, nullptr);

    // Deleting the new one, whose name the shared table holds, removes its directory and not the first one's.
    ASSERT_EQ(Open("SECOND"), SAR_OK);
    EXPECT_EQ(Skf().SKF_DeleteApplication(m_device, Text("SECOND")), SAR_OK);
    EXPECT_EQ(Open("SECOND"), SAR_APPLICATION_NOT_EXISTS);
    HAPPLICATION pki = nullptr;
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &pki), SAR_OK);
    ULONG tries = 99;
    EXPECT_EQ(Skf().SKF_VerifyPIN(pki, 1, Text(settings::kDefaultUserPin), &tries), SAR_OK)
        << "the first application keeps its PINs";
    EXPECT_EQ(Skf().SKF_CloseApplication(pki), SAR_OK);
    EXPECT_EQ(Skf().SKF_CloseApplication(created), SAR_OK);
    EXPECT_EQ(Names(), std::vector<std::string>{kPkiApplication});

    EXPECT_EQ(Skf().SKF_DeleteApplication(m_device, Text("SECOND")), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(Applications, TheCardHoldsThreeApplications) {
    HAPPLICATION second = nullptr;
    HAPPLICATION third = nullptr;
    HAPPLICATION fourth = nullptr;
    ASSERT_EQ(Create("SECOND", &second), SAR_OK);
    ASSERT_EQ(Create("THIRD", &third), SAR_OK);
    EXPECT_EQ(Create("FOURTH", &fourth), SAR_NO_ROOM);
    EXPECT_EQ(fourth, nullptr);

    // A deleted one frees its place for the next.
    ASSERT_EQ(Skf().SKF_DeleteApplication(m_device, Text("SECOND")), SAR_OK);
    EXPECT_EQ(Create("FOURTH", &fourth), SAR_OK);
    for (const char* name : {kPkiApplication, "THIRD", "FOURTH"})
        EXPECT_TRUE(Opens(name)) << name;
    EXPECT_EQ(Open("SECOND"), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(Applications, CreationRefusesBadArgumentsBeforeTheCard) {
    const std::string tooLong(33, 'A');
    struct Case {
        const char* what;
        std::string name;
        std::string userPin;
        ULONG retries;
        bool withHandle;
    };
    const Case cases[] = {
        {"a name of 33 characters", tooLong, settings::kDefaultUserPin, 5, true},
        {"an empty name", "", settings::kDefaultUserPin, 5, true},
        {"a user PIN of 5 characters", "NEW", "12345", 5, true},
        {"a user PIN of 17 characters", "NEW", std::string(17, '1'), 5, true},
        {"more tries than the card counts", "NEW", settings::kDefaultUserPin, 16, true},
        {"no handle to write", "NEW", settings::kDefaultUserPin, 5, false},
    };
    for (const Case& c : cases) {
        HAPPLICATION application = nullptr;
        EXPECT_EQ(Skf().SKF_CreateApplication(m_device, Text(c.name), Text(settings::kDefaultSoPin), 5, Text(c.userPin),
                                              c.retries, kAnyone, c.withHandle ? &application : nullptr),
                  SAR_INVALIDPARAMERR)
            << c.what;
    }
    EXPECT_EQ(Names(), std::vector<std::string>{kPkiApplication});
}

TEST_F(Applications, EveryOpeningIsAHandleOfItsOwn) {
    HAPPLICATION first = nullptr;
    HAPPLICATION second = nullptr;
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &first), SAR_OK);
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &second), SAR_OK);
    EXPECT_NE(first, second);

    EXPECT_EQ(Skf().SKF_CloseApplication(first), SAR_OK);
    EXPECT_EQ(Skf().SKF_CloseApplication(first), SAR_OBJERR);
    ULONG size = 0;
    EXPECT_EQ(Skf().SKF_EnumFiles(first, nullptr, &size), SAR_OBJERR);
    EXPECT_EQ(Skf().SKF_EnumFiles(second, nullptr, &size), SAR_OK) << "the other handle stays open";

    HAPPLICATION none = nullptr;
    EXPECT_EQ(Skf().SKF_OpenApplication(m_device, Text("UNKNOWN"), &none), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_CloseApplication(nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(Applications, ClosingAHandleOfADeletedApplicationClosesIt) {
    HAPPLICATION application = nullptr;
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &application), SAR_OK);
    ASSERT_EQ(Skf().SKF_DeleteApplication(m_device, Text(kPkiApplication)), SAR_OK);
    ULONG size = 0;
    EXPECT_EQ(Skf().SKF_EnumApplication(m_device, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u) << "a card without applications lists none";

    EXPECT_EQ(Skf().SKF_CloseApplication(application), SAR_OK);
    EXPECT_EQ(Skf().SKF_CloseApplication(application), SAR_OBJERR) << "the first close left the handle open";
}

} // namespace
} // namespace useal::test
