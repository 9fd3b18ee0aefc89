#pragma once
// Self-signed certificates for tests, written as PEM files into a temporary folder
// that goes away with the object. Kept apart from Fixtures.h: tests that include this
// link OpenSSL.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/Fixtures.h"

class TestCertificates {
public:
    TestCertificates() {
        key_ = EVP_RSA_gen(2048);
        if (!key_) throw std::runtime_error("key generation failed");
        writeKey(KeyFile(), key_);
    }
    ~TestCertificates() { EVP_PKEY_free(key_); }
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string Path(const std::string& name) const { return folder_.Slash() + name; }
    std::string KeyFile() const { return Path("test.key"); }

    // Writes a certificate for the key, valid from now + fromDays to now + toDays; with an
    // alternative name ("IP:127.0.0.1", "DNS:localhost") a client that checks names accepts it.
    std::string Certificate(const std::string& name, long fromDays = 0, long toDays = 30,
                            const std::string& altName = {}) const {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400L);
        X509_set_pubkey(x, key_);
        X509_NAME* subject = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("QuorvaneTest"), -1, -1,
                                   0);
        X509_set_issuer_name(x, subject);
        if (!altName.empty()) {
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
            X509_EXTENSION* ext =
                X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altName.c_str());
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, key_, EVP_sha256());
        const std::string path = Path(name);
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
        X509_free(x);
        return path;
    }

    // Writes another key, which belongs to no certificate here.
    std::string OtherKey(const std::string& name) const {
        EVP_PKEY* other = EVP_RSA_gen(2048);
        const std::string path = Path(name);
        writeKey(path, other);
        EVP_PKEY_free(other);
        return path;
    }

    std::string TextFile(const std::string& name, const std::string& text) const {
        const std::string path = Path(name);
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return path;
    }

private:
    static void writeKey(const std::string& path, EVP_PKEY* key) {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    fixtures::TempFolder folder_;
    EVP_PKEY* key_ = nullptr;
};
