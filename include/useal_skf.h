/* The GM/T 0016 smart-key interface of uSeal: handles, result codes, algorithm ids, the standard's structures and
   every function that the DLL exports under it. Compiles as C and as C++; include <windows.h> first or let this
   header include it. */
#ifndef USEAL_SKF_H
#define USEAL_SKF_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A device is a reader with a token; an application is a session on it; containers and session keys are objects of
   the token. All are pointer-sized; a hash handle is the device handle and a MAC handle the session-key handle. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

/* ---- Result codes ---- */
#define SAR_OK 0x00000000UL
#define SAR_FAIL 0x0A000001UL
#define SAR_UNKNOWNERR 0x0A000002UL
#define SAR_NOTSUPPORTYETERR 0x0A000003UL
#define SAR_FILEERR 0x0A000004UL
#define SAR_INVALIDHANDLEERR 0x0A000005UL
#define SAR_INVALIDPARAMERR 0x0A000006UL
#define SAR_READFILEERR 0x0A000007UL
#define SAR_WRITEFILEERR 0x0A000008UL
#define SAR_NAMELENERR 0x0A000009UL
#define SAR_KEYUSAGEERR 0x0A00000AUL
#define SAR_MODULUSLENERR 0x0A00000BUL
#define SAR_NOTINITIALIZEERR 0x0A00000CUL
#define SAR_OBJERR 0x0A00000DUL
#define SAR_MEMORYERR 0x0A00000EUL
#define SAR_TIMEOUTERR 0x0A00000FUL
#define SAR_INDATALENERR 0x0A000010UL
#define SAR_INDATAERR 0x0A000011UL
#define SAR_GENRANDERR 0x0A000012UL
#define SAR_HASHOBJERR 0x0A000013UL
#define SAR_HASHERR 0x0A000014UL
#define SAR_GENRSAKEYERR 0x0A000015UL
#define SAR_RSAMODULUSLENERR 0x0A000016UL
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017UL
#define SAR_RSAENCERR 0x0A000018UL
#define SAR_RSADECERR 0x0A000019UL
#define SAR_HASHNOTEQUALERR 0x0A00001AUL
#define SAR_KEYNOTFOUNTERR 0x0A00001BUL
#define SAR_CERTNOTFOUNTERR 0x0A00001CUL
#define SAR_NOTEXPORTERR 0x0A00001DUL
#define SAR_DECRYPTPADERR 0x0A00001EUL
#define SAR_MACLENERR 0x0A00001FUL
#define SAR_BUFFER_TOO_SMALL 0x0A000020UL
#define SAR_KEYINFOTYPEERR 0x0A000021UL
#define SAR_NOT_EVENTERR 0x0A000022UL
#define SAR_DEVICE_REMOVED 0x0A000023UL
#define SAR_PIN_INCORRECT 0x0A000024UL
#define SAR_PIN_LOCKED 0x0A000025UL
#define SAR_PIN_INVALID 0x0A000026UL
#define SAR_PIN_LEN_RANGE 0x0A000027UL
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028UL
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029UL
#define SAR_USER_TYPE_INVALID 0x0A00002AUL
#define SAR_APPLICATION_NAME_INVALID 0x0A00002BUL
#define SAR_APPLICATION_EXISTS 0x0A00002CUL
#define SAR_USER_NOT_LOGGED_IN 0x0A00002DUL
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002EUL
#define SAR_FILE_ALREADY_EXIST 0x0A00002FUL
#define SAR_NO_ROOM 0x0A000030UL
#define SAR_FILE_NOT_EXIST 0x0A000031UL

/* ---- Algorithm ids ---- */
#define SGD_SM1_ECB 0x00000101UL
#define SGD_SM1_CBC 0x00000102UL
#define SGD_SM1_CFB 0x00000104UL
#define SGD_SM1_OFB 0x00000108UL
#define SGD_SM1_MAC 0x00000110UL
#define SGD_SSF33_ECB 0x00000201UL
#define SGD_SSF33_CBC 0x00000202UL
#define SGD_SSF33_CFB 0x00000204UL
#define SGD_SSF33_OFB 0x00000208UL
#define SGD_SSF33_MAC 0x00000210UL
#define SGD_SMS4_ECB 0x00000401UL
#define SGD_SMS4_CBC 0x00000402UL
#define SGD_SMS4_CFB 0x00000404UL
#define SGD_SMS4_OFB 0x00000408UL
#define SGD_SMS4_MAC 0x00000410UL

#define SGD_RSA 0x00010000UL
#define SGD_SM2_1 0x00020100UL /* signature */
#define SGD_SM2_2 0x00020200UL /* key agreement */
#define SGD_SM2_3 0x00020400UL /* encryption */

#define SGD_SM3 0x00000001UL
#define SGD_SHA1 0x00000002UL
#define SGD_SHA256 0x00000004UL

/* ---- Other values of the interface ---- */
#define ADMIN_TYPE 0UL
#define USER_TYPE 1UL

#define SECURE_NEVER_ACCOUNT 0x00000000UL
#define SECURE_ADM_ACCOUNT 0x00000001UL
#define SECURE_USER_ACCOUNT 0x00000010UL
#define SECURE_ANYONE_ACCOUNT 0x000000FFUL

#define DEV_ABSENT_STATE 0UL
#define DEV_PRESENT_STATE 1UL

