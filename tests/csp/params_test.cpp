// The provider's parameters as applications read them: the two algorithm tables walked row by row, the names and
// fixed numbers, the context's container and the containers of every token.
#include "csp_fixture.h"
#include "simulator/control/control.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace useal::test {
namespace {

Provider VerifyContext() {
    Provider provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_TRUE(provider) << std::hex << GetLastError();
    return provider;
}

// A row's name: the text up to its zero within the field, and the length that the row announces for it.
struct RowName {
    std::string text;
    DWORD announced;
};

RowName NameIn(const BYTE* row, size_t lengthOffset, size_t nameOffset, size_t field) {
    DWORD announced = 0;
    std::memcpy(&announced, row + lengthOffset, sizeof announced);
    const char* name = reinterpret_cast<const char*>(row + nameOffset);
    return {std::string(name, strnlen(name, field)), announced};
}

struct TableCase {
    DWORD param;
    DWORD rowSize;
    std::vector<std::string> names;
};

TEST(ProviderParams, TheAlgorithmTablesWalkToTheirEndsAndStartAgain) {
    StartReadyTokens();
    const Provider provider = VerifyContext();
    const TableCase tables[] = {
        {PP_ENUMALGS,
         32,
         {"RSA_SIGN", "RSA_KEYX", "RC2", "RC4", "DES", "3DES", "AES-128", "AES-192", "AES-256", "SSF33", "SCB2",
          "SHA-1", "MD2", "MD5", "SSL3 SHAMD5", "HMAC"}},
        {PP_ENUMALGS_EX,
         88,
         {"RSA_SIGN", "RSA_KEYX", "RC2", "RC4", "DES", "3DES", "AES-128", "AES-192", "AES-256", "SSF33", "SCB2",
          "SHA-1", "SHA-256", "SHA-384", "SHA-512", "MD2", "MD5", "SSL3 SHAMD5", "HMAC"}},
    };
    for (const TableCase& table : tables) {
        SCOPED_TRACE(table.param);
        std::array<BYTE, 88> row{};
        // A size query and a short buffer give the row's size and leave the cursor on the first row.
        DWORD length = 0;
        EXPECT_TRUE(CryptGetProvParam(provider, table.param, nullptr, &length, CRYPT_FIRST));
        EXPECT_EQ(length, table.rowSize);
        length = table.rowSize - 1;
        EXPECT_CSP_ERROR(CryptGetProvParam(provider, table.param, row.data(), &length, 0), ERROR_MORE_DATA);
        EXPECT_EQ(length, table.rowSize);

        const size_t nameOffset = table.rowSize == 32 ? 12 : 24;
        std::vector<std::string> names;
        for (DWORD flags = CRYPT_FIRST;; flags = 0) {
            length = static_cast<DWORD>(row.size());
            row.fill(0xEE);
            if (!CryptGetProvParam(provider, table.param, row.data(), &length, flags))
                break;
            ASSERT_EQ(length, table.rowSize);
            const RowName name = NameIn(row.data(), nameOffset - 4, nameOffset, 20);
            EXPECT_EQ(name.announced, name.text.size() + 1) << name.text;
            names.push_back(name.text);
            if (table.rowSize == 88) {
                const RowName longName = NameIn(row.data(), 44, 48, 40);
                EXPECT_EQ(longName.announced, longName.text.size() + 1) << longName.text;
                if (name.text == "HMAC") {
                    EXPECT_EQ(longName.text, "Kelo's MAC (HMAC)");
                }
            }
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_EQ(names, table.names);
        // Past the end the table stays at its end until CRYPT_FIRST starts it again.
        length = static_cast<DWORD>(row.size());
        EXPECT_CSP_ERROR(CryptGetProvParam(provider, table.param, row.data(), &length, 0), ERROR_NO_MORE_ITEMS);
        ASSERT_TRUE(CryptGetProvParam(provider, table.param, row.data(), &length, CRYPT_FIRST));
        EXPECT_EQ(NameIn(row.data(), nameOffset - 4, nameOffset, 20).text, "RSA_SIGN");
        ALG_ID algid = 0;
        std::memcpy(&algid, row.data(), sizeof algid);
        EXPECT_EQ(algid, static_cast<ALG_ID>(CALG_RSA_SIGN));
    }
}

TEST(ProviderParams, TheTablesKeepACursorEachAndASizeQueryDoesNotMoveIt) {
    StartReadyTokens();
    const Provider provider = VerifyContext();
    PROV_ENUMALGS row{};
    PROV_ENUMALGS_EX rowEx{};
    DWORD length = sizeof row;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &length, CRYPT_FIRST));
    length = sizeof rowEx;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&rowEx), &length, CRYPT_FIRST));
    EXPECT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS, nullptr, &length, 0));
    length = sizeof row;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&row), &length, 0));
    EXPECT_STREQ(row.szName, "RSA_KEYX");
    EXPECT_EQ(row.dwBitLen, 1024u);
    length = sizeof rowEx;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&rowEx), &length, 0));
    EXPECT_STREQ(rowEx.szName, "RSA_KEYX");
    EXPECT_STREQ(rowEx.szLongName, "RSA Key Exchange");
    EXPECT_EQ(rowEx.dwMinLen, 1024u);
    EXPECT_EQ(rowEx.dwMaxLen, 2048u);
}

