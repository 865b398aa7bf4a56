// The files of an SKF application on the simulated token: creating, listing, describing, reading, writing and
// deleting them, and the rights that guard reading and writing.
#include "skf_fixture.h"

#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstring>
#include <string>
#include <vector>

namespace useal::test {
namespace {

constexpr ULONG kAdmin = 0x01;  // SECURE_ADM_ACCOUNT
constexpr ULONG kUser = 0x10;   // SECURE_USER_ACCOUNT
constexpr ULONG kAnyone = 0xFF; // SECURE_EVERYONE_ACCOUNT

using Data = std::vector<uint8_t>;

class Files : public ApplicationTest {
protected:
    ULONG Create(const std::string& name, ULONG size, ULONG read = kAnyone, ULONG write = kAnyone) {
        return Skf().SKF_CreateFile(m_application, Text(name), size, read, write);
    }

    std::vector<std::string> Names() {
        ULONG size = 0;
        EXPECT_EQ(Skf().SKF_EnumFiles(m_application, nullptr, &size), SAR_OK);
        std::string list(size, '\x7F');
        EXPECT_EQ(Skf().SKF_EnumFiles(m_application, list.data(), &size), SAR_OK);
        list.resize(size);
        return SplitNameList(list);
    }

    ULONG Write(const std::string& name, ULONG offset, Data data) {
        return Skf().SKF_WriteFile(m_application, Text(name), offset, data.data(), static_cast<ULONG>(data.size()));
    }

    // What the file gives from `offset` for `size` bytes; empty when the read fails.
    Data Read(const std::string& name, ULONG offset, ULONG size, ULONG* result = nullptr) {
        ULONG length = 0;
        ULONG read = Skf().SKF_ReadFile(m_application, Text(name), offset, size, nullptr, &length);
        Data data(length, 0xEE);
        if (read == SAR_OK)
            read = Skf().SKF_ReadFile(m_application, Text(name), offset, size, data.data(), &length);
        if (result)
            *result = read;
        else
            EXPECT_EQ(read, SAR_OK);
        if (read != SAR_OK)
            return {};
        data.resize(length);
        return data;
    }

