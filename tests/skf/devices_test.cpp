// The GM/T 0016 devices through the shipped DLL: listing and connecting, state, information and label, the event
// wait and its cancel, and handles that the module never gave out.
#include "simulator/control/control.h"
#include "skf_fixture.h"

#include <build_settings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace useal::test {
namespace {

// Converts to the ANSI code page, with room for two bytes per UTF-16 unit and one spare: 10 units
// get 21 bytes. The source length is passed explicitly, so no terminating zero is counted, and 10
// ASCII characters come back as a string of 10. A failed conversion or an empty text gives an
// empty string.
std::string Narrow(const std::wstring& text) {
    std::string narrow(text.size() * 2 + 1, '\0');
    const int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), narrow.data(),
                                           static_cast<int>(narrow.size()), nullptr, nullptr);
    narrow.resize(length > 0 ? length : 0);
    return narrow;
}

// The reader's name is also the device's name in the SKF calls, so the tests compare listings and
// events with it.
std::string ReaderName() {
    return Narrow(simulator::Tokens().at(0).reader);
}

// The extended event queue fills from the first wait on: an empty wait that does not block starts it.
void StartCollectingEvents() {
    uint32_t slot = 0, event = 0, param = 0;
    // The loop also discards events left from earlier steps, so that the next wait sees only what
    // the test causes afterwards. It ends at the first answer other than CKR_OK, which an empty
    // queue gives.
    while (Skf().aux->E_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &event, &param, nullptr) == CKR_OK) {
    }
}

// Waits for the next event of that kind on the device, passing over the others.
void WaitForDeviceEvent(const std::string& device, ULONG kind) {
    // There is no time limit, so the caller must already have caused the event. A failed wait
    // leaves this function through ASSERT_EQ but does not stop the calling test.
    for (;;) {
        char name[256] = {};
        // The length is both input and output, so it is set anew in each round; otherwise the
        // previous name's length would be taken as the size of the buffer.
        ULONG length = sizeof name;
        ULONG event = 0;
        ASSERT_EQ(Skf().SKF_WaitForDevEvent(name, &length, &event), SAR_OK);
        if (event == kind && name == device) {
            EXPECT_EQ(length, device.size() + 1) << "the length counts the terminating zero";
            return;
        }
    }
}

