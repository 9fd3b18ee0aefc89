/*
 * Keeps one self-signed certificate and its private key as PEM files in a folder, and generates
 * both when the certificate file is missing or outside its validity period. On regeneration
 * MakeCert creates an RSA key, writes it, reads it back, then signs and writes a new certificate.
 * Every file goes through writeFile, which renames a fully written temporary file over the target.
 * Any failure raises ECertificateError with the TLS library's pending reason when there is one,
 * ending MakeCert at that step.
 */
#include "core/Certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/Log.h"
#include "net/SSLPointers.h"
#include "net/TLS.h"

namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidDays = 1825;

// what, followed by the library's reason when it left one.
[[noreturn]] void fail(const std::string& what) {
    const std::string reason = takeTLSErrorReason();
    throw ECertificateError(reason.empty() ? what : what + ": " + reason);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool fileExists(const std::string& path) {
    std::error_code error;
    const bool found = std::filesystem::exists(path, error);
    // A failed look raises, unlike a missing file: treating it as absent would regenerate over a
    // file that may exist.
    if (error) throw ECertificateError("Cannot look for " + path + ": " + error.message());
    return found;
}

X509Ptr loadCert(const std::string& path) {
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    if (!in) fail("Cannot open " + path);
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("Cannot read the certificate in " + path);
    return cert;
}

bool withinValidity(X509* cert) {
    // X509_cmp_current_time answers 0 for a time it cannot read: then not valid either.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Writes the PEM text made by write to path, replacing it whole: a new file, readable by
// the owner only, renamed over the old one.
template <class Write>
void writeFile(const std::string& path, Write write) {
    BioPtr pem(BIO_new(BIO_s_mem()));
    // The short-circuit keeps write from running on a null BIO; data then points into the BIO's
    // own buffer and stays valid while pem lives.
    check(pem && write(pem.get()), "Cannot encode the PEM text");
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);

    // The temporary name lies in the same folder as path, so the rename below replaces the file in
    // one step and a reader sees either the old file or the new one.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());  // mode 0600
    if (fd < 0) throw ECertificateError("Cannot create " + temp + ": " + std::strerror(errno));
    bool ok = true;
    // Loops until every byte is written: a short write continues from done, an interrupted one
    // retries, and a result of zero or below ends the loop as a failure.
    for (long done = 0; ok && done < size;) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += n;
    }
    // The write's errno is kept before close can change it; when the writes succeeded, a failed
    // close or rename supplies the reason instead.
    const int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int reason = error ? error : errno;
        ::unlink(temp.c_str());
        throw ECertificateError("Cannot write " + path + ": " + std::strerror(reason));
    }
}

KeyPtr loadKey(const std::string& path) {
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    if (!in) fail("Cannot open " + path);
    KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) fail("Cannot read the key in " + path);
    return key;
}

X509Ptr selfSigned(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "Cannot make a certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "Cannot set the version");

    // Random and positive: the top bit of 128 set, so never zero.
    BnPtr serial(BN_new());
    check(serial && BN_rand(serial.get(), 128, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())),
          "Cannot set the serial number");

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto add = [&](const char* field, const char* value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
              "Cannot set the subject");
    };
    add("O", "Veskor");
    add("CN", "QuorvaneRuza");
    // Setting the issuer to the subject, together with the signature by the same key below, makes
    // the certificate self-signed.
    check(X509_set_issuer_name(cert.get(), name), "Cannot set the issuer");

    // One reading of the clock for both ends, so the period is exactly kValidDays long.
    time_t now = std::time(nullptr);
    check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now),
          "Cannot set the validity period");
    check(X509_set_pubkey(cert.get(), key), "Cannot set the public key");

    ExtPtr constraints(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE"));
    check(constraints && X509_add_ext(cert.get(), constraints.get(), -1),
          "Cannot set the basic constraints");

    check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "Cannot sign the certificate");
    return cert;
}

const char* const kGenerating = "[Main] Generating new certificate";

}  // namespace

std::string certFileName(const std::string& folder) { return folder + "QuorvaneRuza.crt"; }
std::string keyFileName(const std::string& folder) { return folder + "QuorvaneRuza.key"; }

bool MakeCert(const std::string& folder) {
    const std::string certFile = certFileName(folder);
    const std::string keyFile = keyFileName(folder);

    X509Ptr cert;
    if (fileExists(certFile)) cert = loadCert(certFile);
    if (!cert || !withinValidity(cert.get())) {
        LogLine(kGenerating, false, false);
        KeyPtr fresh(EVP_RSA_gen(kKeyBits));
        if (!fresh) fail("Cannot generate the key");
        writeFile(keyFile, [&](BIO* out) {
            return PEM_write_bio_PrivateKey(out, fresh.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
        });
        // The certificate is signed with the key as read back from its file, so a key file that
        // cannot be read raises here before any certificate is written for it.
        const KeyPtr key = loadKey(keyFile);
        cert = selfSigned(key.get());
        writeFile(certFile, [&](BIO* out) { return PEM_write_bio_X509(out, cert.get()) == 1; });
    }
    // Checked again after any generation: a valid certificate whose key file is missing answers
    // false, since only the certificate's validity leads to regeneration.
    return fileExists(certFile) && fileExists(keyFile);
}
