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

#endif
