#include "Subsystems/utility/IvraPasswordHash.h"

#include "Subsystems/utility/tests/openssl_cli.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Encode, PaddingFollowsTheLastGroup) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out) << c.in;
    }
}

TEST(HashAccountPassword, MatchesTheOpenSslCommandLine) {
    for (const std::string& password : {std::string(), std::string("password"),
                                        std::string("p\xc3\xa4sswort \xe5\xaf\x86\xe7\xa0\x81"),
                                        std::string(200, 'x')}) {
        std::string key;
        ASSERT_TRUE(IvraTest::OpenSslPbkdf2(password, IVRA_ACCOUNT_PASSWORD_SALT, 150000, 128, &key))
            << "openssl kdf failed";
        ASSERT_EQ(key.size(), 128u);
        const std::string expected = Base64Encode(reinterpret_cast<const unsigned char*>(key.data()), key.size());
        const std::string hash = HashAccountPassword(password);
        EXPECT_EQ(hash, expected) << password;
        EXPECT_EQ(hash.size(), 172u);
        EXPECT_EQ(hash.back(), '=');
    }
}

TEST(HashAccountPassword, SaltIsTheTextOfHexDigits) {
    // The salt is used as its 128 characters, not decoded to 64 bytes: hashing with the decoded form
    // must give something else.
    std::string decoded;
    const std::string salt = IVRA_ACCOUNT_PASSWORD_SALT;
    for (size_t i = 0; i < salt.size(); i += 2) decoded += char(std::stoi(salt.substr(i, 2), nullptr, 16));
    std::string key;
    ASSERT_TRUE(IvraTest::RunOpenSsl({"kdf", "-keylen", "128", "-kdfopt", "digest:SHA512", "-kdfopt", "pass:abc",
                                      "-kdfopt", "hexsalt:" + salt, "-kdfopt", "iter:150000", "-binary", "PBKDF2"},
                                     &key));
    EXPECT_NE(HashAccountPassword("abc"),
              Base64Encode(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    EXPECT_NE(HashAccountPassword("abc"), HashAccountPassword("abd"));
}

}  // namespace
