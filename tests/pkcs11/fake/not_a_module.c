/* A shared library that is not a PKCS#11 module: it exports no C_GetFunctionList. */
__attribute__((visibility("default"))) int quorvel_not_a_pkcs11_module(void) {
    return 42;
}
