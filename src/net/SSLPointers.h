#pragma once
// OpenSSL objects owned by std::unique_ptr, each freed by the library's own routine.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

template <auto Free>
struct SSLDeleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, SSLDeleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, SSLDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, SSLDeleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, SSLDeleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, SSLDeleter<X509_EXTENSION_free>>;
