#pragma once

/* Control interface of the scriptable PKCS#11 test module. Tests link the module and call these
 * functions directly; the code under test reaches the same module through dlopen and
 * C_GetFunctionList, so both see one state. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(FAKE_PKCS11_BUILDING)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __declspec(dllimport)
#endif
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

/* Forgets every token, object, scripted answer and logged call; ends any initialisation. */
FAKE_EXPORT void fake_reset(void);

/* A token in `slot` with a label and a user PIN (compared byte for byte). Slots are listed in
 * the order they are added. */
FAKE_EXPORT void fake_add_token(unsigned long slot, const char* label, const char* pin);

/* An object on the token of `slot`: class CKO_CERTIFICATE or CKO_PRIVATE_KEY, CKA_ID (id_len < 0
 * means the object has no CKA_ID at all) and CKA_VALUE. Private keys are seen only after login.
 * Returns the object's handle. */
FAKE_EXPORT unsigned long fake_add_object(unsigned long slot, unsigned long object_class,
                                          const unsigned char* id, long id_len,
                                          const unsigned char* value, size_t value_len);

/* Flags added to those the token of `slot` reports in C_GetTokenInfo (CKF_USER_PIN_FINAL_TRY,
 * CKF_PROTECTED_AUTHENTICATION_PATH, ...). */
FAKE_EXPORT void fake_set_token_flags(unsigned long slot, unsigned long flags);

/* Pulls the token of `slot` out (present = 0) or puts it back. Pulling it ends its sessions and
 * its login: their handles answer CKR_SESSION_HANDLE_INVALID from then on, and the slot is left
 * out of the list of slots with a token. Objects stay with the token. */
FAKE_EXPORT void fake_set_token_present(unsigned long slot, int present);

/* Any further attribute of an object (CKA_ALWAYS_AUTHENTICATE, CKA_KEY_TYPE, CKA_MODULUS, ...),
 * read by C_GetAttributeValue and matched by C_FindObjectsInit. A private key whose
 * CKA_ALWAYS_AUTHENTICATE is true signs only after a CKU_CONTEXT_SPECIFIC login made between
 * C_SignInit and C_Sign. */
FAKE_EXPORT void fake_set_attribute(unsigned long object, unsigned long type,
                                    const unsigned char* value, size_t len);

/* Every call of `function` ("C_Login", ...) answers `rv`; CKR_OK (0) removes the script. */
FAKE_EXPORT void fake_set_rv(const char* function, unsigned long rv);

/* The n-th call (1-based, counted over all functions since the last reset, C_GetFunctionList
 * included) answers `rv`; n = 0 disables. */
FAKE_EXPORT void fake_fail_call(long n, unsigned long rv);

/* What C_Sign returns. Without a script it returns the data it was given. */
FAKE_EXPORT void fake_set_sign_result(const unsigned char* data, size_t len);

/* While held, C_Sign (the call that produces the signature) waits until released. */
FAKE_EXPORT void fake_hold_sign(int hold);
FAKE_EXPORT void fake_wait_sign_entered(void);

/* While held, C_Login waits until released, as a reader's keypad does while the person types. A
 * login without PIN is accepted on a token with CKF_PROTECTED_AUTHENTICATION_PATH. */
FAKE_EXPORT void fake_hold_login(int hold);
FAKE_EXPORT void fake_wait_login_entered(void);
FAKE_EXPORT int fake_login_entered(void);

/* The calls so far, one per line: the function name and, for some, their arguments. The text
 * stays valid until the next call of this function. */
FAKE_EXPORT const char* fake_call_log(void);
FAKE_EXPORT long fake_call_count(void);

/* Observed state. */
FAKE_EXPORT int fake_initialized(void);
FAKE_EXPORT unsigned long fake_init_flags(void);
FAKE_EXPORT int fake_initialize_calls(void);
FAKE_EXPORT int fake_finalize_calls(void);
FAKE_EXPORT int fake_open_sessions(void);
FAKE_EXPORT int fake_logged_in(void);

#ifdef __cplusplus
}
#endif
