// The stand-in platform's operations on a real store in a temporary directory.
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <map>
#include <thread>

#include "local/credential_store.h"
#include "standin_test_util.h"

namespace bio::testing {
namespace {

using standin::StandinPlatform;

constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005u);
constexpr std::int32_t kPathNotFound = static_cast<std::int32_t>(0x80070003u);

std::vector<std::uint8_t> bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Drives the operations one by one, as the service does, keeping every handle owned.
struct Driver {
    StandinPlatform& platform;

    // The status of a create or open request, or the HRESULT of its await.
    std::int32_t finish(Outcome<RetrievalOperationRef> requested, CredentialRef* credential) {
        EXPECT_TRUE(requested.ok());
        if (!requested.ok()) return requested.error().code();
        Outcome<RetrievalResultRef> result = platform.wait_for_results(requested.value());
        if (!result.ok()) return result.error().code();
        Outcome<std::int32_t> status = platform.Status(result.value());
        EXPECT_TRUE(status.ok());
        Outcome<CredentialRef> taken = platform.Credential(result.value());
        EXPECT_TRUE(taken.ok());
        // A credential exactly when the status is Success.
        EXPECT_EQ(static_cast<bool>(taken.value()), status.value() == KeyCredentialStatus_Success);
        if (credential != nullptr) *credential = std::move(taken.value());
        return status.value();
    }
    std::int32_t create(std::string_view name, CredentialRef* credential = nullptr,
                        KeyCredentialCreationOption option = KeyCredentialCreationOption::FailIfExists) {
        StringRef n = platform.create_string(name);
        return finish(platform.RequestCreateAsync(n, option), credential);
    }
    std::int32_t open(std::string_view name, CredentialRef* credential = nullptr) {
        StringRef n = platform.create_string(name);
        return finish(platform.OpenAsync(n), credential);
    }
    std::vector<std::uint8_t> contents(const BufferRef& buffer) {
        ReceivingArray array;
        Outcome<void> copied = platform.CopyToByteArray(buffer, array);
        EXPECT_TRUE(copied.ok());
        PlatformArray owned(platform, array);
        if (array.length == 0) return {};
        return std::vector<std::uint8_t>(array.data, array.data + array.length);
    }
    std::vector<std::uint8_t> public_key(const CredentialRef& credential) {
        Outcome<BufferRef> key = platform.RetrievePublicKeyWithDefaultBlobType(credential);
        EXPECT_TRUE(key.ok());
        return key.ok() ? contents(key.value()) : std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> sign(const CredentialRef& credential, const std::vector<std::uint8_t>& data) {
        Outcome<BufferRef> buffer = platform.CreateFromByteArray(static_cast<std::uint32_t>(data.size()), data.data());
        EXPECT_TRUE(buffer.ok());
        Outcome<SignOperationRef> requested = platform.RequestSignAsync(credential, buffer.value());
        EXPECT_TRUE(requested.ok());
        Outcome<OperationResultRef> result = platform.wait_for_results(requested.value());
        EXPECT_TRUE(result.ok());
        Outcome<std::int32_t> status = platform.Status(result.value());
        EXPECT_EQ(status.value(), KeyCredentialStatus_Success);
        Outcome<BufferRef> signature = platform.Result(result.value());
        EXPECT_TRUE(signature.ok() && signature.value());
        Outcome<std::uint32_t> length = platform.Length(signature.value());
        EXPECT_EQ(length.value(), 256u);
        return contents(signature.value());
    }
};

class PlatformTest : public StandinPlatformTest {
protected:
    Driver driver() { return Driver{*platform_}; }
};

TEST_F(PlatformTest, CreatedKeySignsAndVerifiesAgainstItsPublicKey) {
    Driver d = driver();
    CredentialRef created;
    ASSERT_EQ(d.create("alice", &created), KeyCredentialStatus_Success);
    const std::vector<std::uint8_t> public_key = d.public_key(created);

    CredentialRef opened;
    ASSERT_EQ(d.open("alice", &opened), KeyCredentialStatus_Success);
    EXPECT_EQ(d.public_key(opened), public_key);

    const std::vector<std::uint8_t> data = bytes("nonce 0123456789");
    const std::vector<std::uint8_t> signature = d.sign(opened, data);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(signature_verifies(public_key, data, signature));
    EXPECT_FALSE(signature_verifies(public_key, bytes("nonce 0123456788"), signature));
    // PKCS#1 v1.5 signatures are deterministic: the created and the opened credential agree.
    EXPECT_EQ(d.sign(created, data), signature);
}

TEST_F(PlatformTest, SignsEmptyAndLargeData) {
    Driver d = driver();
    CredentialRef credential;
    ASSERT_EQ(d.create("bulk", &credential), KeyCredentialStatus_Success);
    const std::vector<std::uint8_t> public_key = d.public_key(credential);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        EXPECT_TRUE(signature_verifies(public_key, data, d.sign(credential, data))) << size;
    }
}

TEST_F(PlatformTest, StatusCodes) {
    Driver d = driver();
    // Opening in a store that does not exist yet finds nothing and creates nothing.
    EXPECT_EQ(d.open("nobody"), KeyCredentialStatus_NotFound);
    EXPECT_FALSE(fs::exists(store_));

    ASSERT_EQ(d.create("bob"), KeyCredentialStatus_Success);
    const auto before = read_file(store_ / "bob.key");
    EXPECT_EQ(d.create("bob"), KeyCredentialStatus_CredentialAlreadyExists);
    EXPECT_EQ(read_file(store_ / "bob.key"), before);
    EXPECT_EQ(d.open("nobody"), KeyCredentialStatus_NotFound);
    EXPECT_EQ(d.open("Bob"), KeyCredentialStatus_NotFound);
}

TEST_F(PlatformTest, ReplaceExistingMakesANewKey) {
    Driver d = driver();
    CredentialRef first, second, opened;
    ASSERT_EQ(d.create("carol", &first), KeyCredentialStatus_Success);
    ASSERT_EQ(d.create("carol", &second, KeyCredentialCreationOption::ReplaceExisting), KeyCredentialStatus_Success);
    EXPECT_NE(d.public_key(first), d.public_key(second));
    ASSERT_EQ(d.open("carol", &opened), KeyCredentialStatus_Success);
    EXPECT_EQ(d.public_key(opened), d.public_key(second));
    EXPECT_EQ(key_files(store_).size(), 1u);
}

TEST_F(PlatformTest, UnknownCreationOptionIsInvalidArgument) {
    StringRef name = platform().create_string("x");
    auto requested = platform().RequestCreateAsync(name, static_cast<KeyCredentialCreationOption>(7));
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error().code(), static_cast<std::int32_t>(0x80070057u));
    EXPECT_FALSE(fs::exists(store_));
}

