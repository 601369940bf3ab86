// Secrets in memory: wiping reaches every byte a buffer held, a secret taken from a string leaves
// nothing behind in it, and handles share one buffer instead of copying the characters.

#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvel;

namespace {

// The bytes of a buffer, read through a pointer kept from before it was wiped. The buffers read
// here still belong to live objects.
std::string bytes_at(const char* data, std::size_t count) {
    return std::string(data, count);
}

TEST(Secret, WipeOverwritesTheWholeBufferNotOnlyTheText) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t shortened_to;  // the text is cut to this length before the wipe
    };
    const Case cases[] = {
        {"short, in the string's inline buffer", "1234", 4},
        {"long, on the heap", std::string(100, 'x'), 100},
        {"heap buffer whose text was shortened", std::string(100, 'y'), 3},
        {"inline buffer whose text was shortened", "123456789012345", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string secret = c.text;
        const std::size_t capacity = secret.capacity();
        secret.resize(c.shortened_to);  // the characters after the cut stay in the buffer
        const char* buffer = secret.data();
        wipe(secret);
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(secret.data(), buffer) << "the buffer is kept, not replaced";
        EXPECT_EQ(bytes_at(buffer, capacity), std::string(capacity, '\0'));
    }
}

TEST(Secret, TakingAStringLeavesNothingInTheEmptiedString) {
    for (const std::string& text : {std::string("4321"), std::string(64, 'z')}) {
        SCOPED_TRACE(text.size());
        std::string source = text;
        const std::size_t capacity = source.capacity();
        const char* inline_or_heap = source.data();
        const bool inline_buffer = text.size() < 16;
        SecretString secret(std::move(source));
        EXPECT_EQ(secret.str(), text);
        if (inline_buffer) {
            // A short string is copied out of the source's own buffer, which must not keep it.
            EXPECT_EQ(bytes_at(inline_or_heap, capacity), std::string(capacity, '\0'));
        } else {
            EXPECT_EQ(secret.str().data(), inline_or_heap) << "a long string's buffer is taken";
        }
        EXPECT_TRUE(source.empty());
    }
}

TEST(Secret, HandlesShareOneBufferAndWipeReachesEveryHolder) {
    SharedSecret settings("senha-compartilhada");
    SharedSecret signer = settings;
    EXPECT_TRUE(signer.shares_buffer_with(settings));
    EXPECT_EQ(signer.str().data(), settings.str().data()) << "no copy of the characters";

    // Letting go of one handle leaves the other one's secret intact.
    SharedSecret dialog = settings;
    dialog.reset();
    EXPECT_TRUE(dialog.empty());
    EXPECT_EQ(signer.str(), "senha-compartilhada");

    // Wiping through one handle overwrites the buffer for all of them.
    const char* characters = signer.str().data();
    const std::size_t length = signer.str().size();
    settings.wipe();
    EXPECT_TRUE(settings.empty());
    EXPECT_TRUE(signer.empty());
    EXPECT_EQ(bytes_at(characters, length), std::string(length, '\0'));

    // A handle without a secret reads as empty and shares nothing.
    const SharedSecret none;
    EXPECT_EQ(none.str(), "");
    EXPECT_FALSE(none.shares_buffer_with(SharedSecret()));
    EXPECT_FALSE(SharedSecret("a").shares_buffer_with(SharedSecret("a")));
}

}  // namespace
