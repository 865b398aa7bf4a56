/* Signs with an SM2 key that never leaves the token, through the GM/T 0016 interface, and prints what anyone needs
 * to check the signature without the token: the public key, the signer's identity, the message and the signature.
 *
 *     sm2_sign_with_skf.exe [USER-PIN]
 *
 * The program loads the library by name and finds each function with GetProcAddress, as any host program does. It
 * connects the first device, opens its PKI application, logs in as the user (with the PIN given, or else the
 * token's default user PIN), creates a container, generates an SM2 signature key pair in it, exports the public
 * key, hashes the message with SM3 together with Z (the value that binds the signer's identity and public key into
 * the digest), signs the digest on the token, and removes the container again. It exits with 0 only when every step
 * worked. The check itself is another program's: ./dev demo hands the printed lines to OpenSSL.
 */
#include <windows.h>

#include <useal_skf.h>

#include <stdio.h>
#include <string.h>

#define LIBRARY L"PXTrambleCsp_6200MQ.dll"
#define APPLICATION "KEYSTRAND-KSPK"
#define CONTAINER "sm2_sign_with_skf"

static const char kMessage[] = "I agree to the terms of this contract.";
/* The identity that SM2 signatures use by default, for a signer who has no other. */
static const char kIdentity[] = "1234567812345678";

/* The functions of the interface that this program calls, as the header declares them. */
typedef ULONG(WINAPI* EnumDevFn)(BOOL, LPSTR, ULONG*);
typedef ULONG(WINAPI* ConnectDevFn)(LPSTR, DEVHANDLE*);
typedef ULONG(WINAPI* DisConnectDevFn)(DEVHANDLE);
typedef ULONG(WINAPI* OpenApplicationFn)(DEVHANDLE, LPSTR, HAPPLICATION*);
typedef ULONG(WINAPI* CloseApplicationFn)(HAPPLICATION);
typedef ULONG(WINAPI* VerifyPINFn)(HAPPLICATION, ULONG, LPSTR, ULONG*);
typedef ULONG(WINAPI* CreateContainerFn)(HAPPLICATION, LPSTR, HCONTAINER*);
typedef ULONG(WINAPI* DeleteContainerFn)(HAPPLICATION, LPSTR);
typedef ULONG(WINAPI* CloseContainerFn)(HCONTAINER);
typedef ULONG(WINAPI* GenECCKeyPairFn)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*);
typedef ULONG(WINAPI* ExportPublicKeyFn)(HCONTAINER, BOOL, BYTE*, ULONG*);
typedef ULONG(WINAPI* DigestInitFn)(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*);
typedef ULONG(WINAPI* DigestFn)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
typedef ULONG(WINAPI* CloseHandleFn)(HANDLE);
typedef ULONG(WINAPI* ECCSignDataFn)(HCONTAINER, BYTE*, ULONG, ECCSIGNATUREBLOB*);

typedef struct {
    EnumDevFn EnumDev;
    ConnectDevFn ConnectDev;
    DisConnectDevFn DisConnectDev;
    OpenApplicationFn OpenApplication;
    CloseApplicationFn CloseApplication;
    VerifyPINFn VerifyPIN;
    CreateContainerFn CreateContainer;
    DeleteContainerFn DeleteContainer;
    CloseContainerFn CloseContainer;
    GenECCKeyPairFn GenECCKeyPair;
    ExportPublicKeyFn ExportPublicKey;
    DigestInitFn DigestInit;
    DigestFn Digest;
    CloseHandleFn CloseHandle;
    ECCSignDataFn ECCSignData;
} Skf;

static FARPROC Find(HMODULE library, const char* name, int* missing) {
    FARPROC function = GetProcAddress(library, name);
    if (!function) {
        fprintf(stderr, "The library does not export %s.\n", name);
        *missing = 1;
    }
    return function;
}

static int LoadFunctions(HMODULE library, Skf* skf) {
    int missing = 0;
#define FIND(name) skf->name = (name##Fn)(void (*)(void))Find(library, "SKF_" #name, &missing)
    FIND(EnumDev);
    FIND(ConnectDev);
    FIND(DisConnectDev);
    FIND(OpenApplication);
    FIND(CloseApplication);
    FIND(VerifyPIN);
    FIND(CreateContainer);
    FIND(DeleteContainer);
    FIND(CloseContainer);
    FIND(GenECCKeyPair);
    FIND(ExportPublicKey);
    FIND(DigestInit);
    FIND(Digest);
    FIND(CloseHandle);
    FIND(ECCSignData);
#undef FIND
    return missing;
}

/* Prints a failed call and says whether it failed. */
static int Failed(ULONG result, const char* what) {
    if (result == SAR_OK)
        return 0;
    fprintf(stderr, "%s failed: 0x%08lX\n", what, (unsigned long)result);
    return 1;
}