TEST_F(PlatformTest, WaitingTwiceYieldsTwoHandlesToOneResult) {
    StringRef name = platform().create_string("absent");
    auto requested = platform().OpenAsync(name);
    ASSERT_TRUE(requested.ok());
    auto first = platform().wait_for_results(requested.value());
    auto second = platform().wait_for_results(requested.value());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value().get(), second.value().get());
    EXPECT_EQ(platform().Status(first.value()).value(), KeyCredentialStatus_NotFound);
    EXPECT_EQ(platform().Status(second.value()).value(), KeyCredentialStatus_NotFound);
    // A result that is not Success has no credential: success without an object.
    auto credential = platform().Credential(first.value());
    ASSERT_TRUE(credential.ok());
    EXPECT_FALSE(credential.value());
}

TEST_F(PlatformTest, NullHandlesArePointerErrors) {
    EXPECT_EQ(platform().wait_for_results(RetrievalOperationRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().wait_for_results(SignOperationRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().Status(RetrievalResultRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().Credential(RetrievalResultRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().RetrievePublicKeyWithDefaultBlobType(CredentialRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().Length(BufferRef()).error().code(), E_POINTER_CODE);
    EXPECT_EQ(platform().CreateFromByteArray(3, nullptr).error().code(), E_POINTER_CODE);
    ReceivingArray array;
    EXPECT_EQ(platform().CopyToByteArray(BufferRef(), array).error().code(), E_POINTER_CODE);
    EXPECT_EQ(array.data, nullptr);
}

TEST_F(PlatformTest, StringsAndArrays) {
    EXPECT_FALSE(platform().create_string(""));
    EXPECT_EQ(platform().string_text(StringRef()), "");
    const std::string awkward("a\0\xff/..\xf0\x9f\x98\x80", 10);
    EXPECT_EQ(platform().string_text(platform().create_string(awkward)), awkward);

    std::uint8_t* block = platform().allocate_array(64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 64), std::vector<std::uint8_t>(64, 0));
    platform().free_array(block);

    // An empty buffer copies out as an empty array.
    auto empty = platform().CreateFromByteArray(0, nullptr);
    ASSERT_TRUE(empty.ok() && empty.value());
    EXPECT_EQ(platform().Length(empty.value()).value(), 0u);
    ReceivingArray array;
    ASSERT_TRUE(platform().CopyToByteArray(empty.value(), array).ok());
    EXPECT_EQ(array.length, 0u);
    EXPECT_EQ(array.data, nullptr);
}

class Base64Test : public PlatformTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(Base64Test, EncodesStandardBase64) {
    const auto& [input, expected] = GetParam();
    auto buffer = platform().CreateFromByteArray(static_cast<std::uint32_t>(input.size()),
                                                 reinterpret_cast<const std::uint8_t*>(input.data()));
    ASSERT_TRUE(buffer.ok());
    auto encoded = platform().EncodeToBase64String(buffer.value());
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(platform().string_text(encoded.value()), expected);
    // No text is the null string.
    EXPECT_EQ(static_cast<bool>(encoded.value()), !expected.empty());
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Test,
                         ::testing::Values(std::pair<std::string, std::string>{"", ""},
                                           std::pair<std::string, std::string>{"f", "Zg=="},
                                           std::pair<std::string, std::string>{"fo", "Zm8="},
                                           std::pair<std::string, std::string>{"foo", "Zm9v"},
                                           std::pair<std::string, std::string>{"foobar", "Zm9vYmFy"},
                                           std::pair<std::string, std::string>{std::string("\xfb\xff\0", 3), "+/8A"}));

class PermissionTest : public PlatformTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(PermissionTest, StoreIsPrivateWhateverTheUmask) {
    const mode_t previous = ::umask(GetParam());
    store_ = root_ / "deep" / "er" / "store";
    platform_.emplace(store_.string());
    Driver d = driver();
    const std::string long_name(300, 'n');  // two levels
    const std::int32_t short_status = d.create("dave");
    const std::int32_t long_status = d.create(long_name);
    ::umask(previous);
    ASSERT_EQ(short_status, KeyCredentialStatus_Success);
    ASSERT_EQ(long_status, KeyCredentialStatus_Success);

    for (const fs::path& dir : {root_ / "deep", root_ / "deep" / "er", store_, store_ / std::string(240, 'n')}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(store_ / "dave.key"), 0600u);
    EXPECT_EQ(mode_of(store_ / std::string(240, 'n') / (std::string(60, 'n') + ".key")), 0600u);
    // The temporary files are gone.
    for (const auto& entry : fs::recursive_directory_iterator(store_)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos) << entry.path();
    }
    // The key file is unencrypted PKCS#8 PEM.
    const auto pem = read_file(store_ / "dave.key");
    EXPECT_EQ(std::string(pem.begin(), pem.end()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PermissionTest, ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0777}));

// Ways a key file can be unusable; each is reported as UnknownError and left as it is.
std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string foreign_key_pem(const char* kind) {
    EVP_PKEY* key = std::string(kind) == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(1024);
    std::string pem = pem_of(key);
    EVP_PKEY_free(key);
    return pem;
}

std::string encrypted_key_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    char password[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), password, 6, nullptr, nullptr);
    EVP_PKEY_free(key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

struct CorruptCase {
    const char* label;
    std::string (*contents)(const std::string& valid);
};

class CorruptKeyTest : public PlatformTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptKeyTest, UnreadableKeyIsUnknownErrorAndLeftAlone) {
    Driver d = driver();
    ASSERT_EQ(d.create("eve"), KeyCredentialStatus_Success);
    const fs::path file = store_ / "eve.key";
    const auto valid = read_file(file);
    write_file(file, GetParam().contents(std::string(valid.begin(), valid.end())));
    const auto corrupt = read_file(file);
    const auto written = fs::last_write_time(file);

    EXPECT_EQ(d.open("eve"), KeyCredentialStatus_UnknownError);
    EXPECT_EQ(d.create("eve"), KeyCredentialStatus_CredentialAlreadyExists);
    EXPECT_EQ(read_file(file), corrupt);
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(mode_of(file), 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, CorruptKeyTest,
    ::testing::Values(CorruptCase{"Empty", [](const std::string&) { return std::string(); }},
                      CorruptCase{"Garbage", [](const std::string&) { return std::string("not a key\n"); }},
                      CorruptCase{"Truncated", [](const std::string& v) { return v.substr(0, v.size() / 2); }},
                      // Parses, but the modulus no longer fits the private numbers.
                      CorruptCase{"DamagedModulus",
                                  [](const std::string& v) {
                                      std::string s = v;
                                      s[200] = s[200] == 'A' ? 'B' : 'A';
                                      return s;
                                  }},
                      CorruptCase{"EcKey", [](const std::string&) { return foreign_key_pem("EC"); }},
                      CorruptCase{"Rsa1024Key", [](const std::string&) { return foreign_key_pem("RSA"); }},
                      CorruptCase{"EncryptedKey", [](const std::string&) { return encrypted_key_pem(); }},
                      CorruptCase{"Oversized", [](const std::string& v) { return v + std::string(70000, '\n'); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlatformTest, KeyFileThatIsNotARegularFileIsUnknownError) {
    Driver d = driver();
    ASSERT_EQ(d.create("real"), KeyCredentialStatus_Success);
    fs::create_directories(store_ / "dir.key");
    fs::create_symlink(store_ / "real.key", store_ / "link.key");
    ASSERT_EQ(::mkfifo((store_ / "fifo.key").c_str(), 0600), 0);
    for (const char* name : {"dir", "link", "fifo"}) EXPECT_EQ(d.open(name), KeyCredentialStatus_UnknownError) << name;
    EXPECT_TRUE(fs::is_symlink(store_ / "link.key"));
    EXPECT_EQ(d.create("link"), KeyCredentialStatus_CredentialAlreadyExists);
}

TEST_F(PlatformTest, StoreThatIsNotADirectoryIsAnOsError) {
    write_file(store_, "a file where the store should be");
    Driver d = driver();
    EXPECT_EQ(d.create("frank"), kPathNotFound);
    EXPECT_EQ(d.open("frank"), kPathNotFound);

    // The error carries its text for the debug form.
    StringRef name = platform().create_string("frank");
    auto requested = platform().RequestCreateAsync(name, KeyCredentialCreationOption::FailIfExists);
    ASSERT_TRUE(requested.ok());
    auto result = platform().wait_for_results(requested.value());
    ASSERT_FALSE(result.ok());
    const std::string debug = result.error().debug_text();
    EXPECT_NE(debug.find("HRESULT(0x80070003)"), std::string::npos) << debug;
    EXPECT_NE(debug.find(store_.string()), std::string::npos) << debug;
    EXPECT_NE(debug.find("Not a directory"), std::string::npos) << debug;
}

TEST_F(PlatformTest, StoreWithoutAccessIsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never denied access";
    fs::create_directories(store_);
    fs::permissions(store_, fs::perms::none);
    Driver d = driver();
    EXPECT_EQ(d.create("grace"), kAccessDenied);
    EXPECT_EQ(d.open("grace"), kAccessDenied);
}

TEST_F(PlatformTest, ServiceOperationsEndToEnd) {
    auto enrolled = enrol_credential(platform(), "heidi");
    ASSERT_TRUE(std::holds_alternative<std::string>(enrolled));
    const std::vector<std::uint8_t> public_key = base64_decode(std::get<std::string>(enrolled));

    const std::vector<std::uint8_t> data = bytes("sign me");
    auto signed_data = sign_with_credential(platform(), "heidi", ByteView{data.data(), data.size()});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(signed_data));
    EXPECT_TRUE(signature_verifies(public_key, data, std::get<std::vector<std::uint8_t>>(signed_data)));

    EXPECT_EQ(std::get<CredentialErrorCode>(enrol_credential(platform(), "heidi")),
              KeyCredentialStatus_CredentialAlreadyExists);
    EXPECT_EQ(std::get<CredentialErrorCode>(sign_with_credential(platform(), "ivan", ByteView{})),
              KeyCredentialStatus_NotFound);

    write_file(store_ / "heidi.key", "broken");
    EXPECT_EQ(std::get<CredentialErrorCode>(sign_with_credential(platform(), "heidi", ByteView{})),
              KeyCredentialStatus_UnknownError);
}

TEST_F(PlatformTest, PublicKeyDeleteAndSupportEndToEnd) {
    ASSERT_EQ(std::get<bool>(check_support(platform())), true);
    EXPECT_FALSE(fs::exists(store_));  // asking needs no store

    auto enrolled = enrol_credential(platform(), "mallory");
    ASSERT_TRUE(std::holds_alternative<std::string>(enrolled));
    PublicKeyResult key = read_public_key(platform(), "mallory");
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(key));
    // The same SubjectPublicKeyInfo that enrolment encoded, and it verifies signatures.
    const std::vector<std::uint8_t>& der = std::get<std::vector<std::uint8_t>>(key);
    EXPECT_EQ(der, base64_decode(std::get<std::string>(enrolled)));
    const std::vector<std::uint8_t> data = bytes("challenge");
    auto signature = sign_with_credential(platform(), "mallory", ByteView{data.data(), data.size()});
    EXPECT_TRUE(signature_verifies(der, data, std::get<std::vector<std::uint8_t>>(signature)));

    EXPECT_EQ(delete_credential(platform(), "mallory"), std::nullopt);
    EXPECT_TRUE(key_files(store_).empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(delete_credential(platform(), "mallory"), KeyCredentialStatus_NotFound);
        EXPECT_EQ(std::get<CredentialErrorCode>(read_public_key(platform(), "mallory")), KeyCredentialStatus_NotFound);
        EXPECT_EQ(std::get<CredentialErrorCode>(sign_with_credential(platform(), "mallory", ByteView{})),
                  KeyCredentialStatus_NotFound);
    }
    // The name is free again.
    EXPECT_TRUE(std::holds_alternative<std::string>(enrol_credential(platform(), "mallory")));
}

TEST_F(PlatformTest, OnlySubjectPublicKeyInfoIsOffered) {
    CredentialRef credential;
    ASSERT_EQ(driver().create("nina", &credential), KeyCredentialStatus_Success);
    for (auto type : {CryptographicPublicKeyBlobType::Pkcs1RsaPublicKey, CryptographicPublicKeyBlobType::BCryptPublicKey,
                      CryptographicPublicKeyBlobType::Capi1PublicKey, CryptographicPublicKeyBlobType{7}}) {
        Outcome<BufferRef> key = platform().RetrievePublicKeyWithBlobType(credential, type);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().code(), static_cast<std::int32_t>(0x80090029u));  // NTE_NOT_SUPPORTED
    }
    Outcome<BufferRef> spki =
        platform().RetrievePublicKeyWithBlobType(credential, CryptographicPublicKeyBlobType::X509SubjectPublicKeyInfo);
    ASSERT_TRUE(spki.ok());
    EXPECT_EQ(driver().contents(spki.value()), driver().public_key(credential));
}

TEST_F(PlatformTest, DeleteTakesNothingOutsideTheStore) {
    ASSERT_EQ(delete_credential(platform(), "oscar"), KeyCredentialStatus_NotFound);
    EXPECT_FALSE(fs::exists(store_));  // nothing made to look

    ASSERT_EQ(driver().create("real"), KeyCredentialStatus_Success);
    const fs::path outside = root_ / "outside.key";
    write_file(outside, "not ours");
    fs::create_symlink(outside, store_ / "link.key");
    fs::create_directories(store_ / "dir.key");
    // A link under a credential's name goes, not what it points to.
    EXPECT_EQ(delete_credential(platform(), "link"), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(store_ / "link.key"));
    EXPECT_EQ(read_file(outside), bytes("not ours"));
    // A directory is no key file and stays, as an access error.
    EXPECT_EQ(delete_credential(platform(), "dir"), kAccessDenied);
    EXPECT_TRUE(fs::is_directory(store_ / "dir.key"));
    EXPECT_EQ(driver().open("real"), KeyCredentialStatus_Success);
    fs::remove(outside);  // the test's own, not to be taken for an escape at the end
}

TEST_F(PlatformTest, DeleteInAStoreThatIsNotADirectoryIsAnOsError) {
    write_file(store_, "a file where the store should be");
    EXPECT_EQ(delete_credential(platform(), "pat"), kPathNotFound);
}

// Processes that create one name at once: exactly one succeeds, the others find it taken.
TEST_F(PlatformTest, RacingCreatorsExactlyOneWins) {
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StandinPlatform mine(store_.string());
            auto result = enrol_credential(mine, "race");
            std::_Exit(std::holds_alternative<std::string>(result) ? 0 : std::get<CredentialErrorCode>(result) == 5 ? 5 : 1);
        }
        children.push_back(pid);
    }
    std::map<int, int> outcomes;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ++outcomes[WEXITSTATUS(status)];
    }
    EXPECT_EQ(outcomes[0], 1);
    EXPECT_EQ(outcomes[5], kProcesses - 1);
    EXPECT_EQ(key_files(store_), std::vector<fs::path>{"race.key"});
    EXPECT_EQ(std::distance(fs::directory_iterator(store_), fs::directory_iterator()), 1);
    EXPECT_EQ(driver().open("race"), KeyCredentialStatus_Success);
}