    ULONG Login(ULONG type, const char* pin) {
        ULONG tries = 0;
        return Skf().SKF_VerifyPIN(m_application, type, Text(pin), &tries);
    }
};

TEST_F(Files, AFileIsListedDescribedAndDeleted) {
    ULONG size = 0;
    ASSERT_EQ(Skf().SKF_EnumFiles(m_application, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
    char empty[4] = {'\x7F', '\x7F', '\x7F', '\x7F'};
    size = sizeof empty;
    ASSERT_EQ(Skf().SKF_EnumFiles(m_application, empty, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(empty[0], '\0');

    const std::string longest(32, 'F');
    ASSERT_EQ(Create(longest, 100, kUser, kAnyone), SAR_OK);
    ASSERT_EQ(Create("short", 20), SAR_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{longest, "short"}));
    EXPECT_EQ(Create("short", 30), SAR_FILE_ALREADY_EXIST);

    FILEATTRIBUTE info{};
    ASSERT_EQ(Skf().SKF_GetFileInfo(m_application, Text(longest), &info), SAR_OK);
    EXPECT_EQ(std::string(info.FileName, sizeof info.FileName), longest);
    EXPECT_EQ(info.FileSize, 100u);
    EXPECT_EQ(info.ReadRights, kUser);
    EXPECT_EQ(info.WriteRights, kAnyone);

    ASSERT_EQ(Skf().SKF_DeleteFile(m_application, Text(longest)), SAR_OK);
    EXPECT_EQ(Names(), std::vector<std::string>{"short"});
    EXPECT_EQ(Skf().SKF_DeleteFile(m_application, Text(longest)), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(Skf().SKF_GetFileInfo(m_application, Text(longest), &info), SAR_FILE_NOT_EXIST);

    // A list one byte short of the names and their closing zero is refused.
    size = static_cast<ULONG>(std::strlen("short") + 1);
    std::string list(size, '\x7F');
    EXPECT_EQ(Skf().SKF_EnumFiles(m_application, list.data(), &size), SAR_BUFFER_TOO_SMALL);
}

TEST_F(Files, BadNamesAndArgumentsAreRefused) {
    const std::string tooLong(33, 'F');
    EXPECT_EQ(Create("file", 0), SAR_NAMELENERR);
    EXPECT_EQ(Create(tooLong, 10), SAR_NAMELENERR);
    EXPECT_EQ(Create("", 10), SAR_NAMELENERR);
    EXPECT_EQ(Skf().SKF_CreateFile(m_application, nullptr, 10, kAnyone, kAnyone), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_DeleteFile(m_application, Text(tooLong)), SAR_NAMELENERR);
    ULONG length = 0;
    EXPECT_EQ(Skf().SKF_ReadFile(m_application, Text("file"), 0, 1, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ReadFile(m_application, Text(tooLong), 0, 1, nullptr, &length), SAR_NAMELENERR);
    EXPECT_EQ(Skf().SKF_WriteFile(m_application, Text("file"), 0, nullptr, 1), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_GetFileInfo(m_application, Text("file"), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_EnumFiles(m_application, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_EnumFiles(nullptr, nullptr, &length), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ReadFile(m_application, Text("none"), 0, 1, nullptr, &length), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(Write("none", 0, {1}), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(Files, ANameIsFoundBehindAFreedRecord) {
    ASSERT_EQ(Create("first", 10), SAR_OK);
    ASSERT_EQ(Create("second", 10), SAR_OK);
    ASSERT_EQ(Skf().SKF_DeleteFile(m_application, Text("first")), SAR_OK);
    EXPECT_EQ(Create("second", 10), SAR_FILE_ALREADY_EXIST);
    EXPECT_EQ(Names(), std::vector<std::string>{"second"});
}

TEST_F(Files, TheDirectoryHoldsThirtyTwoFiles) {
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(Create("file" + std::to_string(i), 1), SAR_OK) << i;
    EXPECT_EQ(Create("one more", 1), SAR_FILEERR);
    EXPECT_EQ(Names().size(), 32u);
}

TEST_F(Files, AWriteAtTheStartReplacesTheFileAndElsewhereOnlyItsBytes) {
    ASSERT_EQ(Create("data", 100), SAR_OK);
    ASSERT_EQ(Write("data", 0, Data(100, 0xAA)), SAR_OK);
    ASSERT_EQ(Write("data", 0, Data(10, 0x11)), SAR_OK);
    Data expected(100, 0);
    std::fill_n(expected.begin(), 10, 0x11);
    EXPECT_EQ(Read("data", 0, 100), expected) << "the rest of the file is cleared";

    ASSERT_EQ(Write("data", 50, Data(5, 0x22)), SAR_OK);
    std::fill_n(expected.begin() + 50, 5, 0x22);
    EXPECT_EQ(Read("data", 0, 100), expected) << "nothing but the data changes";

    // Beyond the end nothing is written, nor cleared.
    EXPECT_EQ(Write("data", 0, Data(101, 0x33)), SAR_NO_ROOM);
    EXPECT_EQ(Write("data", 95, Data(10, 0x33)), SAR_NO_ROOM);
    EXPECT_EQ(Write("data", 0xFFFFFFFF, Data(2, 0x33)), SAR_NO_ROOM);
    EXPECT_EQ(Read("data", 0, 100), expected);
}

TEST_F(Files, AReadStopsAtTheFilesEnd) {
    ASSERT_EQ(Create("data", 100), SAR_OK);
    Data content(100);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(Write("data", 0, content), SAR_OK);

    EXPECT_EQ(Read("data", 0, 200), content);
    EXPECT_EQ(Read("data", 90, 20), Data(content.begin() + 90, content.end()));
    EXPECT_EQ(Read("data", 100, 20), Data{});
    EXPECT_EQ(Read("data", 0xFFFFFFF0, 0x20), Data{});

    // The caller's length tells the room of its buffer.
    Data small(4, 0xEE);
    ULONG length = static_cast<ULONG>(small.size());
    EXPECT_EQ(Skf().SKF_ReadFile(m_application, Text("data"), 0, 10, small.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(small, Data(4, 0xEE));
}

TEST_F(Files, TheUsersFileNeedsTheUsersLoginForAsLongAsItLasts) {
    ASSERT_EQ(Create("private", 16, kUser, kUser), SAR_OK);
    ULONG result = SAR_OK;
    EXPECT_EQ(Write("private", 0, Data(4, 0x44)), SAR_USER_NOT_LOGGED_IN);
    Read("private", 0, 16, &result);
    EXPECT_EQ(result, SAR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(Login(1, settings::kDefaultUserPin), SAR_OK);
    ASSERT_EQ(Write("private", 0, Data(4, 0x44)), SAR_OK);
    Data expected(16, 0);
    std::fill_n(expected.begin(), 4, 0x44);
    EXPECT_EQ(Read("private", 0, 16), expected);

    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    Read("private", 0, 16, &result);
    EXPECT_EQ(result, SAR_USER_NOT_LOGGED_IN) << "the logout ends the read right too";

    ASSERT_EQ(Login(0, settings::kDefaultSoPin), SAR_OK);
    EXPECT_EQ(Write("private", 0, Data(4, 0x55)), SAR_USER_NOT_LOGGED_IN) << "the administrator is not the user";

    ASSERT_EQ(Create("admin", 16, kAnyone, kAdmin), SAR_OK);
    EXPECT_EQ(Write("admin", 0, Data(4, 0x66)), SAR_OK);
}

TEST_F(Files, ListingAndOpeningTheApplicationsKeepTheLogin) {
    ASSERT_EQ(Create("private", 16, kUser, kUser), SAR_OK);
    ASSERT_EQ(Login(1, settings::kDefaultUserPin), SAR_OK);
    ULONG size = 0;
    ASSERT_EQ(Skf().SKF_EnumApplication(m_device, nullptr, &size), SAR_OK);
    HAPPLICATION other = nullptr;
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &other), SAR_OK);
    EXPECT_EQ(Write("private", 0, Data(4, 0x44)), SAR_OK) << "the card still knows the user";
    Skf().SKF_CloseApplication(other);
}

// The card keeps one security state for all its connections, and leaving the application ends it: another program
// that selects the card's MF takes the login away under a slot that still holds it. The write then says that the
// login is missing, not that the file is at fault, and a new login lets it through.
TEST_F(Files, AWriteThatTheCardRefusesForALoginItForgotAsksForTheLogin) {
    ASSERT_EQ(Create("private", 16, kUser, kUser), SAR_OK);
    ASSERT_EQ(Login(1, settings::kDefaultUserPin), SAR_OK);
    ASSERT_EQ(Write("private", 0, Data(4, 0x44)), SAR_OK);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectW(context, simulator::ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    const BYTE selectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    BYTE answer[258];
    DWORD length = sizeof answer;
    EXPECT_EQ(SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, selectMf,
                            sizeof selectMf, nullptr, answer, &length),
              SCARD_S_SUCCESS);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);

    EXPECT_EQ(Write("private", 0, Data(4, 0x55)), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(1, settings::kDefaultUserPin), SAR_OK);
    ASSERT_EQ(Write("private", 0, Data(4, 0x66)), SAR_OK);
    Data expected(16, 0);
    std::fill_n(expected.begin(), 4, 0x66);
    EXPECT_EQ(Read("private", 0, 16), expected);
}

} // namespace
} // namespace useal::test
