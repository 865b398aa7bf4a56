/* Signs with a key that never leaves the token, and has Windows itself check the signature.
 *
 *     sign_with_token.exe [USER-PIN]
 *
 * The program loads the PKCS#11 library by name and reaches it through C_GetFunctionList alone, as any host program
 * does. It shows the first token, logs in as its user (with the PIN given, or else the token's default user PIN),
 * generates an RSA 2048 key pair on the token, signs a message with SHA-256 and PKCS #1 v1.5, and verifies the
 * signature with the platform's CryptoAPI, which knows nothing of the token. It removes the key pair again, and
 * exits with 0 only when every step worked and the signature verified.
 */
#include <windows.h>

#include <wincrypt.h> /* after windows.h, whose types it uses */

#include <p11-kit/pkcs11.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LIBRARY L"PXTrambleCsp_6200MQ.dll"
#define MODULUS_BITS 2048

static const char kMessage[] = "I agree to the terms of this contract.";

/* Prints a failed call and says whether it failed. */
static int Failed(CK_RV rv, const char* what) {
    if (rv == CKR_OK)
        return 0;
    fprintf(stderr, "%s failed: 0x%08lX\n", what, (unsigned long)rv);
    return 1;
}

/* A PKCS#11 text field is blank-padded and not terminated. */
static void PrintField(const char* name, const CK_UTF8CHAR* field, size_t size) {
    while (size > 0 && field[size - 1] == ' ')
        --size;
    printf("  %-14s %.*s\n", name, (int)size, (const char*)field);
}

/* The first slot with a token in it. */
static int FindToken(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID* slot) {
    CK_ULONG count = 0;
    CK_SLOT_ID* slots;
    int failed;
    if (Failed(p11->C_GetSlotList(CK_TRUE, NULL, &count), "C_GetSlotList"))
        return 1;
    if (count == 0) {
        fprintf(stderr, "No token is plugged in.\n");
        return 1;
    }
    slots = malloc(count * sizeof *slots);
    if (!slots)
        return 1;
    failed = Failed(p11->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList") || count == 0;
    if (!failed)
        *slot = slots[0];
    free(slots);
    return failed;
}

static int ShowToken(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID* slot) {
    CK_TOKEN_INFO token;
    if (FindToken(p11, slot))
        return 1;
    if (Failed(p11->C_GetTokenInfo(*slot, &token), "C_GetTokenInfo"))
        return 1;
    printf("Token in slot %lu:\n", (unsigned long)*slot);
    PrintField("label", token.label, sizeof token.label);
    PrintField("manufacturer", token.manufacturerID, sizeof token.manufacturerID);
    PrintField("model", token.model, sizeof token.model);
    PrintField("serial number", token.serialNumber, sizeof token.serialNumber);
    printf("  %-14s %s\n", "user PIN", (token.flags & CKF_USER_PIN_LOCKED) ? "locked" : "usable");
    return 0;
}

static int GenerateKeyPair(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* publicKey,
                           CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = MODULUS_BITS;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    char label[] = "sign_with_token";
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},          {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_LABEL, label, sizeof label - 1},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},      {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},  {CKA_LABEL, label, sizeof label - 1},
    };
    printf("Generating an RSA %d key pair on the token...\n", MODULUS_BITS);
    return Failed(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate,
                                         sizeof publicTemplate / sizeof publicTemplate[0], privateTemplate,
                                         sizeof privateTemplate / sizeof privateTemplate[0], publicKey, privateKey),
                  "C_GenerateKeyPair");
}

static int Sign(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, CK_BYTE* signature,
                CK_ULONG* signatureLength) {
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    printf("Signing \"%s\" with SHA-256 and RSA...\n", kMessage);
    if (Failed(p11->C_SignInit(session, &mechanism, privateKey), "C_SignInit"))
        return 1;
    return Failed(p11->C_Sign(session, (CK_BYTE_PTR)kMessage, (CK_ULONG)strlen(kMessage), signature, signatureLength),
                  "C_Sign");
}

/* CryptoAPI's PUBLICKEYBLOB: the header, then the modulus with its least significant byte first. */
typedef struct {
    BLOBHEADER header;
    RSAPUBKEY rsa;
    BYTE modulus[MODULUS_BITS / 8];
} RsaPublicKeyBlob;

