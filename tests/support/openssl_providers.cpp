// Linked into the test programs that open PKCS#12 files in the formats older tools write: loads
// OpenSSL's providers before the first test, as the agent does at start-up.
#include "crypto/openssl_util.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

class OpenSslProvidersEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        const OpenSslProviders& providers = load_openssl_providers();
        // Without it the tests of older files would fail for a reason outside the code they test.
        ASSERT_TRUE(providers.legacy) << "OpenSSL's legacy provider: " << providers.legacy_failure;
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new OpenSslProvidersEnvironment);

}  // namespace
}  // namespace quorvel::test
