/*
 * Derives a text key from the local day and a secret: createEncKey joins the two and Md5Hex hashes
 * the result into hex. A digest failure is thrown, so no partial key is returned.
 */
#include "checks/compatibility/compatibility_key.h"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace trel {
namespace {

std::string Md5Hex(const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  std::string hex;
  // Two digits per byte, zero-padded: byte 10 gives "0a", so the 16 digest bytes always make 32
  // characters.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string createEncKey(const std::string& secret, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The date takes ten characters and a terminator.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return Md5Hex(std::string(date) + "#" + secret);
}

}  // namespace trel
