#pragma once

// The shared start of every test on the scriptable fake module: the module emptied before and
// after each test with nothing of ours loaded at either end, the check that a test left nothing
// open, and the placing of certificates and keys on its tokens.

#include "fake/fake_pkcs11.h"

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quorvel::test {

// A test on the fake module that starts and ends with it empty and unloaded.
class FakeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_reset();
        ASSERT_EQ(pkcs11::loaded_module_count(), 0U) << "an earlier test left a module loaded";
    }

    void TearDown() override {
        fake_hold_login(0);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
        fake_reset();
    }

    // Nothing of ours is left on the token or in the process.
    static void expect_all_released() {
        EXPECT_EQ(fake_open_sessions(), 0);
        EXPECT_EQ(fake_logged_in(), 0);
        EXPECT_EQ(fake_initialized(), 0);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
    }
};

inline unsigned long add_fake_object(unsigned long slot, unsigned long object_class, ByteView id,
                                     ByteView value) {
    return fake_add_object(slot, object_class, id.data(), static_cast<long>(id.size()),
                           value.data(), value.size());
}

// A certificate object under the CKA_ID written in hex.
inline unsigned long add_cert(unsigned long slot, std::string_view id_hex, ByteView der) {
    return add_fake_object(slot, CKO_CERTIFICATE, from_hex(id_hex).value(), der);
}

// A private key object under the CKA_ID written in hex; its value is opaque to the fake.
inline unsigned long add_key(unsigned long slot, std::string_view id_hex) {
    const std::uint8_t opaque[] = {0x01};
    return add_fake_object(slot, CKO_PRIVATE_KEY, from_hex(id_hex).value(), opaque);
}

// A certificate and its private key under one CKA_ID.
inline void add_pair(unsigned long slot, std::string_view id_hex, const Issued& issued) {
    add_cert(slot, id_hex, issued.cert_der());
    add_key(slot, id_hex);
}

}  // namespace quorvel::test
