/* Signs through CryptoAPI with a key on the token, and has the platform's own software provider check the signature.
 *
 *     sign_with_cryptoapi.exe [USER-PIN]
 *
 * The program knows the token's provider only by its registered name. It gives the user PIN as a provider parameter
 * (so that no dialog asks for it), makes a new key container on the token, generates an RSA 2048 signature pair in
 * it, hashes a message with SHA-1 and signs the hash on the token. It exports the public key, imports it into the
 * platform's own software provider and verifies the signature there. It deletes the container again, and exits with
 * 0 only when every step worked and the signature verified.
 */
#include <windows.h>

#include <wincrypt.h> /* after windows.h, whose types it uses */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROVIDER "Keystrand uSeal6200MQ CSP For PX"
#define CONTAINER "cryptoapi-demo"
#define MODULUS_BITS 2048

static const char kMessage[] = "I agree to the terms of this contract.";

/* Prints a failed call and says whether it failed. */
static int Failed(BOOL ok, const char* what) {
    if (ok)
        return 0;
    fprintf(stderr, "%s failed: 0x%08lX\n", what, (unsigned long)GetLastError());
    return 1;
}

/* Signs the message on the token; the signature and the public key blob come back in the caller's buffers. */
static int SignOnToken(HCRYPTPROV token, BYTE* signature, DWORD* signatureLength, BYTE* publicKey,
                       DWORD* publicKeyLength) {
    HCRYPTKEY pair = 0;
    HCRYPTHASH hash = 0;
    int failed = Failed(CryptGenKey(token, AT_SIGNATURE, (MODULUS_BITS << 16), &pair), "CryptGenKey");
    if (!failed)
        failed = Failed(CryptExportKey(pair, 0, PUBLICKEYBLOB, 0, publicKey, publicKeyLength), "CryptExportKey");
    if (!failed)
        failed = Failed(CryptCreateHash(token, CALG_SHA1, 0, 0, &hash), "CryptCreateHash");
    if (!failed)
        failed = Failed(CryptHashData(hash, (const BYTE*)kMessage, (DWORD)strlen(kMessage), 0), "CryptHashData");
    if (!failed)
        failed = Failed(CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, signature, signatureLength), "CryptSignHash");
    if (hash)
        CryptDestroyHash(hash);
    if (pair)
        CryptDestroyKey(pair);
    if (!failed)
        printf("signed on the token: %lu bytes\n", (unsigned long)*signatureLength);
    return failed;
}

/* The platform's own provider, which knows nothing of the token, checks the signature with the exported key. */
static int VerifyInSoftware(const BYTE* signature, DWORD signatureLength, const BYTE* publicKey,
                            DWORD publicKeyLength) {
    HCRYPTPROV software = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    int failed = Failed(CryptAcquireContextA(&software, NULL, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT),
                        "CryptAcquireContext (software)");
    if (!failed)
        failed = Failed(CryptImportKey(software, publicKey, publicKeyLength, 0, 0, &key), "CryptImportKey");
    if (!failed)
        failed = Failed(CryptCreateHash(software, CALG_SHA1, 0, 0, &hash), "CryptCreateHash (software)");
    if (!failed)
        failed =
            Failed(CryptHashData(hash, (const BYTE*)kMessage, (DWORD)strlen(kMessage), 0), "CryptHashData (software)");
    if (!failed)
        failed = Failed(CryptVerifySignatureA(hash, signature, signatureLength, key, NULL, 0), "CryptVerifySignature");
    if (hash)
        CryptDestroyHash(hash);
    if (key)
        CryptDestroyKey(key);
    if (software)
        CryptReleaseContext(software, 0);
    if (!failed)
        printf("the platform's software provider verifies the signature\n");
    return failed;
}

int main(int argc, char** argv) {
    const char* pin = argc > 1 ? argv[1] : DEFAULT_USER_PIN;
    HCRYPTPROV any = 0;
    HCRYPTPROV token = 0;
    BYTE signature[MODULUS_BITS / 8];
    DWORD signatureLength = sizeof signature;
    BYTE publicKey[20 + MODULUS_BITS / 8];
    DWORD publicKeyLength = sizeof publicKey;

    /* A context without container reaches the first token; the PIN given to it logs its user in for every context. */
    if (Failed(CryptAcquireContextA(&any, NULL, PROVIDER, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT), "CryptAcquireContext"))
        return 1;
    int failed = Failed(CryptSetProvParam(any, PP_KEYEXCHANGE_PIN, (const BYTE*)pin, 0), "the PIN");
    if (!failed)
        failed =
            Failed(CryptAcquireContextA(&token, CONTAINER, PROVIDER, PROV_RSA_FULL, CRYPT_NEWKEYSET | CRYPT_SILENT),
                   "CryptAcquireContext (new container)");
    if (!failed) {
        printf("new container \"%s\" on the token\n", CONTAINER);
        failed = SignOnToken(token, signature, &signatureLength, publicKey, &publicKeyLength);
        CryptReleaseContext(token, 0);
        HCRYPTPROV deleted = 0;
        if (Failed(
                CryptAcquireContextA(&deleted, CONTAINER, PROVIDER, PROV_RSA_FULL, CRYPT_DELETEKEYSET | CRYPT_SILENT),
                "CryptAcquireContext (delete)"))
            failed = 1;
    }
    if (!failed)
        failed = VerifyInSoftware(signature, signatureLength, publicKey, publicKeyLength);
    CryptReleaseContext(any, 0);
    if (!failed)
        printf("the signature verifies\n");
    return failed;
}