TEST_F(PlatformTest, DefaultPlatformUsesTheEnvironmentsStore) {
    ASSERT_EQ(::setenv("BIOMETRIC_STANDIN_STORE", store_.c_str(), 1), 0);
    auto enrolled = enrol_credential(default_platform(), "judy");
    ::unsetenv("BIOMETRIC_STANDIN_STORE");
    ASSERT_TRUE(std::holds_alternative<std::string>(enrolled));
    EXPECT_EQ(key_files(store_), std::vector<fs::path>{"judy.key"});
}

}  // namespace
}  // namespace bio::testing

namespace bio::testing {
namespace {

// The calls of applications reach one platform from many threads at once (the Python
// surface gives the interpreter lock up): the key cache and the store stay consistent.
TEST_F(PlatformTest, ThreadsSignAndCreateAtOnce) {
    Driver d = driver();
    CredentialRef credential;
    ASSERT_EQ(d.create("shared", &credential), KeyCredentialStatus_Success);
    const std::vector<std::uint8_t> public_key = d.public_key(credential);
    std::atomic<int> verified{0};
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                const ByteView data{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
                SigningResult signed_ = sign_with_credential(*platform_, "shared", data);
                const auto* signature = std::get_if<std::vector<std::uint8_t>>(&signed_);
                if (signature != nullptr && signature_verifies(public_key, bytes(text), *signature)) ++verified;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            const CreationResult made = create_credential(*platform_, "other" + std::to_string(i),
                                                          KeyCredentialCreationOption::FailIfExists, 0);
            if (std::holds_alternative<std::vector<std::uint8_t>>(made)) ++created;
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(verified.load(), 32);
    EXPECT_EQ(created.load(), 3);
}

}  // namespace
}  // namespace bio::testing