/* SKF_WaitForDevEvent's event kinds; other kinds that processes announce to each other pass through as they are. */
#define DEV_EVENT_INSERTED 1UL
#define DEV_EVENT_REMOVED 2UL

/* SKF_GetContainerType's answers. */
#define CONTAINER_TYPE_EMPTY 0UL
#define CONTAINER_TYPE_RSA 1UL
#define CONTAINER_TYPE_ECC 2UL

#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* ---- Structures: packed, integers little-endian, numbers big-endian and right-aligned in their arrays ---- */
#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher holds CipherLen bytes: allocate sizeof(ECCCIPHERBLOB) - 1 + CipherLen. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 key pair whose private key is enciphered under a symmetric key that is itself enciphered under SM2. */
typedef struct Struct_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* The IV is the first IVLen bytes of IV; PaddingType 0 is none, 1 pads; FeedBitLen is not used. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* A name of 32 characters fills FileName without a terminating zero. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* The layouts are the standard's, byte for byte. */
#if defined(__cplusplus)
#define USEAL_SKF_ASSERT(what, why) static_assert(what, why)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define USEAL_SKF_ASSERT(what, why) _Static_assert(what, why)
#endif
#ifdef USEAL_SKF_ASSERT
USEAL_SKF_ASSERT(sizeof(ULONG) == 4, "ULONG is 32 bits");
USEAL_SKF_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
USEAL_SKF_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
USEAL_SKF_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
USEAL_SKF_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
USEAL_SKF_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
USEAL_SKF_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 164 bytes and one of Cipher");
USEAL_SKF_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
USEAL_SKF_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 372 bytes and one of Cipher");
USEAL_SKF_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
USEAL_SKF_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
#undef USEAL_SKF_ASSERT
#endif

/* ---- Devices ---- */
ULONG WINAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG WINAPI SKF_CancelWaitForDevEvent(void);
ULONG WINAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
ULONG WINAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
ULONG WINAPI SKF_DisConnectDev(DEVHANDLE hDev);
ULONG WINAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG WINAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG WINAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG WINAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG WINAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG WINAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen);

/* Initialises the only token present, with the build's default PINs where a PIN is null and 10 tries where a count
   is 0. TRUE on success. Every session of the process on the token is closed. */
BOOL WINAPI InitKey(LPSTR szUserPin, ULONG ulUserRetryCount, LPSTR szSoPin, ULONG ulSoRetryCount);

/* ---- PINs and device authentication ---- */
ULONG WINAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG WINAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG WINAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG* pulRetryCount);
ULONG WINAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                            ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG WINAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG WINAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount);
ULONG WINAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Applications ---- */
ULONG WINAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication);
ULONG WINAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG WINAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG WINAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG WINAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- Files ---- */
ULONG WINAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights);
ULONG WINAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG WINAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG WINAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
ULONG WINAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                          ULONG* pulOutLen);
ULONG WINAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize);

/* ---- Containers and certificates ---- */
ULONG WINAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG WINAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG WINAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG WINAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG WINAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG WINAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG WINAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
ULONG WINAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

/* ---- Random numbers and digests ---- */
ULONG WINAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
ULONG WINAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                            HANDLE* phHash);
ULONG WINAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG WINAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG WINAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG WINAPI SKF_CloseHandle(HANDLE hHandle);

/* ---- Software RSA with the caller's keys ---- */
ULONG WINAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG WINAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG WINAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

/* ---- RSA keys of a container ---- */
ULONG WINAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
ULONG WINAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG WINAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                             ULONG* pulSignLen);
ULONG WINAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           BYTE* pbSignature, ULONG ulSignLen);
/* keySpec 1 is the exchange pair, 2 the signature pair. */
ULONG WINAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                            BYTE keySpec);
ULONG WINAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                              ULONG dwKeySpec);
ULONG WINAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);

/* ---- ECC keys of a container, and SM2 with the caller's keys ---- */
ULONG WINAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG WINAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
ULONG WINAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG WINAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           ECCSIGNATUREBLOB* pSignature);
ULONG WINAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              ECCSIGNATUREBLOB* pSignature);
ULONG WINAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
ULONG WINAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG WINAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            ECCSIGNATUREBLOB* pSignature);
/* dwKeySpec 1 is the exchange pair, 2 the signature pair. */
ULONG WINAPI SKF_ECCDecrypt(HCONTAINER hContainer, ULONG dwKeySpec, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen);
ULONG WINAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG dwKeySpec, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                              ULONG* pulPlainTextLen);

/* ---- SM2 key agreement ---- */
ULONG WINAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phAgreementHandle);
ULONG WINAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle);
ULONG WINAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);

/* ---- Session keys: import and export ---- */
ULONG WINAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey);
ULONG WINAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                     ULONG* pulDataLen, HANDLE* phSessionKey);
ULONG WINAPI SKF_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen);
ULONG WINAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                     ECCCIPHERBLOB* pData, HANDLE* phSessionKey);
ULONG WINAPI SKF_ECCExportSessionKeyEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen);

/* ---- Session keys: ciphers and MACs ---- */
ULONG WINAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG WINAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG WINAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
ULONG WINAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen);
ULONG WINAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
ULONG WINAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG WINAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen);
ULONG WINAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen);
ULONG WINAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* phMac may be null: the MAC handle is the key handle. */
ULONG WINAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG WINAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG WINAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG WINAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

#ifdef __cplusplus
}
#endif

#endif
