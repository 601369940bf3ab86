/* A small DLL loaded at run time by the smoke tests, shaped like a PKCS#11 driver: one exported
 * entry point that hands out a table of functions. */
#include <windows.h>

typedef struct {
    unsigned char major;
    unsigned char minor;
    int (*add)(int, int);
    DWORD (*loader_thread)(void);
} smoke_function_list;

static int add(int a, int b) {
    return a + b;
}
static DWORD loader_thread(void) {
    return GetCurrentThreadId();
}

static const smoke_function_list functions = {2, 40, add, loader_thread};

__declspec(dllexport) int smoke_get_function_list(const smoke_function_list** out) {
    if (out == NULL) {
        return 7; /* like CKR_ARGUMENTS_BAD */
    }
    *out = &functions;
    return 0;
}