/* Two 32-byte numbers one after the other, in hexadecimal: X || Y of a point, r || s of a signature. */
static void PrintPair(const char* name, const BYTE* first, const BYTE* second) {
    int i;
    printf("%s: ", name);
    for (i = 0; i < 32; ++i)
        printf("%02X", first[i]);
    for (i = 0; i < 32; ++i)
        printf("%02X", second[i]);
    printf("\n");
}

/* The first device that the library lists: the list is a series of names, each closed by a zero. */
static int ConnectFirstDevice(const Skf* skf, DEVHANDLE* device) {
    char names[1024];
    ULONG size = sizeof names;
    if (Failed(skf->EnumDev(TRUE, names, &size), "SKF_EnumDev"))
        return 1;
    if (size < 2 || names[0] == '\0') {
        fprintf(stderr, "No token is plugged in.\n");
        return 1;
    }
    printf("Device: %s\n", names);
    return Failed(skf->ConnectDev(names, device), "SKF_ConnectDev");
}

/* Everything that needs the container; it exists and the user is logged in. */
static int SignInContainer(const Skf* skf, DEVHANDLE device, HCONTAINER container) {
    ECCPUBLICKEYBLOB generated, exported;
    ULONG length = sizeof exported;
    HANDLE hash = NULL;
    BYTE digest[32];
    ULONG digestLength = sizeof digest;
    ECCSIGNATUREBLOB signature;
    int failed;

    printf("Generating an SM2 signature key pair on the token...\n");
    if (Failed(skf->GenECCKeyPair(container, SGD_SM2_1, &generated), "SKF_GenECCKeyPair") ||
        Failed(skf->ExportPublicKey(container, TRUE, (BYTE*)&exported, &length), "SKF_ExportPublicKey"))
        return 1;
    if (length != sizeof exported || memcmp(&exported, &generated, sizeof exported) != 0) {
        fprintf(stderr, "The exported public key is not the one generated.\n");
        return 1;
    }

    /* With the public key and an identity, the digest covers Z || message, as an SM2 signature requires. */
    printf("Hashing \"%s\" with SM3 and Z...\n", kMessage);
    failed = Failed(skf->DigestInit(device, SGD_SM3, &exported, (BYTE*)kIdentity, (ULONG)strlen(kIdentity), &hash),
                    "SKF_DigestInit") ||
             Failed(skf->Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), digest, &digestLength), "SKF_Digest");
    if (hash)
        skf->CloseHandle(hash);
    if (failed || digestLength != sizeof digest)
        return 1;

    printf("Signing the digest on the token...\n");
    if (Failed(skf->ECCSignData(container, digest, sizeof digest, &signature), "SKF_ECCSignData"))
        return 1;

    /* Each number stands right-aligned in a 64-byte field: an SM2 number is the last 32 bytes. */
    PrintPair("public key", exported.XCoordinate + 32, exported.YCoordinate + 32);
    printf("identity: %s\n", kIdentity);
    printf("message: %s\n", kMessage);
    PrintPair("signature", signature.r + 32, signature.s + 32);
    return 0;
}

static int Run(const Skf* skf, char* pin) {
    DEVHANDLE device = NULL;
    HAPPLICATION application = NULL;
    HCONTAINER container = NULL;
    ULONG retries = 0;
    char applicationName[] = APPLICATION;
    char containerName[] = CONTAINER;
    int failed;

    if (ConnectFirstDevice(skf, &device))
        return 1;
    failed = Failed(skf->OpenApplication(device, applicationName, &application), "SKF_OpenApplication");
    if (!failed) {
        failed = Failed(skf->VerifyPIN(application, USER_TYPE, pin, &retries), "SKF_VerifyPIN");
        if (failed)
            fprintf(stderr, "%lu tries left.\n", (unsigned long)retries);
    }
    if (!failed) {
        printf("Logged in as the token's user.\n");
        failed = Failed(skf->CreateContainer(application, containerName, &container), "SKF_CreateContainer");
    }
    if (!failed) {
        failed = SignInContainer(skf, device, container);
        /* The token has room for a few containers only: leave it as it was. */
        skf->CloseContainer(container);
        failed |= Failed(skf->DeleteContainer(application, containerName), "SKF_DeleteContainer");
        if (!failed)
            printf("Removed the container from the token.\n");
    }
    if (application)
        skf->CloseApplication(application);
    skf->DisConnectDev(device);
    return failed;
}

int main(int argc, char** argv) {
    char defaultPin[] = DEFAULT_USER_PIN;
    char* pin = argc > 1 ? argv[1] : defaultPin;
    HMODULE library;
    Skf skf;
    int failed;
    if (argc > 2) {
        fprintf(stderr, "usage: sm2_sign_with_skf [USER-PIN]\n");
        return 2;
    }
    library = LoadLibraryW(LIBRARY);
    if (!library) {
        fprintf(stderr, "The library does not load: %lu\n", GetLastError());
        return 1;
    }
    failed = LoadFunctions(library, &skf) || Run(&skf, pin);
    FreeLibrary(library);
    return failed ? 1 : 0;
}
