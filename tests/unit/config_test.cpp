/*
 * Checks how a server login is sealed with AES-GCM, where the key comes from, and how the record
 * is saved and loaded. The cipher tests call encrypt and decrypt directly with a fixed key. The
 * others run in a scratch working folder whose environment supplies that key, or leaves it out so
 * that a key file is used. They look at both sides of the store: a saved file is opened with
 * decrypt, and a planted one is made with encrypt, so that a failure can be pinned to the key, the
 * cipher or the JSON.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "config/cipher.h"
#include "config/credentials_key.h"
#include "config/satellite_config.h"
#include "test_support.h"

using namespace vlkr;
using namespace vlkr::config;

namespace {

const std::string kHexKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Takes two digits at a time, so "0aff" gives the bytes 0a and ff, and an odd last digit is
// dropped. std::stoi throws if a pair does not start with a hex digit, so this is for constants
// and for text already checked.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The raw 32 bytes behind kHexKey. Within one source file globals are initialised from top to
// bottom, so this must stay below kHexKey.
const std::string kKey = unhex(kHexKey);

// A fresh temporary folder as working directory, with the test key in the
// environment and no key file anywhere near the real home folder.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // The order of the members matters: each of the next ones needs the folder made here, and they
  // are destroyed in reverse, so the folder goes last.
  vlkr_test::ScratchDir scratch_{"vlkr-config-test"};
  const std::string dir_ = scratch_.path();
  vlkr_test::ChangeDir cwd_{dir_};
  vlkr_test::HeldFolder held_ = vlkr_test::holdFolder(dir_);
  vlkr_test::ScopedEnv key_{kKeyEnv, kHexKey};
  // Neither this folder nor the home folder below is created, so a test can tell from their
  // presence whether a key file was made.
  vlkr_test::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ + "/xdg"};
  vlkr_test::ScopedEnv home_{"HOME", dir_ + "/home"};
  // The default path is relative and resolves to the scratch folder because cwd_ has changed into
  // it.
  std::string fileContent(const std::string& path = kConfigFile) {
    auto r = readWholeFile(path);
    EXPECT_OK(r);
    return r.value;
  }
  void writeFile(const std::string& data, const std::string& path = kConfigFile) {
    ASSERT_OK(writeWholeFile(path, data, 0600));
  }
  mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

SatelliteConfig sample() {
  return {"https://satellite.example.com", "admin", "s3cret pw"};
}

}  // namespace

// ---------------------------------------------------------------- cipher --

TEST(CipherTest, SealsToNoncePlusCiphertextPlusTagAndOpensAgain) {
  // The sizes cover the empty text and both sides of the 16-byte AES block.
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    const std::string plain(n, 'p');
    auto a = encrypt(plain, kKey);
    auto b = encrypt(plain, kKey);
    ASSERT_OK(a);
    ASSERT_OK(b);
    // 12 bytes of nonce and 16 of tag surround the cipher text, which GCM does not pad: 17 bytes
    // of text become 45.
    EXPECT_EQ(a.value.size(), n + 28);
    EXPECT_NE(a.value.substr(0, 12), b.value.substr(0, 12)) << "nonce must be fresh";
    // The plain text must not show through; a short one would turn up among
    // random bytes by chance (one byte: in about one run of nine).
    if (n >= 16) {
      EXPECT_EQ(a.value.find(plain), std::string::npos);
    }
    auto back = decrypt(a.value, kKey);
    ASSERT_OK(back);
    EXPECT_EQ(back.value, plain);
  }
}

TEST(CipherTest, OpensAPublishedGcmVector) {
  // AES-256-GCM with a 96-bit IV and no associated data (the GCM paper's test case 15).
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  // Laid out as decrypt expects it: 12 bytes of IV, 64 of cipher text, 16 of tag. A fixed vector
  // finds what a round trip cannot, namely the same mistake made in both directions.
  const std::string sealed = unhex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  auto plain = decrypt(sealed, key);
  ASSERT_OK(plain);
  EXPECT_EQ(plain.value, unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"));
}

TEST(CipherTest, RefusesShortAlteredAndForeignInput) {
  const std::string sealed = encrypt("{\"a\":\"b\"}", kKey).value;
  struct Case {
    std::string name;
    std::string input;
    std::string key;
    std::string want;
  };
  // The nonce length decides the message. Below 12 bytes the input is too short; from 12 to 27 a
  // nonce can be read but no full tag follows, and that counts as failed authentication.
  std::vector<Case> cases = {
      {"empty", "", kKey, "ciphertext too short"},
      {"11 bytes", sealed.substr(0, 11), kKey, "ciphertext too short"},
      {"12 bytes", sealed.substr(0, 12), kKey, "cipher: message authentication failed"},
      {"27 bytes", sealed.substr(0, 27), kKey, "cipher: message authentication failed"},
      {"tag cut", sealed.substr(0, sealed.size() - 1), kKey,
       "cipher: message authentication failed"},
      {"other key", sealed, std::string(32, 'k'), "cipher: message authentication failed"},
  };
  // Flips one bit in each byte in turn, so the nonce, the cipher text and the tag are all shown to
  // be covered by the authentication.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] ^= 0x01;
    cases.push_back(
        {"byte " + std::to_string(i), altered, kKey, "cipher: message authentication failed"});
  }
  for (const auto& c : cases) {
    auto r = decrypt(c.input, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.text(), c.want) << c.name;
    // Text that failed authentication must not reach the caller, not even in part.
    EXPECT_TRUE(r.value.empty()) << c.name;
  }
}

TEST(CipherTest, RefusesKeysOfNoAesLength) {
  for (size_t n : {0, 5, 31, 33}) {
    const std::string key(n, 'k');
    EXPECT_EQ(encrypt("x", key).err.text(), "aes: invalid key size " + std::to_string(n));
    // The key is checked before the length of the input.
    EXPECT_EQ(decrypt("", key).err.text(), "aes: invalid key size " + std::to_string(n));
  }
  // The cipher also takes the 128-bit and 192-bit AES key sizes. The demand for exactly 32 bytes
  // belongs to the key setting, tested below.
  for (size_t n : {16, 24}) {
    const std::string key(n, 'k');
    EXPECT_EQ(decrypt(encrypt("x", key).value, key).value, "x");
  }
}

// ---------------------------------------------------------- key setting --

TEST_F(ConfigStoreTest, KeyFromEnvironmentWins) {
  // The same key as kHexKey with some digits in upper case: both cases must decode to the same
  // bytes.
  key_.set("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff");
  auto k = credentialsKey();
  ASSERT_OK(k);
  EXPECT_EQ(k.value, kKey);
  struct stat st;
  EXPECT_NE(stat((dir_ + "/xdg").c_str(), &st), 0)
      << "no key file is made when the variable is set";
}

TEST_F(ConfigStoreTest, MalformedKeyInEnvironmentFailsSaveAndLoad) {
  // Saved while the key is still good, so that the loads below find a file and get as far as the
  // key.
  ASSERT_OK(SaveConfig(held_.folder, sample()));
  // Too short, a non-hex digit, 63 digits, 65 digits, and a space before 63 digits. The last has
  // the right length of 64, so counting characters alone would let it through.
  for (const char* bad :
       {"abc", "0011", "g0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeef",
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0",
        " 00112233445566778899aabbccddeeff00112233445566778899aabbccddeef"}) {
    key_.set(bad);
    const std::string cause = "VELKARIS_CREDENTIALS_KEY does not hold 64 hex digits";
    EXPECT_EQ(SaveConfig(held_.folder, sample()).text(), "failed to encrypt config: " + cause)
        << bad;
    EXPECT_EQ(LoadConfig(held_.folder).err.text(), "failed to decrypt config: " + cause) << bad;
  }
}

TEST_F(ConfigStoreTest, KeyFileIsCreatedOnceAndReused) {
  // nullopt removes the variable, which leaves the key file as the source.
  key_.set(std::nullopt);
  const std::string path = dir_ + "/xdg/velkaris-rhel-airgap/credentials.key";
  EXPECT_EQ(credentialsKeyPath(), path);
  auto first = credentialsKey();
  ASSERT_OK(first);
  EXPECT_EQ(first.value.size(), 32u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/xdg/velkaris-rhel-airgap"), 0700u);
  const std::string text = fileContent(path);
  ASSERT_EQ(text.size(), 65u);
  // The first character that is not a lower-case hex digit sits at index 64, so 64 digits come
  // first and the line end is the last of the 65 bytes.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(unhex(text.substr(0, 64)), first.value);
  // A second call must read the stored key. A newly drawn one would make every config saved before
  // it unreadable.
  EXPECT_EQ(credentialsKey().value, first.value);
  auto dir = listDir(dir_ + "/xdg/velkaris-rhel-airgap");
  ASSERT_OK(dir);
  EXPECT_EQ(dir.value.size(), 1u) << "no temporary file is left behind";

  // Saved under the file's key, readable again; the key is not in the working directory.
  ASSERT_OK(SaveConfig(held_.folder, sample()));
  EXPECT_EQ(LoadConfig(held_.folder).value.Password, "s3cret pw");
  EXPECT_EQ(fileContent().find(text.substr(0, 64)), std::string::npos);
}

TEST_F(ConfigStoreTest, KeyFilePlaceFollowsXdgThenHome) {
  key_.set(std::nullopt);
  xdg_.set(std::nullopt);
  EXPECT_EQ(credentialsKeyPath(), dir_ + "/home/.config/velkaris-rhel-airgap/credentials.key");
  // A relative XDG_CONFIG_HOME counts as unset, so the path falls back to the home folder.
  xdg_.set("relative/ignored");
  EXPECT_EQ(credentialsKeyPath(), dir_ + "/home/.config/velkaris-rhel-airgap/credentials.key");
  // Nothing has made the home folder yet, so creating the key must also create every missing
  // parent.
  ASSERT_OK(credentialsKey());
  EXPECT_EQ(modeOf(dir_ + "/home/.config/velkaris-rhel-airgap/credentials.key"), 0600u);
}

TEST_F(ConfigStoreTest, BadKeyFileFailsWithoutBeingReplaced) {
  key_.set(std::nullopt);
  const std::string folder = dir_ + "/xdg/velkaris-rhel-airgap";
  const std::string path = folder + "/credentials.key";
  ASSERT_OK(makeDirs(folder, 0700));
  const std::string good = kHexKey;
  // Empty, 63 digits, a second line end, a space before the line end, and non-hex digits. The 63
  // digits with their line end are 64 bytes long, so the file size alone proves nothing.
  for (const std::string& content : {std::string(""), good.substr(0, 63) + "\n", good + "\n\n",
                                     good + " \n", "zz" + good.substr(2) + "\n"}) {
    writeFile(content, path);
    auto k = credentialsKey();
    EXPECT_EQ(k.err.text(), "credentials key file " + path + " does not hold 64 hex digits");
    // A bad key file is left for the user to repair. Writing a new key over it would lose whatever
    // could still be recovered of the old one.
    EXPECT_EQ(fileContent(path), content);
  }
  writeFile(good, path);  // the line end is optional
  EXPECT_EQ(credentialsKey().value, kKey);

  // A folder in the key file's place is a read failure, reported with its system cause and not as
  // a malformed key.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(SaveConfig(held_.folder, sample()).text(),
            "failed to encrypt config: cannot read credentials key file: read " + path +
                ": Is a directory");
}

// ------------------------------------------------------ save and load --

TEST_F(ConfigStoreTest, SavedFileHoldsTheCompactRecordSealed) {
  // The loaded record is listed separately because it can differ from the saved one: invalid UTF-8
  // does not survive the trip.
  struct Case {
    SatelliteConfig cfg;
    std::string json;
    SatelliteConfig loaded;
  };
  const std::vector<Case> cases = {
      {sample(),
       R"({"server_url":"https://satellite.example.com","username":"admin","password":"s3cret pw"})",
       sample()},
      {{"", "", ""}, R"({"server_url":"","username":"","password":""})", {"", "", ""}},
      {{"a<b>&c", "q\"b\\s/\t\n", "\xe2\x80\xa8x\xe2\x80\xa9"},
       R"({"server_url":"a\u003cb\u003e\u0026c","username":"q\"b\\s/\t\n","password":"\u2028x\u2029"})",
       {"a<b>&c", "q\"b\\s/\t\n", "\xe2\x80\xa8x\xe2\x80\xa9"}},
      {{"h", "\xffuser", "\xc3\xa9"},
       R"({"server_url":"h","username":"\ufffduser","password":"é"})",
       {"h", "\xef\xbf\xbduser", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    ASSERT_OK(SaveConfig(held_.folder, c.cfg));
    const std::string file = fileContent();
    EXPECT_EQ(file.size(), c.json.size() + 28);
    EXPECT_EQ(decrypt(file, kKey).value, c.json);
    auto loaded = LoadConfig(held_.folder);
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded.value.ServerURL, c.loaded.ServerURL);
    EXPECT_EQ(loaded.value.Username, c.loaded.Username);
    EXPECT_EQ(loaded.value.Password, c.loaded.Password);
  }
}

TEST_F(ConfigStoreTest, EachSaveDrawsAFreshNonce) {
  ASSERT_OK(SaveConfig(held_.folder, sample()));
  const std::string first = fileContent();
  ASSERT_OK(SaveConfig(held_.folder, sample()));
  const std::string second = fileContent();
  EXPECT_EQ(first.size(), second.size());
  // All saves share one key, and GCM loses its protection once a nonce is used twice under the
  // same key. Saving an unchanged record must therefore still change the first 12 bytes.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_EQ(decrypt(first, kKey).value, decrypt(second, kKey).value);
}

TEST_F(ConfigStoreTest, NewFileIs0600LessUmaskAndOverwriteKeepsBits) {
  {
    // 0600 less 0277 leaves 0400. The block ends the mask's scope before the next one is set.
    const vlkr_test::UmaskScope mask(0277);
    EXPECT_OK(SaveConfig(held_.folder, sample()));
  }
  EXPECT_EQ(modeOf(kConfigFile), 0400u);
  // The next save must create the file anew, since an existing one would keep its 0400.
  ASSERT_EQ(unlink(kConfigFile), 0);

  const vlkr_test::UmaskScope mask(022);
  EXPECT_OK(SaveConfig(held_.folder, sample()));
  EXPECT_EQ(modeOf(kConfigFile), 0600u);
  ASSERT_EQ(chmod(kConfigFile, 0644), 0);
  EXPECT_OK(SaveConfig(held_.folder, sample()));
  EXPECT_EQ(modeOf(kConfigFile), 0644u);
}

TEST_F(ConfigStoreTest, LoadFailuresNameTheirCause) {
  EXPECT_FALSE(ConfigFileExists(held_.folder));
  auto missing = LoadConfig(held_.folder);
  EXPECT_EQ(missing.err.text(), "config file not found; please run satellite metadata sync first");
  // An empty Error counts as ok, so this says that the message stands alone, with no system error
  // behind it.
  EXPECT_OK(missing.err.cause()) << "no cause is attached";

  ASSERT_OK(SaveConfig(held_.folder, sample()));
  const std::string good = fileContent();
  std::string altered = good;
  // Byte 20 lies behind the 12-byte nonce, so this alters the cipher text.
  altered[20] ^= 0x40;
  const std::string auth = "failed to decrypt config: cipher: message authentication failed";
  const std::string shortText = "failed to decrypt config: ciphertext too short";
  // The same length limits as in the cipher test, now with the prefix LoadConfig adds. The last
  // entry is intact but sealed under another key, and it reads just like an altered file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", shortText},
      {good.substr(0, 11), shortText},
      {good.substr(0, 12), auth},
      {good.substr(0, 27), auth},
      {good.substr(0, good.size() - 1), auth},
      {altered, auth},
      {encrypt("{}", std::string(32, 'o')).value, auth},
  };
  for (const auto& [content, want] : cases) {
    writeFile(content);
    EXPECT_TRUE(ConfigFileExists(held_.folder));
    EXPECT_EQ(LoadConfig(held_.folder).err.text(), want) << content.size() << " bytes";
    EXPECT_EQ(fileContent(), content) << "a failed load leaves the file alone";
  }

  ASSERT_EQ(unlink(kConfigFile), 0);
  ASSERT_EQ(mkdir(kConfigFile, 0700), 0);
  // The existence check does not ask for a regular file, so a folder passes it and the failure
  // shows only on reading or writing.
  EXPECT_TRUE(ConfigFileExists(held_.folder));
  EXPECT_EQ(LoadConfig(held_.folder).err.text(),
            "failed to read config file: read satellite_config.enc: Is a directory");
  EXPECT_EQ(SaveConfig(held_.folder, sample()).text(),
            "failed to write config file: open satellite_config.enc: Is a directory");
}

TEST_F(ConfigStoreTest, ConfigFileExistsFollowsLinks) {
  // A link whose target is missing counts as no config file; once the target exists, the link
  // counts as one.
  ASSERT_EQ(symlink("nowhere", kConfigFile), 0);
  EXPECT_FALSE(ConfigFileExists(held_.folder));
  ASSERT_EQ(unlink(kConfigFile), 0);
  writeFile("x", "target");
  ASSERT_EQ(symlink("target", kConfigFile), 0);
  EXPECT_TRUE(ConfigFileExists(held_.folder));
}

TEST_F(ConfigStoreTest, DecodesTheRecordByMemberName) {
  struct Case {
    std::string json;
    SatelliteConfig want;
  };
  // Members may come in any order and in any letter case, and unknown ones are skipped. A missing
  // or null member gives an empty string, the later of two equal names wins, and a bare null reads
  // like an empty object.
  const std::vector<Case> cases = {
      {R"({"password":"p","username":"u","server_url":"s"})", {"s", "u", "p"}},
      {R"({"SERVER_URL":"s","UserName":"u","Password":"p","extra":[1,{"x":null}]})",
       {"s", "u", "p"}},
      {R"({"server_url":null,"username":"u"})", {"", "u", ""}},
      {R"({"username":"a","username":"b"})", {"", "b", ""}},
      {"{}", {"", "", ""}},
      {" null ", {"", "", ""}},
  };
  for (const auto& c : cases) {
    writeFile(encrypt(c.json, kKey).value);
    auto r = LoadConfig(held_.folder);
    ASSERT_OK(r) << c.json;
    EXPECT_EQ(r.value.ServerURL, c.want.ServerURL) << c.json;
    EXPECT_EQ(r.value.Username, c.want.Username) << c.json;
    EXPECT_EQ(r.value.Password, c.want.Password) << c.json;
  }
  // No text at all, values that are not an object, members of the wrong type, text after the
  // object, and an object never closed.
  for (const char* bad :
       {"", "not json", "[]", "\"s\"", R"({"username":5})", R"({"password":true})",
        R"({"server_url":{}})", R"({"username":"u"} x)", R"({"username":"u")"}) {
    // Sealed with the right key, so decryption succeeds and the failure can come only from
    // decoding the JSON.
    writeFile(encrypt(bad, kKey).value);
    auto r = LoadConfig(held_.folder);
    ASSERT_FALSE(r.ok()) << bad;
    // Only the outer message is fixed. The decoder's own words sit in the cause, which must be
    // present but may say anything.
    EXPECT_EQ(r.err.message(), "failed to unmarshal config") << bad;
    EXPECT_FALSE(r.err.cause().ok()) << bad;
  }
}