/* The public key leaves the token as its modulus and exponent, big-endian as PKCS#11 gives every number. */
static int ReadPublicKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                         RsaPublicKeyBlob* blob) {
    CK_BYTE modulus[MODULUS_BITS / 8];
    CK_BYTE exponent[4];
    CK_ATTRIBUTE numbers[] = {
        {CKA_MODULUS, modulus, sizeof modulus},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    CK_ULONG i;
    DWORD exponentValue = 0;
    if (Failed(p11->C_GetAttributeValue(session, publicKey, numbers, 2), "C_GetAttributeValue"))
        return 1;
    if (numbers[0].ulValueLen != sizeof modulus || numbers[1].ulValueLen == 0) {
        fprintf(stderr, "The public key is not an RSA %d key.\n", MODULUS_BITS);
        return 1;
    }
    for (i = 0; i < numbers[1].ulValueLen; ++i)
        exponentValue = (exponentValue << 8) | exponent[i];
    memset(blob, 0, sizeof *blob);
    blob->header.bType = PUBLICKEYBLOB;
    blob->header.bVersion = CUR_BLOB_VERSION;
    blob->header.aiKeyAlg = CALG_RSA_SIGN;
    blob->rsa.magic = 0x31415352; /* "RSA1" */
    blob->rsa.bitlen = MODULUS_BITS;
    blob->rsa.pubexp = exponentValue;
    for (i = 0; i < sizeof modulus; ++i)
        blob->modulus[i] = modulus[sizeof modulus - 1 - i];
    return 0;
}

/* Verifies with the platform's own RSA provider. CryptoAPI, too, wants the signature least significant byte first. */
static int PlatformVerifies(const RsaPublicKeyBlob* blob, const CK_BYTE* signature, CK_ULONG length) {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE reversed[MODULUS_BITS / 8];
    CK_ULONG i;
    int verified = 0;
    if (length != sizeof reversed)
        return 0;
    for (i = 0; i < length; ++i)
        reversed[i] = signature[length - 1 - i];
    if (!CryptAcquireContextW(&provider, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        fprintf(stderr, "CryptAcquireContext failed: %lu\n", GetLastError());
        return 0;
    }
    if (CryptImportKey(provider, (const BYTE*)blob, sizeof *blob, 0, 0, &key) &&
        CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, (const BYTE*)kMessage, (DWORD)strlen(kMessage), 0))
        verified = CryptVerifySignatureW(hash, reversed, (DWORD)length, key, NULL, 0);
    if (!verified)
        fprintf(stderr, "CryptoAPI: 0x%08lX\n", GetLastError());
    if (hash)
        CryptDestroyHash(hash);
    if (key)
        CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return verified;
}

/* Everything between login and logout; the session is open and the user logged in. */
static int SignAndVerify(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session) {
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_BYTE signature[MODULUS_BITS / 8];
    CK_ULONG signatureLength = sizeof signature;
    RsaPublicKeyBlob blob;
    int failed = GenerateKeyPair(p11, session, &publicKey, &privateKey) ||
                 Sign(p11, session, privateKey, signature, &signatureLength) ||
                 ReadPublicKey(p11, session, publicKey, &blob);
    if (!failed) {
        printf("Signature of %lu bytes; checking it with CryptoAPI...\n", (unsigned long)signatureLength);
        failed = !PlatformVerifies(&blob, signature, signatureLength);
        puts(failed ? "The signature does NOT verify." : "The signature verifies.");
    }
    /* The token has room for a few key pairs only: leave it as it was. */
    if (privateKey != CK_INVALID_HANDLE)
        failed |= Failed(p11->C_DestroyObject(session, privateKey), "C_DestroyObject");
    if (publicKey != CK_INVALID_HANDLE)
        failed |= Failed(p11->C_DestroyObject(session, publicKey), "C_DestroyObject");
    if (privateKey != CK_INVALID_HANDLE && !failed)
        printf("Removed the key pair from the token.\n");
    return failed;
}

static int Run(CK_FUNCTION_LIST_PTR p11, const char* pin) {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    int failed;
    if (ShowToken(p11, &slot) ||
        Failed(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session), "C_OpenSession"))
        return 1;
    failed = Failed(p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)), "C_Login");
    if (!failed) {
        printf("Logged in as the token's user.\n");
        failed = SignAndVerify(p11, session);
        Failed(p11->C_Logout(session), "C_Logout");
    }
    Failed(p11->C_CloseSession(session), "C_CloseSession");
    return failed;
}

int main(int argc, char** argv) {
    const char* pin = argc > 1 ? argv[1] : DEFAULT_USER_PIN;
    HMODULE library;
    CK_C_GetFunctionList getFunctionList;
    CK_FUNCTION_LIST_PTR p11 = NULL;
    int failed;
    if (argc > 2) {
        fprintf(stderr, "usage: sign_with_token [USER-PIN]\n");
        return 2;
    }
    library = LoadLibraryW(LIBRARY);
    if (!library) {
        fprintf(stderr, "The PKCS#11 library does not load: %lu\n", GetLastError());
        return 1;
    }
    getFunctionList = (CK_C_GetFunctionList)(void (*)(void))GetProcAddress(library, "C_GetFunctionList");
    if (!getFunctionList || Failed(getFunctionList(&p11), "C_GetFunctionList") ||
        Failed(p11->C_Initialize(NULL), "C_Initialize")) {
        FreeLibrary(library);
        return 1;
    }
    failed = Run(p11, pin);
    p11->C_Finalize(NULL);
    FreeLibrary(library);
    return failed ? 1 : 0;
}
