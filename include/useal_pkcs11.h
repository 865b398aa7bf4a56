/* What uSeal adds to PKCS#11. Include your Cryptoki header first. */
#ifndef USEAL_PKCS11_H
#define USEAL_PKCS11_H

#ifndef CKR_OK
#error "Include a PKCS#11 header before useal_pkcs11.h"
#endif

/* A key container groups an exchange and a signature key pair, each with its certificate. */
#define CKO_CONTAINER 0x8043544EUL

#define CKA_APP_HANDLE 0x80000001UL
#define CKA_CONTAINER_NAME 0x80555153UL
#define CKA_REAL_KEY_INDEX 0x80555154UL
#define CKA_FRIENDLY_NAME 0x80555155UL
#define CKA_CERT_USAGES 0x80555156UL

/* The token's own block ciphers, each with a 16-byte key and block. SCB2 is SM1; SMS4 is SM4. */
#define CKK_SSF33 0x80000021UL
#define CKK_SCB2 0x80000028UL
#define CKK_SMS4 0x80000032UL

#define CKM_SSF33_KEY_GEN 0x80000021UL
#define CKM_SSF33_CBC 0x80000023UL
#define CKM_SSF33_ECB 0x80000024UL
#define CKM_SSF33_CBC_PAD 0x80000025UL
#define CKM_SSF33_ECB_PAD 0x80000026UL

#define CKM_SCB2_KEY_GEN 0x80000029UL
#define CKM_SCB2_CBC 0x8000002AUL
#define CKM_SCB2_ECB 0x8000002BUL
#define CKM_SCB2_CBC_PAD 0x8000002CUL
#define CKM_SCB2_ECB_PAD 0x8000002DUL

#define CKM_SMS4_KEY_GEN 0x80000033UL
#define CKM_SMS4_CBC 0x80000034UL
#define CKM_SMS4_ECB 0x80000035UL
#define CKM_SMS4_CBC_PAD 0x80000036UL
#define CKM_SMS4_ECB_PAD 0x80000037UL

#define CKM_SM3 0x00000275UL

/* ---- The extension list: management functions that take a slot id and need no C_Initialize ---- */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* The retry state of the two PINs. `flags` are the token's CK_TOKEN_INFO flags, among them CKF_USER_PIN_COUNT_LOW,
   CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED and their SO twins. */
typedef struct AUX_PIN_INFO {
    uint8_t bSOPinMaxRetries;
    uint8_t bSOPinCurCounter;
    uint8_t bUserPinMaxRetries;
    uint8_t bUserPinCurCounter;
    uint32_t flags;
} AUX_PIN_INFO;

/* What the device tells of itself, 76 bytes. The caller sets `version` to 1 and `request` to 0 (everything), 1
   (everything and the store type) or 2 (the store type alone) before the call. */
typedef struct AUX_DEV_INFO {
    uint8_t version;
    uint8_t request;
    uint8_t fileSystemKind; /* 1 when the token keeps an object store, else 4 */
    uint8_t hardwareClass;  /* 0xFF when the device gave none */
    uint8_t cosVersion[2];  /* major, minor */
    uint8_t atr[32];
    uint8_t reserved1[2];
    uint32_t atrLength;
    uint8_t serialNumber[16]; /* 8 bytes used */
    uint32_t serialNumberLength;
    uint32_t hardwareWord; /* 0xFFFFFFFF when the device gave none */
    uint32_t storeType;    /* 0 when the token keeps no store */
    uint8_t reserved2[4];
} AUX_DEV_INFO;

/* A low-level initialisation, which lays the token's PKI application and object store down anew, 80 bytes.
   Version 1.0 is read up to `reserved2`, 1.1 up to `storeType`, 1.2 up to `reserved4`; what the caller's version
   does not reach counts as zero. Texts end with a zero byte; the label has at most 32 bytes. */
typedef struct LOWLEVEL_INIT_PARAM {
    uint8_t versionMajor; /* 1 */
    uint8_t versionMinor; /* 0, 1 or 2 */
    const char* label;
    const char* reserved1; /* not read */
    const char* soPin;
    const char* userPin;
    uint8_t soPinRetries;   /* 1 to 15 */
    uint8_t userPinRetries; /* 1 to 15 */
    uint8_t asymKeyIndexCount;
    uint8_t spareInitByte;
    uint32_t publicSize;  /* the public object file, below 65536 bytes */
    uint32_t privateSize; /* the private object file, below 65536 bytes */
    uint32_t reserved2;
    /* Version 1.1 and later. */
    uint8_t devIdCheckMode;
    uint32_t timeoutMs; /* auto-logoff, 0 for none */
    uint32_t storeType; /* 0 for the slot's own */
    /* Version 1.2 and later. */
    uint32_t reserved3;
    uint32_t reserved4;
    const char* appLabel; /* not read: the PKI application keeps its own label */
    uint8_t unused[5];
} LOWLEVEL_INIT_PARAM;

typedef CK_RV (*CK_E_LowLevelPKIInitToken)(CK_SLOT_ID slotID, LOWLEVEL_INIT_PARAM* pParam);
typedef CK_RV (*CK_E_SetTokenLabel)(CK_SLOT_ID slotID, void* reserved1, void* reserved2, void* reserved3,
                                    const char* pLabel);
