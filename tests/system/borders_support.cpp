/*
 * Supplies the border tests with repeatable random data, guarded buffers, the DLL's function
 * lists, a fresh token service, and views of the process's threads, handles and trace files.
 * Several helpers report trouble as a non-fatal test failure and still return a value, such as
 * zero or an empty list, so the caller runs on. The function lists are looked up once and kept,
 * while threads, handles and traces are read anew at each call.
 */
#include "borders_support.h"

#include "support/shipped_dll.h"

#include "simulator/control/control.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace useal::test {
namespace {

constexpr size_t kPage = 4096;

// A file that can't be opened reads as empty text, so a missing trace file adds nothing.
std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string Hex(ByteView bytes, bool upper, bool spaced) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    const char* digits = upper ? kUpper : kLower;
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The space goes before each byte but the first: 1A 2B has none at either end.
        if (spaced && i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

} // namespace

unsigned BorderRounds(unsigned rounds) {
    // A variable that is set but empty counts as unset.
    if (const char* value = std::getenv("USEAL_BORDER_ROUNDS"); value && *value)
        return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    return rounds;
}

std::mt19937 SeededRandom() {
    uint32_t seed = 0;
    if (const char* value = std::getenv("USEAL_BORDER_SEED"); value && *value)
        seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else
        seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("USEAL_BORDER_SEED=%u\n", seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return std::mt19937(seed);
}

// Each byte takes the low 8 bits of one draw and moves the caller's generator on, so a repeated
// seed gives the same bytes only if the draws come in the same order.
Bytes RandomBytes(std::mt19937& random, size_t size) {
    Bytes bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

GuardedPages::GuardedPages()
    : m_base(static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
    DWORD old = 0;
    // Protection works on whole pages, so both are committed writable and the second is then
    // closed.
    if (!m_base || !VirtualProtect(m_base + kPage, kPage, PAGE_NOACCESS, &old))
        ADD_FAILURE() << "no guard page: " << GetLastError();
}

GuardedPages::~GuardedPages() {
    if (m_base)
        VirtualFree(m_base, 0, MEM_RELEASE);
}

// A size of 16 gives offset 4080 and ends at 4096, where the guard begins; sizes above one page
// are held to 4096. Every call hands out the end of the same page, so a later call overwrites the
// buffer of an earlier one.
uint8_t* GuardedPages::Tail(size_t size, uint8_t fill) {
    uint8_t* tail = m_base + kPage - std::min(size, kPage);
    std::fill(tail, m_base + kPage, fill);
    return tail;
}

// CKA_TOKEN stores both halves on the token, so they outlast the session. The exponent bytes 1, 0,
// 1 are big-endian 65537, and a 1024-bit modulus makes signatures 128 bytes long. The public key's
// handle is dropped; callers get only the private one.
CK_RV GenerateSigningPair(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    return p11.C_GenerateKeyPair(session, &generate, publicTemplate, std::size(publicTemplate), privateTemplate,
                                 std::size(privateTemplate), &publicKey, privateKey);
}

// The lookup runs once and its result is kept even when it fails, so later calls don't try again
// but each adds a test failure. The zeroed list then stands in, with null function pointers.
const CK_FUNCTION_LIST& P11List() {
    static const CK_FUNCTION_LIST* const list = [] {
        CK_FUNCTION_LIST_PTR found = nullptr;
        const auto get = ShippedExport<CK_C_GetFunctionList>(LoadShippedDll(), "C_GetFunctionList");
        return get && get(&found) == CKR_OK ? found : nullptr;
    }();
    static const CK_FUNCTION_LIST none{};
    if (!list)
        ADD_FAILURE() << "the DLL hands out no function list";
    return list ? *list : none;
}

const AUX_FUNCTION_LIST& AuxList() {
    static const AUX_FUNCTION_LIST* const list = [] {
        AUX_FUNCTION_LIST* found = nullptr;
        const auto get = ShippedExport<CK_E_GetAuxFunctionList>(LoadShippedDll(), "E_GetAuxFunctionList");
        return get && get(&found) == CKR_OK ? found : nullptr;
    }();
    static const AUX_FUNCTION_LIST none{};
    if (!list)
        ADD_FAILURE() << "the DLL hands out no extension list";
    return list ? *list : none;
}

// The old service is stopped first, and the program runs last because it needs the new service's
// token.
void StartReadyToken() {
    simulator::StopCardService();
    simulator::StartCardService({.tokens = 1});
    RunReadyTokenProgram();
}

size_t ThreadCount() {
    // The snapshot holds the threads of the whole system, whatever process is passed, hence the
    // filter by owner below.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "no thread snapshot: " << GetLastError();
        return 0;
    }
    size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

std::string ThreadOrigins() {
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    constexpr ULONG kStartAddress = 9;
    std::string origins;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        // These stay as they are when the thread can't be opened or queried, for instance because
        // it has just ended; it is then listed with "?" as its module.
        void* start = nullptr;
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID)) {
            if (query)
                query(thread, kStartAddress, &start, sizeof start, nullptr);
            CloseHandle(thread);
        }
        // The start address is looked up to find the module that contains it. The module's
        // reference count is left alone, so nothing has to be freed.
        if (start &&
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<const char*>(start), &module))
            GetModuleFileNameA(module, name, sizeof name);
        origins += " " + std::to_string(entry.th32ThreadID) + ":" + name;
    }
    CloseHandle(snapshot);
    return origins;
}

