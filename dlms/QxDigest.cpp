/*
 * Computes a one-shot digest of a byte array through OpenSSL's EVP interface, for whichever
 * algorithm the caller passes.
 */
#include "dlms/QxDigest.h"

#include <memory>
#include <stdexcept>

namespace dlms::detail {

TBytes EvpDigest(const EVP_MD* md, const TBytes& data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    TBytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
        throw std::runtime_error("Digest failed.");
    // The buffer starts at the largest digest size and is cut to the length the algorithm
    // reported.
    out.resize(len);
    return out;
}

}  // namespace dlms::detail
