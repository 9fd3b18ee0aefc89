#pragma once
// The one self-signed certificate and key that every item with TLS presents, kept as
// "QuorvaneRuza.crt" and "QuorvaneRuza.key" (PEM) in the working folder.
//
// Threads: main thread only, during an item's start; generating a key blocks it.

#include <string>

#include "core/QuorBase.h"
#include "platform/Exception.h"

QV_DECLARE_EXCEPTION(ECertificateError, Exception);

// Keeps a certificate that is within its validity period; otherwise (no certificate file,
// expired, not yet valid) logs "[Main] Generating new certificate" and writes a new RSA
// 2048 key and a new self-signed certificate, both readable by the owner only. True when
// both files exist afterwards: a valid certificate without its key answers false and
// generates nothing. folder ends with "/". Raises ECertificateError on any failure; the
// steps after it are not done.
bool MakeCert(const std::string& folder = FAppPath);

std::string certFileName(const std::string& folder = FAppPath);
std::string keyFileName(const std::string& folder = FAppPath);
