/*
 * Looks up the DLL's exports, brings up a simulated card service and gives tests a device, an open
 * application or a container to start from. Calls go through Skf(), whose first use loads the DLL,
 * so StartReadyToken runs ahead of it. The fixtures stack: ContainerTest first runs the SetUp of
 * ApplicationTest, and closes its container before the application is closed. Helpers that return
 * a value report failures without stopping the test, so a caller checks a handle before building
 * on it.
 */
#include "skf_fixture.h"

#include "foundation/trace_file.h"
#include "simulator/control/control.h"
#include "support/hex.h"
#include "support/shipped_dll.h"

#include <build_settings.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace useal::test {
namespace {

SkfFunctions Load() {
    SkfFunctions functions;
    // Without the DLL the table stays empty, and an entry fails the test when it is called.
    const HMODULE dll = LoadShippedDll();
    if (!dll)
        return functions;
// Each name gives its text, for the failure message, and a pointer typed by the function's own
// declaration.
#define USEAL_SKF_LOOKUP(name) functions.name = {#name, ShippedExport<decltype(&::name)>(dll, #name)};
    USEAL_SKF_EXPORTS(USEAL_SKF_LOOKUP)
#undef USEAL_SKF_LOOKUP
    CK_FUNCTION_LIST* p11 = nullptr;
    if (const auto getList = ShippedExport<CK_C_GetFunctionList>(dll, "C_GetFunctionList");
        getList && getList(&p11) == CKR_OK)
        functions.p11 = p11;
    AUX_FUNCTION_LIST* aux = nullptr;
    if (const auto getAux = ShippedExport<CK_E_GetAuxFunctionList>(dll, "E_GetAuxFunctionList");
        getAux && getAux(&aux) == CKR_OK)
        functions.aux = aux;
    // Reported in the test that first calls Skf(), since the table is built once.
    if (!functions.p11 || !functions.aux)
        ADD_FAILURE() << "the DLL gives no PKCS#11 function list or no extension list";
    return functions;
}

} // namespace

const SkfFunctions& Skf() {
    static const SkfFunctions functions = Load();
    return functions;
}

void StartReadyToken(const std::string& card) {
    // A parameterised test starts one service per case in the same process: the earlier case's goes first.
    simulator::StopCardService();
    simulator::StartCardService({.tokens = 1, .card = card});
    RunReadyTokenProgram();
}

std::vector<std::string> SplitNameList(const std::string& list) {
    std::vector<std::string> names;
    EXPECT_TRUE(list.size() >= 1 && list.back() == '\0') << "the list does not end in a zero";
    if (list.size() >= 2) {
        EXPECT_EQ(list[list.size() - 2], '\0') << "the last name is not closed";
    }
    // An empty name marks the end. For "A", zero, "BC", zero, zero the search finds zeros at 1 and
    // 4, and the zero at 5 stops the loop with two names.
    size_t at = 0;
    while (at < list.size() && list[at] != '\0') {
        const size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

std::vector<std::string> DeviceNames() {
    ULONG size = 0;
    EXPECT_EQ(Skf().SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    // The filler is not zero, so bytes that the DLL leaves unwritten cannot pass for the list's
    // closing zeros.
    std::string list(size, '\x7F');
    EXPECT_EQ(Skf().SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    list.resize(size);
    return SplitNameList(list);
}

DEVHANDLE ConnectFirstDevice() {
    const std::vector<std::string> names = DeviceNames();
    if (names.empty()) {
        ADD_FAILURE() << "no device is present";
        return nullptr;
    }
    DEVHANDLE device = nullptr;
    EXPECT_EQ(Skf().SKF_ConnectDev(Text(names.front()), &device), SAR_OK);
    return device;
}

void ApplicationTest::SetUp() {
    StartReadyToken(m_card);
    m_device = ConnectFirstDevice();
    ASSERT_NE(m_device, nullptr);
    ASSERT_EQ(Skf().SKF_OpenApplication(m_device, Text(kPkiApplication), &m_application), SAR_OK);
}

void ApplicationTest::TearDown() {
    Skf().SKF_CloseApplication(m_application);
}

void ContainerTest::SetUp() {
    // A failed ASSERT leaves only the base SetUp, so the result is checked before m_application is
    // used.
    ApplicationTest::SetUp();
    if (HasFatalFailure())
        return;
    ULONG tries = 0;
    ASSERT_EQ(Skf().SKF_VerifyPIN(m_application, USER_TYPE, Text(settings::kDefaultUserPin), &tries), SAR_OK);
    ASSERT_EQ(Skf().SKF_CreateContainer(m_application, Text(kContainerName), &m_container), SAR_OK);
    ASSERT_NE(m_container, nullptr);
}

void ContainerTest::TearDown() {
    // TearDown also runs after a failed SetUp, when there may be no container yet.
    if (m_container)
        Skf().SKF_CloseContainer(m_container);
    ApplicationTest::TearDown();
}

CK_SLOT_ID TokenSlot() {
    const CK_FUNCTION_LIST& p11 = *Skf().p11;
    const CK_RV initialised = p11.C_Initialize(nullptr);
    EXPECT_TRUE(initialised == CKR_OK || initialised == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SLOT_ID slot = 0;
    // Room for one slot: a second present token makes C_GetSlotList fail, and with it the test.
    CK_ULONG count = 1;
    EXPECT_EQ(p11.C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    return slot;
}

Bytes EncryptOnToken(HANDLE key, ByteView data, const BLOCKCIPHERPARAM& parameter) {
    EXPECT_EQ(Skf().SKF_EncryptInit(key, parameter), SAR_OK);
    Bytes in = ToBytes(data), out(data.size() + 32);
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(Skf().SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length), SAR_OK);
    // The reported length is capped at the buffer, so a wrong one cannot add zero bytes that the
    // call did not write.
    out.resize(std::min<size_t>(length, out.size()));
    return out;
}

Bytes DecryptOnToken(HANDLE key, ByteView data, const BLOCKCIPHERPARAM& parameter) {
    EXPECT_EQ(Skf().SKF_DecryptInit(key, parameter), SAR_OK);
    Bytes in = ToBytes(data), out(data.size() + 32);
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(Skf().SKF_Decrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &length), SAR_OK);
    out.resize(std::min<size_t>(length, out.size()));
    return out;
}

void ExpectKeyNotTraced(const TraceTail& trace, ByteView key) {
    // Eight bytes give 16 hex digits, or 23 characters in the spaced form.
    const std::string hex = ToHex(key.first(std::min<size_t>(key.size(), 8)));
    std::string lower = hex;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string spaced;
    for (size_t i = 0; i < hex.size(); i += 2)
        spaced += hex.substr(i, 2) + " ";
    // The last space is cut off, so a dump that ends right after the eighth byte still matches.
    for (const std::string& form : {hex, lower, spaced.substr(0, spaced.size() - 1)})
        EXPECT_FALSE(trace.Contains(form)) << form;
}

} // namespace useal::test