Bytes Param(HCRYPTPROV provider, DWORD param) {
    DWORD length = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &length, 0))
        return {};
    Bytes value(length);
    if (!CryptGetProvParam(provider, param, value.data(), &length, 0))
        return {};
    value.resize(length);
    return value;
}

Bytes Text(const char* text) {
    return Bytes(text, text + std::strlen(text) + 1);
}

TEST(ProviderParams, NamesAndFixedNumbers) {
    StartReadyTokens();
    const Provider provider = VerifyContext();
    EXPECT_EQ(Param(provider, PP_NAME), Text(kProviderName));
    EXPECT_EQ(Param(provider, PP_VERSION), (Bytes{0x04, 0x07, 0x06, 0x20}));
    const struct {
        DWORD param;
        DWORD value;
    } numbers[] = {
        {PP_IMPTYPE, 11}, {PP_PROVTYPE, 1},        {PP_KEYSTORAGE, 1},
        {PP_KEYSPEC, 3},  {PP_SIG_KEYSIZE_INC, 0}, {PP_KEYX_KEYSIZE_INC, 0},
    };
    for (const auto& [param, value] : numbers) {
        DWORD answer = 0xEEEEEEEE;
        DWORD length = sizeof answer;
        EXPECT_TRUE(CryptGetProvParam(provider, param, reinterpret_cast<BYTE*>(&answer), &length, 0)) << param;
        EXPECT_EQ(length, sizeof answer) << param;
        EXPECT_EQ(answer, value) << param;
    }
    // A short buffer learns the name's length.
    BYTE name[8] = {};
    DWORD length = sizeof name;
    EXPECT_CSP_ERROR(CryptGetProvParam(provider, PP_NAME, name, &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, std::strlen(kProviderName) + 1);

    for (const DWORD unknown : {7u, 15u, 18u, 33u, 37u, 41u, 43u, 0x80000004u, 0xFFFFFFFFu}) {
        length = sizeof name;
        EXPECT_CSP_ERROR(CryptGetProvParam(provider, unknown, name, &length, 0), NTE_BAD_TYPE);
        EXPECT_EQ(length, sizeof name) << unknown;
    }
    // A verify context made without a container string has none to name.
    for (const DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER}) {
        length = sizeof name;
        EXPECT_CSP_ERROR(CryptGetProvParam(provider, param, name, &length, 0), NTE_BAD_TYPE);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(ContainerTest, TheContextNamesItsContainer) {
    EXPECT_EQ(Param(m_provider, PP_CONTAINER), Text(kContainer));
    EXPECT_EQ(Param(m_provider, PP_UNIQUE_CONTAINER), Text(kContainer));
    BYTE name[sizeof kContainer - 1] = {};
    DWORD length = sizeof name;
    EXPECT_CSP_ERROR(CryptGetProvParam(m_provider, PP_CONTAINER, name, &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, sizeof kContainer);
}

std::string ReaderPath(unsigned token, const std::string& container) {
    const std::wstring reader = simulator::ReaderName(token); // ASCII
    return "\\\\.\\" + std::string(reader.begin(), reader.end()) + "\\" + container;
}

// Every name of the walk from CRYPT_FIRST, then the error that ended it.
std::vector<std::string> Containers(HCRYPTPROV provider, DWORD first) {
    std::vector<std::string> names;
    for (DWORD flags = first;; flags = CRYPT_NEXT) {
        char name[MAX_PATH + 1] = {};
        DWORD length = sizeof name;
        if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags))
            return names;
        EXPECT_EQ(length, std::strlen(name) + 1);
        names.emplace_back(name);
    }
}

TEST(ProviderParams, TheContainersOfEveryTokenAreListedOnceEach) {
    StartReadyTokens(2);
    const Pkcs11Login login;
    const std::string longName(36, 'L');
    for (const auto& [token, name] : {std::pair{0u, "A"}, {1u, "A"}, {1u, "B"}, {0u, longName.c_str()}})
        ASSERT_TRUE(Acquire(ReaderPath(token, name).c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT))
            << token << " " << name << std::hex << " " << GetLastError();

    const Provider provider = VerifyContext();
    // A fresh context has no snapshot yet.
    char name[MAX_PATH + 1] = {};
    DWORD length = sizeof name;
    EXPECT_CSP_ERROR(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, 0),
                     ERROR_NO_MORE_ITEMS);

    EXPECT_EQ(Containers(provider, CRYPT_FIRST), (std::vector<std::string>{"A", "B", longName}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(Containers(provider, CRYPT_FIRST | CRYPT_NEXT).size(), 3u);

    // A size query asks for room for any name; a short buffer gets the same answer and keeps the cursor.
    length = 0;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMCONTAINERS, nullptr, &length, CRYPT_FIRST));
    EXPECT_EQ(length, 261u);
    length = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, CRYPT_NEXT));
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, CRYPT_NEXT));
    length = 10;
    EXPECT_CSP_ERROR(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, 0),
                     ERROR_MORE_DATA);
    EXPECT_EQ(length, 261u);
    length = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, 0));
    EXPECT_EQ(std::string(name), longName);

    length = sizeof name;
    EXPECT_CSP_ERROR(CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length,
                                       CRYPT_FIRST | CRYPT_MACHINE_KEYSET),
                     NTE_BAD_FLAGS);
}

} // namespace
} // namespace useal::test