// A field that is filled to its last byte has no terminating zero, so the search for one stops at
// the field's size.
std::string FieldText(const CHAR* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

TEST(SkfDevices, EnumDevListsThePresentTokenAndFollowsItsRemoval) {
    StartReadyToken();
    const std::string reader = ReaderName();
    ULONG size = 0;
    ASSERT_EQ(Skf().SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // Two more than the name: its own terminating zero and the zero that closes the list. A name
    // of 10 characters needs 12 bytes.
    EXPECT_EQ(size, reader.size() + 2);

    // The filler is not zero, so that even a stray terminator written into the short buffer would
    // be noticed.
    std::string list(size, '\x7F');
    ULONG shortSize = size - 1;
    EXPECT_EQ(Skf().SKF_EnumDev(TRUE, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortSize, size) << "a short buffer is told the size";
    EXPECT_EQ(list, std::string(size, '\x7F')) << "and nothing is written into it";
    ASSERT_EQ(Skf().SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    EXPECT_EQ(list, reader + '\0' + '\0');
    EXPECT_EQ(Skf().SKF_EnumDev(FALSE, nullptr, nullptr), SAR_INVALIDPARAMERR);

    StartCollectingEvents();
    simulator::Pull(0);
    // Waiting for the event makes sure that the module has noticed the removal before the list and
    // the state are read.
    WaitForDeviceEvent(reader, DEV_EVENT_REMOVED);
    char empty[4] = {'x', 'x', 'x', 'x'};
    size = sizeof empty;
    ASSERT_EQ(Skf().SKF_EnumDev(FALSE, empty, &size), SAR_OK) << "absent devices are never listed";
    // An empty list is the closing zero alone, hence one byte.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(empty[0], '\0');
    // Starts as the opposite of the expected answer, so a call that left it unwritten would fail
    // the check below.
    ULONG state = DEV_PRESENT_STATE;
    EXPECT_EQ(Skf().SKF_GetDevState(Text(reader), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);

    simulator::Plug(0);
    WaitForDeviceEvent(reader, DEV_EVENT_INSERTED);
    EXPECT_EQ(DeviceNames(), std::vector<std::string>{reader});
}

TEST(SkfDevices, ConnectDevGivesTheSlotsHandleOnce) {
    StartReadyToken();
    const std::string reader = ReaderName();
    DEVHANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Skf().SKF_ConnectDev(Text(reader), &first), SAR_OK);
    ASSERT_EQ(Skf().SKF_ConnectDev(Text(reader), &second), SAR_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "a device has one handle";
    EXPECT_EQ(Skf().SKF_DisConnectDev(first), SAR_OK);
    EXPECT_EQ(Skf().SKF_DisConnectDev(nullptr), SAR_INVALIDPARAMERR);

    // A non-null start value, so that the null found after the failed connection must have been
    // written by the module.
    DEVHANDLE device = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(Skf().SKF_ConnectDev(nullptr, &device), SAR_NAMELENERR) << "a null name is a name error";
    EXPECT_EQ(Skf().SKF_ConnectDev(Text(reader), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ConnectDev(Text(reader + "X"), &device), SAR_DEVICE_REMOVED);
    EXPECT_EQ(device, nullptr) << "a failed connection leaves no handle";
    // One character short of the full name. SKF_GetDevState accepts such a beginning of a name,
    // but connecting does not.
    EXPECT_EQ(Skf().SKF_ConnectDev(Text(reader.substr(0, reader.size() - 1)), &device), SAR_DEVICE_REMOVED)
        << "a device is named by its whole name";
}

TEST(SkfDevices, ConnectDevOpensANewDeviceSessionOnceTheOldOneWasClosed) {
    // The device session counts as a session of the slot, which is what a token initialisation refuses.
    StartReadyToken();
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    const CK_SLOT_ID slot = TokenSlot();
    CK_UTF8CHAR label[32];
    // A PKCS#11 label is 32 characters padded with blanks and has no terminating zero.
    std::memset(label, ' ', sizeof label);
    Text soPin(settings::kDefaultSoPin);
    // Serves as a probe for open sessions: CKR_SESSION_EXISTS means that the slot still has one,
    // and the refused call leaves the token as it was.
    const auto initToken = [&] {
        return p11.C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(static_cast<LPSTR>(soPin)),
                               static_cast<CK_ULONG>(soPin.value.size()), label);
    };

    ASSERT_NE(ConnectFirstDevice(), nullptr);
    EXPECT_EQ(initToken(), CKR_SESSION_EXISTS);
    // Closes the device session through PKCS#11, past the SKF functions. The next connection must
    // notice this; if it trusted its old session, the second probe would find none and would no
    // longer answer CKR_SESSION_EXISTS.
    ASSERT_EQ(p11.C_CloseAllSessions(slot), CKR_OK);
    ASSERT_NE(ConnectFirstDevice(), nullptr);
    EXPECT_EQ(initToken(), CKR_SESSION_EXISTS) << "connecting again opened a device session";
    p11.C_Finalize(nullptr);
}

TEST(SkfDevices, GetDevStateAnswersByNameWithoutTouchingTheToken) {
    StartReadyToken();
    const std::string reader = ReaderName();
    struct Case {
        std::string name;
        ULONG state;
    };
    const Case cases[] = {
        {reader, DEV_PRESENT_STATE},
        {reader.substr(0, reader.size() / 2), DEV_PRESENT_STATE}, // a reader whose name begins so
        {"No such reader", DEV_ABSENT_STATE},
        {"", DEV_ABSENT_STATE},
    };
    for (const Case& c : cases) {
        // Neither of the expected states, so an answer that was never written cannot pass for one.
        ULONG state = 0xFF;
        EXPECT_EQ(Skf().SKF_GetDevState(Text(c.name), &state), SAR_OK) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
    ULONG state = 0;
    EXPECT_EQ(Skf().SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_GetDevState(Text(reader), nullptr), SAR_INVALIDPARAMERR);
}

// The fields that the card answers are checked against the card's own answers in its command log. The packed
// structure's integers are read by value (+), as a reference to them would be misaligned.
TEST(SkfDevices, GetDevInfoReportsTheToken) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    // With the log emptied first, the exchanges searched below belong to this one SKF_GetDevInfo
    // call and not to the connection.
    simulator::ClearCommandLog(0);
    DEVINFO info;
    // Filled with a nonzero byte so that a field the module does not set shows up, above all
    // Reserved, which must come back as zeros.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK);

    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_EQ(FieldText(info.Manufacturer, sizeof info.Manufacturer), "Halvorn Technologies Co., Ltd.");
    EXPECT_EQ(FieldText(info.Issuer, sizeof info.Issuer), "Halvorn Technologies Co., Ltd.");
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(+info.AlgSymCap, 0x701u);
    EXPECT_EQ(+info.AlgAsymCap, 0x30000u);
    EXPECT_EQ(+info.AlgHashCap, 7u);
    EXPECT_EQ(+info.DevAuthAlgId, SGD_SMS4_ECB) << "the simulated card authenticates with SMS4 (0x84)";
    EXPECT_EQ(+info.MaxECCBufferSize, 0u);
    EXPECT_EQ(+info.MaxBufferSize, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Reserved), sizeof info.Reserved),
              std::string(sizeof info.Reserved, '\0'));

    const auto serial = simulator::Tokens().at(0).serialNumber;
    // The first eight bytes become 16 digits, and the 17th place holds the terminator. Each
    // snprintf writes two digits and a zero that the next one overwrites: 0x0A becomes "0A".
    char hex[17] = {};
    for (size_t i = 0; i < 8 && i < serial.size(); ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", serial[i]);
    // The whole field is compared, so the bytes after the 16 digits must be zero as well.
    EXPECT_EQ(std::string(info.SerialNumber, sizeof info.SerialNumber), std::string(hex) + std::string(16, '\0'));

    // GET DATA 00 CA 01 P2 answers the label (81), the space record (82) and the authentication algorithm (85).
    const auto answerOf = [](uint8_t ins, uint8_t p1, uint8_t p2) {
        for (const simulator::Exchange& exchange : simulator::CommandLog(0))
            if (exchange.command.size() >= 4 && exchange.command[1] == ins && exchange.command[2] == p1 &&
                exchange.command[3] == p2)
                return exchange.answer;
        return decltype(simulator::Exchange::answer){};
    };
    const auto space = answerOf(0xCA, 0x01, 0x82);
    ASSERT_GE(space.size(), 5u);
    // The card counts in units of 1024 bytes, total in byte 3 and free in byte 4: a byte of 64
    // means 65536. The factor is unsigned to match the field.
    EXPECT_EQ(+info.TotalSpace, space[3] * 1024u);
    EXPECT_EQ(+info.FreeSpace, space[4] * 1024u);
    const auto label = answerOf(0xCA, 0x01, 0x81);
    ASSERT_GE(label.size(), 32u);
    EXPECT_EQ(FieldText(info.Label, sizeof info.Label), FieldText(reinterpret_cast<const char*>(label.data()), 32));
    const auto algorithm = answerOf(0xCA, 0x01, 0x85);
    ASSERT_GE(algorithm.size(), 1u);
    EXPECT_EQ(algorithm[0], 0x84);
    // 80 FC 03 00, the operating system's record, holds the version's two digits in its byte 12.
    const auto system = answerOf(0xFC, 0x03, 0x00);
    ASSERT_GE(system.size(), 13u);
    // One digit in each half of the byte: 0x25 reads as version 2.5.
    EXPECT_EQ(info.FirmwareVersion.major, system[12] >> 4);
    EXPECT_EQ(info.FirmwareVersion.minor, system[12] & 0x0F);

    EXPECT_EQ(Skf().SKF_GetDevInfo(device, nullptr), SAR_INVALIDPARAMERR);
    // A null device is reported as removed here, whereas SKF_SetLabel and SKF_LockDev call it an
    // invalid parameter.
    EXPECT_EQ(Skf().SKF_GetDevInfo(nullptr, &info), SAR_DEVICE_REMOVED);
}

TEST(SkfDevices, SetLabelTakesOneToThirtyTwoCharacters) {
    StartReadyToken();
    const DEVHANDLE device = ConnectFirstDevice();
    ASSERT_NE(device, nullptr);
    const std::string longest(32, 'L');
    ASSERT_EQ(Skf().SKF_SetLabel(device, Text(longest)), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK);
    // At 32 characters the label fills the field and leaves no terminating zero, so the text is
    // taken by the field's size.
    EXPECT_EQ(std::string(info.Label, sizeof info.Label), longest);

    // Eight characters after 32: if the rest of the field were not cleared, the text would read
    // back as "Desk key" followed by the old L's.
    ASSERT_EQ(Skf().SKF_SetLabel(device, Text("Desk key")), SAR_OK);
    ASSERT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK);
    EXPECT_EQ(FieldText(info.Label, sizeof info.Label), "Desk key") << "a shorter label replaces the whole field";

    EXPECT_EQ(Skf().SKF_SetLabel(device, Text(std::string(33, 'L'))), SAR_NAMELENERR);
    EXPECT_EQ(Skf().SKF_SetLabel(device, Text("")), SAR_NAMELENERR);
    EXPECT_EQ(Skf().SKF_SetLabel(device, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_SetLabel(nullptr, Text("x")), SAR_INVALIDPARAMERR);
    ASSERT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_OK);
    EXPECT_EQ(FieldText(info.Label, sizeof info.Label), "Desk key") << "refused labels change nothing";
}

// A handle that is not the address of a slot is refused before it is followed: the address of the caller's own
// memory, a small number, and memory that is not mapped.
TEST(SkfDevices, HandlesTheModuleNeverGaveOutAreRefused) {
    StartReadyToken();
    ASSERT_NE(ConnectFirstDevice(), nullptr);
    // This memory is readable and writable, so following the forged pointer would not crash. Only
    // the error code and the untouched zeros show that the module left it alone.
    char callerMemory[512] = {};
    const DEVHANDLE forged[] = {callerMemory, reinterpret_cast<DEVHANDLE>(0x1234),
                                reinterpret_cast<DEVHANDLE>(0x7FF0DEAD0000)};
    for (const DEVHANDLE device : forged) {
        DEVINFO info{};
        EXPECT_EQ(Skf().SKF_GetDevInfo(device, &info), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(Skf().SKF_SetLabel(device, Text("forged")), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(Skf().SKF_LockDev(device, 0), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(Skf().SKF_UnlockDev(device), SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(std::string(callerMemory, sizeof callerMemory), std::string(sizeof callerMemory, '\0'))
        << "the module wrote nothing through the forged handle";
}

TEST(SkfDevices, CancelWaitForDevEventNeedsAnInitialisedLibrary) {
    StartReadyToken();
    // The library is not initialised yet at this point, so the cancel has nothing to act on.
    // C_Initialize must therefore come after this check.
    ASSERT_EQ(Skf().SKF_CancelWaitForDevEvent(), SAR_NOTINITIALIZEERR);
    ASSERT_EQ(Skf().p11->C_Initialize(nullptr), CKR_OK);
    // Empties the queue so that the waiter really blocks; an event still queued would let it
    // return with SAR_OK.
    StartCollectingEvents();

    ULONG result = SAR_OK;
    std::thread waiter([&] {
        char name[256];
        ULONG length = sizeof name, event = 0;
        result = Skf().SKF_WaitForDevEvent(name, &length, &event);
    });
    // It does not matter whether the waiter has entered its wait by now: a wait that begins after
    // the cancel ends with the same error.
    ASSERT_EQ(Skf().SKF_CancelWaitForDevEvent(), SAR_OK);
    waiter.join();
    EXPECT_EQ(result, SAR_NOTINITIALIZEERR) << "the cancel woke the blocked wait";
    // Two rounds show that the cancel persists and is not used up by the first wait that meets it.
    for (int again = 0; again < 2; ++again) {
        char name[256];
        ULONG length = sizeof name, event = 0;
        EXPECT_EQ(Skf().SKF_WaitForDevEvent(name, &length, &event), SAR_NOTINITIALIZEERR)
            << "later waits return at once";
    }
    Skf().p11->C_Finalize(nullptr);
}

TEST(SkfDevices, WaitForDevEventTellsAShortNameBufferItsLength) {
    StartReadyToken();
    const std::string reader = ReaderName();
    ASSERT_NE(ConnectFirstDevice(), nullptr);
    StartCollectingEvents();
    simulator::Pull(0);
    // Too short for the reader's name. The x's show afterwards that not even a part of the name
    // was copied.
    char name[4] = {'x', 'x', 'x', 'x'};
    ULONG length = sizeof name, event = 0;
    ASSERT_EQ(Skf().SKF_WaitForDevEvent(name, &length, &event), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, reader.size() + 1);
    // The kind of event is delivered even though the name did not fit.
    EXPECT_EQ(event, DEV_EVENT_REMOVED);
    EXPECT_EQ(std::string(name, sizeof name), "xxxx");
    EXPECT_EQ(Skf().SKF_WaitForDevEvent(nullptr, &length, &event), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_WaitForDevEvent(name, nullptr, &event), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_WaitForDevEvent(name, &length, nullptr), SAR_INVALIDPARAMERR);
}

TEST(SkfDevices, TransmitIsNotOffered) {
    BYTE command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE answer[16];
    ULONG length = sizeof answer;
    // The device is null, yet the answer is "not supported" and not a parameter error. No token is
    // needed for this, so none is started.
    EXPECT_EQ(Skf().SKF_Transmit(nullptr, command, sizeof command, answer, &length), SAR_NOTSUPPORTYETERR);
}

} // namespace
} // namespace useal::test