DWORD HandleCount() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count))
        ADD_FAILURE() << "no handle count: " << GetLastError();
    if (count != 0)
        return count;
    // Where the platform answers 0 for every process, the system's handle table is counted instead.
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    // The fields must match the layout in which the system fills the table, since the entries are
    // read in place.
    struct Entry {
        ULONG process;
        BYTE type;
        BYTE flags;
        USHORT value;
        void* object;
        ULONG access;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    std::vector<uint8_t> table(1 << 20);
    ULONG needed = 0;
    // Any nonzero status grows the buffer to double or to the size asked for, whichever is larger,
    // because the table can grow between two calls. From 1 MiB, doubling alone reaches 64 MiB in
    // six steps; a failure at that size gives up.
    while (query && query(kSystemHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed) != 0) {
        if (table.size() >= (64u << 20)) {
            ADD_FAILURE() << "no handle table";
            return 0;
        }
        table.resize(std::max<size_t>(table.size() * 2, needed));
    }
    ULONG entries = 0;
    std::memcpy(&entries, table.data(), sizeof entries);
    // The entries hold pointers and so start at pointer alignment: after the 4-byte count, at
    // offset 8 in a 64-bit process.
    const auto* entry = reinterpret_cast<const Entry*>(table.data() + sizeof(void*));
    for (ULONG i = 0; i < entries; ++i)
        count += entry[i].process == GetCurrentProcessId();
    return count;
}

std::string AllTraceFiles() {
    std::string all = ReadWhole(settings::kWideTraceFile);
    const std::string folder = settings::kTraceFolder;
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((folder + "\\" + settings::kTraceStem + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return all;
    // The search returns bare file names, so the folder is put in front again.
    do
        all += ReadWhole(folder + "\\" + found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return all;
}

// For the bytes 1A 2B the forms are the two raw bytes, "1A2B", "1a2b", "1A 2B" and "1a 2b". The
// secret must not be empty, as empty text is found in any text and the check would fail.
void ExpectSecretAbsent(const std::string& text, ByteView secret, const std::string& what) {
    const std::string forms[] = {std::string(BytesText(secret)), Hex(secret, true, false), Hex(secret, false, false),
                                 Hex(secret, true, true), Hex(secret, false, true)};
    for (const std::string& form : forms)
        EXPECT_EQ(text.find(form), std::string::npos) << what << " shows as \"" << form << '"';
}

} // namespace useal::test