typedef CK_RV (*CK_E_GetPinInfo)(CK_SLOT_ID slotID, AUX_PIN_INFO* pPinInfo);
typedef CK_RV (*CK_E_WaitForSlotEvent)(CK_FLAGS flags, uint32_t* pSlotID, uint32_t* pEvent, uint32_t* pParam,
                                       void* pReserved);
typedef CK_RV (*CK_E_ParseComboCertificate)(void);
typedef CK_RV (*CK_E_SetTokenTimeout)(CK_SLOT_ID slotID, uint32_t milliseconds);
typedef CK_RV (*CK_E_GetTokenTimeout)(CK_SLOT_ID slotID, uint32_t* pMilliseconds);
typedef CK_RV (*CK_E_GetTokenStat)(CK_SLOT_ID slotID, uint8_t selector, void* pStat, uint32_t* pStatLen);
typedef CK_RV (*CK_E_BlankToken)(CK_SLOT_ID slotID, const uint8_t* pSOPin, uint32_t ulSOPinLen);
typedef CK_RV (*CK_E_GetDevInfo)(CK_SLOT_ID slotID, AUX_DEV_INFO* pDevInfo);
typedef CK_RV (*CK_E_BeginTransaction)(CK_SLOT_ID slotID);
typedef CK_RV (*CK_E_TransmitAPDU)(CK_SLOT_ID slotID, const uint8_t* pCommand, uint32_t ulCommandLen,
                                   uint8_t* pResponse, uint32_t* pulResponseLen, uint32_t smMode, const uint8_t* pKey,
                                   uint32_t ulKeyLen);
typedef CK_RV (*CK_E_EndTransaction)(CK_SLOT_ID slotID);
typedef CK_RV (*CK_E_UnblockPin)(CK_SLOT_ID slotID, const uint8_t* pSOPin, uint32_t ulSOPinLen,
                                 const uint8_t* pNewUserPin, uint32_t ulNewUserPinLen);

/* The table of E_GetAuxFunctionList, 162 bytes: version 1.0 and twenty entries, the unused ones null. */
typedef struct AUX_FUNCTION_LIST {
    CK_VERSION version;
    CK_E_LowLevelPKIInitToken E_LowLevelPKIInitToken;
    CK_E_SetTokenLabel E_SetTokenLabel;
    CK_E_GetPinInfo E_GetPinInfo;
    CK_E_WaitForSlotEvent E_WaitForSlotEvent;
    CK_E_ParseComboCertificate E_ParseComboCertificate;
    CK_E_SetTokenTimeout E_SetTokenTimeout;
    CK_E_GetTokenTimeout E_GetTokenTimeout;
    CK_E_GetTokenStat E_GetTokenStat;
    CK_E_BlankToken E_BlankToken;
    CK_E_GetDevInfo E_GetDevInfo;
    void* reserved10;
    void* reserved11;
    void* reserved12;
    void* reserved13;
    CK_E_BeginTransaction E_BeginTransaction;
    CK_E_TransmitAPDU E_TransmitAPDU;
    CK_E_EndTransaction E_EndTransaction;
    CK_E_UnblockPin E_UnblockPin;
    void* reserved18;
    void* reserved19;
} AUX_FUNCTION_LIST;

#pragma pack(pop)

/* E_TransmitAPDU's secure-messaging modes: plain; a MAC under the key; enciphered under the key, with a MAC. */
#define AUX_SM_PLAIN 0UL
#define AUX_SM_MAC 1UL
#define AUX_SM_ENC_MAC 2UL

/* E_GetTokenStat's u32 answer for any selector but 0: time remains before the auto-logoff; the time has run out or
   nobody is logged in; no auto-logoff applies. */
#define AUX_STAT_RUNNING 0UL
#define AUX_STAT_TIMED_OUT 1UL
#define AUX_STAT_NO_TIMEOUT 2UL

/* The event kinds of E_WaitForSlotEvent. */
#define AUX_EVENT_TOKEN_INSERTED 1UL
#define AUX_EVENT_TOKEN_REMOVED 2UL
#define AUX_EVENT_OBJECT_CREATED 3UL
#define AUX_EVENT_OBJECT_DESTROYED 4UL
#define AUX_EVENT_PIN_CHANGED 6UL
#define AUX_EVENT_PIN_LOCKED 7UL
#define AUX_EVENT_LOGIN_FAILED 9UL
#define AUX_EVENT_LOWINIT_BEGIN 265UL
#define AUX_EVENT_LOWINIT_END 266UL
#define AUX_EVENT_LOWINIT_FAILED 267UL
#define AUX_EVENT_BLANK_BEGIN 271UL
#define AUX_EVENT_BLANK_END 272UL
#define AUX_EVENT_BLANK_FAILED 273UL

typedef CK_RV (*CK_E_GetAuxFunctionList)(AUX_FUNCTION_LIST** ppList);

/* The table lives as long as the library. */
CK_RV E_GetAuxFunctionList(AUX_FUNCTION_LIST** ppList);
CK_RV E_SetTokenLabel(CK_SLOT_ID slotID, void* reserved1, void* reserved2, void* reserved3, const char* pLabel);

#ifdef __cplusplus
}
#endif

#endif
