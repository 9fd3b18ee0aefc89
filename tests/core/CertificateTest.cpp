#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "core/Certificate.h"
#include "net/SSLPointers.h"
#include "support/LogFixture.h"

namespace {

using fixtures::ReadFile;

const char* const kGenerating = "[Main] Generating new certificate";

X509Ptr parseCert(const std::string& pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// Refuses any password, so only an unencrypted key loads.
int noPassword(char*, int, int, void*) { return 0; }

KeyPtr parseKey(const std::string& pem) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassword, nullptr));
}

std::string pemOf(X509* cert) {
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert);
    char* data;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// A small self-signed certificate valid from now + fromDays to now + toDays, and its key.
std::pair<std::string, std::string> otherCert(long fromDays, long toDays) {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), fromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), toDays, 0, nullptr);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {pemOf(cert.get()), pemOf(key.get())};
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string entry(X509_NAME* name, int nid) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return "<none>";
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

class Certificate : public LogFixture {
protected:
    std::filesystem::path crt() const { return folder.Path() / "QuorvaneRuza.crt"; }
    std::filesystem::path key() const { return folder.Path() / "QuorvaneRuza.key"; }

    // The generated pair, checked field by field with the library.
    void expectGenerated() {
        const std::string certText = ReadFile(crt()), keyText = ReadFile(key());
        EXPECT_EQ(modeOf(crt()), 0600u);
        EXPECT_EQ(modeOf(key()), 0600u);

        // The certificate file holds the certificate alone; the key is plain PEM.
        EXPECT_TRUE(certText.starts_with("-----BEGIN CERTIFICATE-----\n"));
        EXPECT_EQ(certText.find("-----BEGIN", 1), std::string::npos);
        EXPECT_TRUE(keyText.starts_with("-----BEGIN PRIVATE KEY-----\n"));

        X509Ptr cert = parseCert(certText);
        KeyPtr pkey = parseKey(keyText);
        ASSERT_TRUE(cert && pkey);
        EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 2048);
        EXPECT_EQ(X509_check_private_key(cert.get(), pkey.get()), 1);
        EXPECT_EQ(X509_verify(cert.get(), pkey.get()), 1);  // self-signed
        EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
        EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

        X509_NAME* subject = X509_get_subject_name(cert.get());
        EXPECT_EQ(X509_NAME_entry_count(subject), 2);
        EXPECT_EQ(entry(subject, NID_organizationName), "Veskor");
        EXPECT_EQ(entry(subject, NID_commonName), "QuorvaneRuza");
        EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

        int days = 0, seconds = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                                 X509_get0_notAfter(cert.get())),
                  1);
        EXPECT_EQ(days, 1825);
        EXPECT_EQ(seconds, 0);
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), nullptr), 1);
        EXPECT_EQ(days, 0);
        EXPECT_LT(seconds, 120);
        EXPECT_GE(seconds, 0);

        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
        EXPECT_FALSE(BN_is_negative(serial));
        EXPECT_FALSE(BN_is_zero(serial));
        BN_free(serial);

        // One extension: critical basic constraints, not a CA.
        EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
        const int at = X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1);
        ASSERT_GE(at, 0);
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), at)), 1);
        auto* bc = static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
        ASSERT_TRUE(bc);
        EXPECT_EQ(bc->ca, 0);
        BASIC_CONSTRAINTS_free(bc);
    }
};

}  // namespace

TEST_F(Certificate, NeitherFileGeneratesBoth) {
    EXPECT_TRUE(MakeCert());
    EXPECT_EQ(Texts(), std::vector<std::string>{kGenerating});
    expectGenerated();
}

TEST_F(Certificate, ValidPairIsKept) {
    const auto [certText, keyText] = otherCert(-1, 10);
    writeFile(crt(), certText);
    writeFile(key(), keyText);
    EXPECT_TRUE(MakeCert());
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(ReadFile(crt()), certText);
    EXPECT_EQ(ReadFile(key()), keyText);
}

TEST_F(Certificate, ValidCertificateWithoutKeyAnswersFalse) {
    const std::string certText = otherCert(-1, 10).first;
    writeFile(crt(), certText);
    EXPECT_FALSE(MakeCert());
    EXPECT_TRUE(Texts().empty());
    EXPECT_FALSE(std::filesystem::exists(key()));
    EXPECT_EQ(ReadFile(crt()), certText);
}

TEST_F(Certificate, CertificateOutsideItsPeriodIsReplaced) {
    const struct {
        const char* what;
        long from, to;
    } cases[] = {{"expired", -10, -1}, {"not yet valid", 1, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form->LogMemo.Clear();
        const auto [certText, keyText] = otherCert(c.from, c.to);
        writeFile(crt(), certText);
        writeFile(key(), keyText);  // a key readable by others is replaced by a private one
        EXPECT_TRUE(MakeCert());
        EXPECT_EQ(Texts(), std::vector<std::string>{kGenerating});
        EXPECT_NE(ReadFile(key()), keyText);
        expectGenerated();
    }
}

TEST_F(Certificate, FailuresRaise) {
    writeFile(crt(), "not a certificate\n");
    EXPECT_THROW(MakeCert(), ECertificateError);
    EXPECT_FALSE(std::filesystem::exists(key()));

    EXPECT_THROW(MakeCert(folder.Slash() + "missing/"), ECertificateError);
}
