#include "util/secret.hpp"

#include <openssl/crypto.h>

namespace korvel {

void wipe(std::string& s) {
  // OPENSSL_cleanse, unlike memset, is not dropped by the compiler for
  // memory that is about to be freed.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  s.shrink_to_fit();
}

}  // namespace korvel
